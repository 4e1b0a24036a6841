/*
 * Routes every external command through one process-wide CommandRunner. setCommandRunner installs
 * one, and commandRunner falls back to a ShellRunner on first use. ShellRunner runs a command line
 * with system, reads a command's output through popen, and starts an argument vector directly with
 * posix_spawnp, waiting for the child. The base spawn throws, so a runner without its own spawn
 * cannot start programs.
 */
#include "platform/CommandRunner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace vt::platform {
namespace {

// Callers receive a shared_ptr copy, so a runner replaced during a call stays alive until that
// call returns.
std::mutex runnerLock;
std::shared_ptr<CommandRunner> installedRunner;

}  // namespace

int ShellRunner::run(const std::string& command) {
    return std::system(command.c_str());
}

std::string ShellRunner::read(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("popen() failed!");
    std::string output;
    char buffer[128];
    // fgets takes at most 127 characters at a time, so long lines arrive in pieces and are
    // appended in order.
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
        output += buffer;
    // The exit status is dropped: a failing command yields whatever it printed, possibly nothing.
    pclose(pipe);
    return output;
}

int CommandRunner::spawn(const std::vector<std::string>& argv) {
    throw std::logic_error("this command runner cannot start " +
                           (argv.empty() ? std::string("a program") : argv.front()));
}

int ShellRunner::spawn(const std::vector<std::string>& argv) {
    if (argv.empty())
        throw std::invalid_argument("spawn: no program");
    std::vector<char*> pointers;
    for (const auto& argument : argv) {
        // c_str would end at the NUL, so the program would see a shortened argument.
        if (argument.find('\0') != std::string::npos)
            throw std::invalid_argument("spawn: an argument of " + argv.front() + " holds a NUL");
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    // posix_spawnp needs the argument array to end with a null pointer.
    pointers.push_back(nullptr);
    // The service blocks its stop signals in every thread and ignores SIGPIPE; the program
    // (and the daemons a script starts) must get the ordinary dispositions back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the mask and default set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    // pointers[0] is looked up in PATH, and the child inherits the service's environment.
    int failure = posix_spawnp(&child, pointers[0], nullptr, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0) {
        throw std::runtime_error("posix_spawnp() failed for " + argv.front() + ": " +
                                 std::strerror(failure));
    }
    int status = 0;
    // Interrupted waits are retried; any other failure gives -1.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // The raw wait status, not the exit code; callers decode it with the wait macros.
    return status;
}

void setCommandRunner(std::shared_ptr<CommandRunner> runner) {
    std::lock_guard<std::mutex> guard(runnerLock);
    installedRunner = std::move(runner);
}

std::shared_ptr<CommandRunner> commandRunner() {
    std::lock_guard<std::mutex> guard(runnerLock);
    if (!installedRunner)
        installedRunner = std::make_shared<ShellRunner>();
    return installedRunner;
}

int runCommand(const std::string& command) {
    return commandRunner()->run(command);
}

std::string readCommand(const std::string& command) {
    return commandRunner()->read(command);
}

int spawnCommand(const std::vector<std::string>& argv) {
    return commandRunner()->spawn(argv);
}

}  // namespace vt::platform

namespace vt {

// The text goes through the shell, so only fixed command text belongs here.
std::string exec(const std::string& command) {
    return platform::readCommand(command);
}

}  // namespace vt
