/*
 * Starts board-sim as a child with posix_spawn, its output in a log under the sandbox, then waits
 * for its tty entry and connects a Unix socket to its control path, both within one start
 * deadline. Control talk is line based: a request line, answer lines, then a closing "ok" or a
 * line starting with "error". Bytes read past a closing line stay in `pending` for the next
 * command. A failed start reads the log, stops the child and throws; stop ends the child with
 * SIGTERM, then SIGKILL, and reaps it.
 */
#include "support/BoardSimClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

// The child inherits the test process's environment through this.
extern char** environ;

namespace vt::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Coming up and answering on the control socket must happen; only a hang uses these up.
constexpr auto START_TIMEOUT = PATIENT_WAIT;
constexpr auto ANSWER_TIMEOUT = PATIENT_WAIT;
constexpr auto STOP_TIMEOUT = std::chrono::seconds(5);

}  // namespace

BoardSimClient::BoardSimClient(const std::string& root, std::vector<std::string> extraArguments,
                               bool fast)
    : rootDir(root) {
    // The actual order is the binary, --root, --control, then --fast when set, then the extra
    // arguments.
    std::vector<std::string> arguments = {std::string(VT_BINARY_DIR) + "/board-sim", "--root",
                                          rootDir, "--control", controlPath()};
    if (fast)
        arguments.push_back("--fast");
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    // argv points into the strings of `arguments`, which live through the spawn call.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    ::mkdir((rootDir + "/tmp").c_str(), 0755);
    std::string logPath = rootDir + "/tmp/board-sim.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's working directory is VT_SOURCE_DIR; its stdout is the truncated log and its
    // stderr a duplicate of it.
    posix_spawn_file_actions_addchdir_np(&actions, VT_SOURCE_DIR);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The child starts with no signal blocked and the default handling, whatever the test
    // process arranged for its own threads.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns the error number instead of setting errno, hence strerror(result).
    int result = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        // With child at -1, exited and stop treat the process as absent.
        child = -1;
        throw std::runtime_error(std::string("cannot start board-sim: ") + std::strerror(result));
    }

    auto deadline = Clock::now() + START_TIMEOUT;
    struct stat info {};
    // lstat tests the entry itself, so a link counts as present whatever its target; a child that
    // exits ends the wait early.
    while (::lstat(ttyPath().c_str(), &info) != 0) {
        if (exited() || Clock::now() > deadline) {
            // The log is read before stop; stop is called here because a constructor that throws
            // gets no destructor call.
            std::string console = consoleLog();
            stop();
            throw std::runtime_error("board-sim did not come up: " + console);
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    // The same deadline covers the wait above and the connect, so starting is bounded by
    // START_TIMEOUT as a whole.
    connectControl(deadline);
}

BoardSimClient::~BoardSimClient() {
    stop();
}

std::string BoardSimClient::consoleLog() const {
    std::ifstream in(rootDir + "/tmp/board-sim.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reaps the child without blocking; once reaped, its status is kept and child becomes -1, so later
// calls return true at once.
bool BoardSimClient::exited() {
    if (child <= 0)
        return true;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
        exitStatus = status;
        child = -1;
        return true;
    }
    return false;
}

void BoardSimClient::connectControl(Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = controlPath();
    // sun_path must hold the path and its terminating zero, both copied by the memcpy below.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("control socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (;;) {
        // A fresh socket is made for each try; one whose connect failed is closed, not reused.
        control = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (control >= 0 &&
            ::connect(control, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return;
        }
        if (control >= 0)
            ::close(control);
        control = -1;
        if (exited() || Clock::now() > deadline) {
            throw std::runtime_error("board-sim control channel did not answer: " + consoleLog());
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

std::vector<std::string> BoardSimClient::command(const std::string& line) {
    if (control < 0)
        throw std::runtime_error("board-sim is not running");
    std::string request = line + "\n";
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; after a partial send
        // the loop sends the rest.
        ssize_t count = ::send(control, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("board-sim control channel closed");
        }
        sent += static_cast<size_t>(count);
    }
    std::vector<std::string> answer;
    auto deadline = Clock::now() + ANSWER_TIMEOUT;
    for (;;) {
        size_t end;
        // Complete lines already in `pending` are handled before any read; lines after the "ok"
        // stay there for the next command.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (text == "ok")
                return answer;
            // A line beginning with "error" throws, naming the request line.
            if (text.rfind("error", 0) == 0) {
                throw std::runtime_error("board-sim: '" + line + "': " + text);
            }
            answer.push_back(text);
        }
        // Each poll waits at most the time left, so the whole answer is bounded by ANSWER_TIMEOUT;
        // a poll timeout or EINTR loops back to this check.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            throw std::runtime_error("board-sim did not answer '" + line + "'");
        pollfd entry{control, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[65536];
        ssize_t count = ::read(control, buffer, sizeof buffer);
        // A read of zero means the simulator closed the socket.
        if (count <= 0)
            throw std::runtime_error("board-sim control channel closed");
        pending.append(buffer, static_cast<size_t>(count));
    }
}

nlohmann::json BoardSimClient::state() {
    auto lines = command("state");
    if (lines.size() != 1)
        throw std::runtime_error("board-sim: unexpected state answer");
    return nlohmann::json::parse(lines[0]);
}

std::vector<nlohmann::json> BoardSimClient::log(uint64_t from) {
    std::vector<nlohmann::json> entries;
    // The request is "log" and the index, such as "log 5"; each answer line is parsed as one JSON
    // entry.
    for (const auto& text : command("log " + std::to_string(from))) {
        entries.push_back(nlohmann::json::parse(text));
    }
    return entries;
}

bool BoardSimClient::waitForState(const std::function<bool(const nlohmann::json&)>& predicate,
                                  milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The predicate sees the state at least once, even with a zero timeout; each poll is a
        // full control round trip.
        if (predicate(state()))
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

std::optional<nlohmann::json> BoardSimClient::waitForCommand(uint8_t id, uint64_t from,
                                                             milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The whole log from `from` is fetched again on each poll and searched from its start, so
        // the earliest matching entry wins.
        for (auto& entry : log(from)) {
            if (entry["id"] == id)
                return entry;
        }
        if (Clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

int BoardSimClient::stop() {
    if (control >= 0) {
        ::close(control);
        control = -1;
    }
    // A child already reaped, or never started, returns the stored status, which is 0 when none
    // was recorded; this makes repeated calls harmless.
    if (child <= 0)
        return exitStatus;
    ::kill(child, SIGTERM);
    auto deadline = Clock::now() + STOP_TIMEOUT;
    while (!exited()) {
        // After STOP_TIMEOUT the child is killed and reaped with a blocking waitpid, so no zombie
        // remains.
        if (Clock::now() > deadline) {
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            exitStatus = status;
            child = -1;
            break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return exitStatus;
}

}  // namespace vt::test
