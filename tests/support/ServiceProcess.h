#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Patience.h"
#include "support/PortClaim.h"

namespace vt::test {

// Polls `condition` every 10 ms until it holds or `timeoutMs` passed.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);
// Polls `condition` every 10 ms until it holds, for as long as the awaited work moves on: gives
// up only when `progress` (a count that changes as the work goes on, such as cycles run or
// bytes of output) has stood still for `stallMs`. A wait for many steps thus depends on no
// machine's speed, while work that has stopped still fails the wait.
bool waitWhileProgressing(const std::function<bool()>& condition,
                          const std::function<uint64_t()>& progress, int stallMs);

// A child process whose standard output and error go to a file, ended by its pid only.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& workdir,
                 const std::string& outputFile, const std::vector<std::string>& extraEnv = {});
    // Kills the process, if it still runs, together with every command it has started.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return childPid; }
    std::string output() const;
    // Waits until the output holds `fragment`; false at once when the process has ended without.
    bool waitForOutput(const std::string& fragment, int timeoutMs = PATIENT_WAIT_MS) const;
    void signal(int number) const;
    // Waits for the exit; returns the exit status, -1 on timeout, 128+N when killed by signal N.
    int waitExit(int timeoutMs = PATIENT_WAIT_MS);
    bool running() const;

private:
    pid_t childPid = -1;
    std::string outputPath;
    // Set once the exit was collected (running() reaps the child).
    mutable bool exited = false;
    mutable int exitStatus = -1;
};

// middleware-sim in a fresh sandbox root and working directory laid out as the run command
// does (project res/, sandbox script stand-ins, fake tools first on PATH).
class ServiceSandbox {
public:
    ServiceSandbox();
    ~ServiceSandbox();

    const std::string& root() const { return rootDir; }
    const std::string& workdir() const { return workDir; }
    std::string path(const std::string& absolute) const { return rootDir + absolute; }
    int httpPort() const { return http.port(); }
    int udpPort() const { return udp.port(); }
    std::string toolsLog() const;

    // Starts the service; extra arguments are appended to the contract command line, extra
    // environment assignments ("NAME=value") to its environment.
    ChildProcess& start(const std::vector<std::string>& extraArguments = {},
                        const std::vector<std::string>& extraEnvironment = {});
    ChildProcess& service() { return *process; }

    // Why the started service cannot serve: it has ended, or reported a port it cannot listen
    // on (then it is of no use to wait for it); empty while neither happened.
    std::string failure() const;
    // Polls `condition` until it holds, for at most `timeoutMs`, and only while the service
    // can serve: false at once when failure() says it cannot.
    bool waitWhileServing(const std::function<bool()>& condition, int timeoutMs) const;

private:
    std::string baseDir;
    std::string rootDir;
    std::string workDir;
    std::string binDir;
    PortClaim http;
    PortClaim udp;
    std::unique_ptr<ChildProcess> process;
};

}  // namespace vt::test
