#include "support/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/Platform.h"
#include "support/ProcessTree.h"

extern char** environ;
#include "support/Sandbox.h"

namespace vt::test {

namespace fs = std::filesystem;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline counts a condition that became true during the final
    // sleep; with timeoutMs zero or negative it is the only check.
    return condition();
}

bool waitWhileProgressing(const std::function<bool()>& condition,
                          const std::function<uint64_t()>& progress, int stallMs) {
    uint64_t seen = progress();
    auto stallEnds = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
    while (!condition()) {
        const uint64_t now = progress();
        // Every change of the counter restarts the stall timer: with stallMs 500 and a counter
        // moving every 300 ms, the wait never gives up until the condition holds.
        if (now != seen) {
            seen = now;
            stallEnds = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
        } else if (std::chrono::steady_clock::now() >= stallEnds) {
            // The stall ended the wait, yet the condition gets one last look.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workdir,
                           const std::string& outputFile, const std::vector<std::string>& extraEnv)
    : outputPath(outputFile) {
    // Everything the child needs is built before fork(): after it only async-signal-safe calls.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string assignment = *entry;
        bool replaced = false;
        for (const auto& extra : extraEnv) {
            // Compares up to and including the '=' of each extra assignment, so "PATH=/x" drops an
            // inherited "PATH=..." but not "PATHS=...".
            if (assignment.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) {
                replaced = true;
            }
        }
        if (!replaced)
            environment.push_back(assignment);
    }
    // Extras go after the surviving inherited entries, so each replaced name appears once.
    environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    // envp and args point into the strings of environment and arguments, which stay unchanged
    // until execve.
    for (auto& assignment : environment)
        envp.push_back(assignment.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> args;
    for (auto& a : arguments)
        args.push_back(a.data());
    args.push_back(nullptr);

    childPid = ::fork();
    if (childPid < 0)
        throw std::runtime_error("fork failed");
    // In the child: a failed open or chdir exits with 127, which running() later records as status
    // 127.
    if (childPid == 0) {
        int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || ::chdir(workdir.c_str()) != 0)
            _exit(127);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // Reads from standard input get end of file at once instead of waiting on the test's
        // terminal.
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::execve(args[0], args.data(), envp.data());
        // Reached only when execve failed.
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // Nothing to kill when the exit was already reaped or fork produced no child.
    if (exited || childPid <= 0)
        return;
    // The commands the process is running end with it. Left to run on, one it was just
    // starting would look up its tool on PATH after the test has removed the stand-ins first
    // on it, and start the machine's own: the service sets the clock with `date -s` as soon as
    // the board tells the time.
    const std::vector<pid_t> commands = freezeTree(childPid);
    killFrozenTree(childPid, commands);
    ::waitpid(childPid, nullptr, 0);
}

std::string ChildProcess::output() const {
    try {
        // A missing or unreadable output file gives an empty string rather than an exception.
        return readFile(outputPath);
    } catch (const std::exception&) {
        return "";
    }
}

bool ChildProcess::waitForOutput(const std::string& fragment, int timeoutMs) const {
    const auto found = [&] { return output().find(fragment) != std::string::npos; };
    // Its output is complete once the process has ended: the last look decides.
    return waitUntil([&] { return found() || !running(); }, timeoutMs) && found();
}

void ChildProcess::signal(int number) const {
    // Once the exit is reaped, the pid is no longer signalled, as it may since belong to another
    // process.
    if (!exited)
        ::kill(childPid, number);
}

bool ChildProcess::running() const {
    if (exited)
        return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    pid_t done = ::waitpid(childPid, &status, WNOHANG);
    if (done == childPid) {
        exited = true;
        // For example, exit(3) gives 3, and death by SIGTERM (15) gives 143.
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !exited;
}

int ChildProcess::waitExit(int timeoutMs) {
    // On success the status comes from the cache that running() filled.
    if (!waitUntil([&] { return !running(); }, timeoutMs))
        return -1;
    return exitStatus;
}

ServiceSandbox::ServiceSandbox() {
    std::string pattern = (fs::temp_directory_path() / "vt-service-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    baseDir = pattern;
    // All three directories lie under baseDir, so one remove_all in the destructor deletes them.
    rootDir = baseDir + "/root";
    workDir = baseDir + "/work";
    binDir = baseDir + "/bin";
    prepareSandboxDirectory(rootDir, "b8:27:eb:12:34:56");
    std::string command =
        "sh " + platform::shellQuote(std::string(VT_SOURCE_DIR) + "/sim/prepare-workdir.sh") + " " +
        platform::shellQuote(workDir) + " " + platform::shellQuote(binDir) + " >/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("workdir preparation failed");
}

ServiceSandbox::~ServiceSandbox() {
    // The child is killed and reaped before its directories are removed.
    process.reset();
    std::error_code ignored;
    fs::remove_all(baseDir, ignored);
}

std::string ServiceSandbox::toolsLog() const {
    try {
        return readFile(rootDir + "/var/log/tools.log");
    } catch (const std::exception&) {
        return "";
    }
}

std::string ServiceSandbox::failure() const {
    if (!process)
        return "the service was not started";
    const std::string output = process->output();
    if (!process->running()) {
        // waitExit(0) only reads the status that running() has just cached.
        return "the service ended with status " + std::to_string(process->waitExit(0)) +
               "; its console:\n" + output;
    }
    // Said for the HTTP port (then the service ends) and for the discovery port.
    if (output.find("cannot listen") != std::string::npos)
        return "the service cannot listen on a port; its console:\n" + output;
    return "";
}

bool ServiceSandbox::waitWhileServing(const std::function<bool()>& condition, int timeoutMs) const {
    bool failed = false;
    const bool held = waitUntil(
        [&] {
            if (condition())
                return true;
            // failure() is asked only while the condition is false; a reported failure ends the
            // wait at once.
            failed = !failure().empty();
            return failed;
        },
        timeoutMs);
    // A wait ended by failure returns false even though waitUntil saw its predicate hold.
    return held && !failed;
}

ChildProcess& ServiceSandbox::start(const std::vector<std::string>& extraArguments,
                                    const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> argv = {std::string(VT_BINARY_DIR) + "/middleware-sim",
                                     "--root",
                                     rootDir,
                                     "--http-port",
                                     std::to_string(http.port()),
                                     "--udp-port",
                                     std::to_string(udp.port())};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    const char* path = std::getenv("PATH");
    std::vector<std::string> environment = {
        "PATH=" + binDir + ":" + (path ? path : "/usr/bin:/bin"), "VT_SANDBOX_ROOT=" + rootDir};
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    // The new child is forked before reassignment destroys, and so kills, any service started
    // earlier.
    process = std::make_unique<ChildProcess>(argv, workDir, baseDir + "/service.log", environment);
    return *process;
}

}  // namespace vt::test
