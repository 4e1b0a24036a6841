#include <exception>
#include <iostream>

#include "service/Middleware.h"

int main() {
    try {
        return vt::Middleware::getInstance().run();
    } catch (const std::exception& error) {
        std::cout << "FATAL: " << error.what() << std::endl;
        return 1;
    }
}
