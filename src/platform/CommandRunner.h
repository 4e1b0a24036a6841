#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vt::platform {

// The one way the service starts shell commands. Tests install a runner of their own so that
// commands that change the machine (reboot, date -s, systemctl, ...) are recorded, never run.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // `system`-style: runs the command through the shell, returns the raw wait status.
    virtual int run(const std::string& command) = 0;
    // `popen`-style: runs the command through the shell and returns its standard output.
    virtual std::string read(const std::string& command) = 0;
    // fork/exec-style: runs `argv[0]` (looked up on PATH) with `argv` as it is, no shell in
    // between, so outside values reach the program unchanged; waits and returns the raw wait
    // status. Runners that cannot start programs this way throw std::logic_error.
    virtual int spawn(const std::vector<std::string>& argv);
};

// The device's runner: /bin/sh through system() and popen().
class ShellRunner : public CommandRunner {
public:
    int run(const std::string& command) override;
    std::string read(const std::string& command) override;
    // Throws std::invalid_argument when an argument holds a NUL byte (it could not arrive
    // unchanged) and std::runtime_error when the program cannot be started.
    int spawn(const std::vector<std::string>& argv) override;
};

// Replaces the process-wide runner; nullptr restores the shell runner.
void setCommandRunner(std::shared_ptr<CommandRunner> runner);
std::shared_ptr<CommandRunner> commandRunner();

int runCommand(const std::string& command);
std::string readCommand(const std::string& command);
int spawnCommand(const std::vector<std::string>& argv);

}  // namespace vt::platform

namespace vt {

// Runs a command through the shell and returns its standard output; throws std::runtime_error
// "popen() failed!" when the pipe cannot be opened. The exit status is not looked at.
std::string exec(const std::string& command);

}  // namespace vt
