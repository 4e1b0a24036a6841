#include <exception>
#include <iostream>

#include "service/Middleware.h"
#include "system/ConsoleLines.h"

int main() {
    // Threads print at the same moment; each of their lines comes out whole.
    vt::ConsoleLines::install(std::cout);
    vt::ConsoleLines::install(std::cerr);
    try {
        return vt::Middleware::getInstance().run();
    } catch (const std::exception& error) {
        std::cout << "FATAL: " << error.what() << std::endl;
        return 1;
    }
}
