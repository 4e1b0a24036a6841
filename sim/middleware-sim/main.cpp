// The service with its platform seam pointed at a sandbox directory and local ports.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail/MailClient.h"
#include "platform/SandboxOptions.h"
#include "service/Middleware.h"
#include "system/ConsoleLines.h"
#include "telegram/BotApi.h"

int main(int argc, char** argv) {
    // Threads print at the same moment; each of their lines comes out whole.
    vt::ConsoleLines::install(std::cout);
    vt::ConsoleLines::install(std::cerr);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        const vt::platform::SandboxOptions options = vt::platform::parseSandboxOptions(arguments);
        vt::platform::applySandboxOptions(options);
        if (!options.testCertificateAuthority.empty()) {
            vt::BotApi::setTestCertificateAuthority(options.testCertificateAuthority);
            vt::MailClient::setTestCertificateAuthority(options.testCertificateAuthority);
        }
    } catch (const std::invalid_argument& error) {
        std::cerr << "middleware-sim: " << error.what() << "\n"
                  << vt::platform::sandboxUsage() << std::endl;
        return 2;
    }
    // Started by hand without the stand-ins first on PATH, the service would reboot, re-clock or
    // restart services of the machine it runs on.
    const char* path = std::getenv("PATH");
    if (auto tool = vt::platform::systemToolOnPath(path ? path : "")) {
        std::cerr << "middleware-sim: refusing to start: " << *tool
                  << ", a tool of this machine; put the stand-ins first on PATH "
                     "(sim/prepare-workdir.sh WORKDIR BINDIR, then PATH=BINDIR:$PATH) or start "
                     "the sandbox with scripts/run-sim"
                  << std::endl;
        return 2;
    }
    try {
        return vt::Middleware::getInstance().run();
    } catch (const std::exception& error) {
        std::cout << "FATAL: " << error.what() << std::endl;
        return 1;
    }
}
