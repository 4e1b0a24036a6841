// The service with its platform seam pointed at a sandbox directory and local ports.

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/SandboxOptions.h"
#include "service/Middleware.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        vt::platform::applySandboxOptions(vt::platform::parseSandboxOptions(arguments));
    } catch (const std::invalid_argument& error) {
        std::cerr << "middleware-sim: " << error.what() << "\n"
                  << vt::platform::sandboxUsage() << std::endl;
        return 2;
    }
    try {
        return vt::Middleware::getInstance().run();
    } catch (const std::exception& error) {
        std::cout << "FATAL: " << error.what() << std::endl;
        return 1;
    }
}
