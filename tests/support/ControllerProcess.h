#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "controller/VeltranoController.h"

namespace vt::test {

// The controller as a service of its own: a child process (forked from a test that has no
// threads of its own yet) builds the settings, the message service and the controller in the
// platform root of the test, connects and runs until SIGTERM; then it destroys them in the
// service's order and exits with 0. It prints "received signal 15" when the signal arrives and
// "controller stopped after N ms" once the controller is gone. Its output goes to a file; its
// environment gets SERVICE_PID, its own process id, for the tools it runs.
class ControllerProcess {
public:
    ControllerProcess(VeltranoController::Options options, std::string outputFile,
                      std::vector<std::pair<std::string, std::string>> environment = {});
    ~ControllerProcess();
    ControllerProcess(const ControllerProcess&) = delete;
    ControllerProcess& operator=(const ControllerProcess&) = delete;

    pid_t pid() const { return child; }
    void terminate() const;
    // The exit status, 128 + N when killed by signal N, -1 when it did not end within `bound`.
    int waitExit(std::chrono::milliseconds bound);
    std::string output() const;
    // The milliseconds of "controller stopped after N ms", -1 when not printed.
    long stopMilliseconds() const;

private:
    pid_t child = -1;
    std::string outputPath;
    bool exited = false;
    int status = -1;
};

}  // namespace vt::test
