#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "support/Patience.h"

namespace vt::test {

// Runs board-sim as a child process on a sandbox directory and talks to its control channel.
// The constructor returns once DIR/dev/ttyS0 exists and the control socket answers; the
// destructor stops the child by its pid. board-sim's console goes to DIR/tmp/board-sim.log.
class BoardSimClient {
public:
    // `extraArguments` follow "--root DIR [--fast] --control DIR/board-sim.sock". Without
    // "--version" among them, the board runs the version of res/fwversion.json in the
    // repository.
    explicit BoardSimClient(const std::string& root, std::vector<std::string> extraArguments = {},
                            bool fast = true);
    ~BoardSimClient();
    BoardSimClient(const BoardSimClient&) = delete;
    BoardSimClient& operator=(const BoardSimClient&) = delete;

    pid_t pid() const { return child; }
    std::string ttyPath() const { return rootDir + "/dev/ttyS0"; }
    std::string controlPath() const { return rootDir + "/board-sim.sock"; }
    std::string consoleLog() const;

    // Sends one control line and returns the answer lines before the closing "ok". Throws
    // std::runtime_error with the reason on "error ...", on a closed channel or after 10 s.
    std::vector<std::string> command(const std::string& line);

    nlohmann::json state();
    // Commands received by the board with log index >= `from`.
    std::vector<nlohmann::json> log(uint64_t from = 0);

    // Polls the state until `predicate` holds; false after `timeout`.
    bool waitForState(const std::function<bool(const nlohmann::json&)>& predicate,
                      std::chrono::milliseconds timeout = PATIENT_WAIT);
    // The first logged command with `id` at log index >= `from`, polled until `timeout`.
    std::optional<nlohmann::json> waitForCommand(uint8_t id, uint64_t from = 0,
                                                 std::chrono::milliseconds timeout = PATIENT_WAIT);

    // Stops the child (SIGTERM, then SIGKILL after 5 s) and returns its exit status as
    // waitpid gives it. Idempotent.
    int stop();

private:
    void connectControl(std::chrono::steady_clock::time_point deadline);
    bool exited();

    std::string rootDir;
    pid_t child = -1;
    int control = -1;
    int exitStatus = 0;
    std::string pending;
};

}  // namespace vt::test
