#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/BoardSimClient.h"
#include "support/ServiceProcess.h"

namespace vt::test {

// middleware-sim in a fresh sandbox against board-sim: the constructor returns once the service
// answers HTTP and has sent its settings to the board, so the link is up.
class LinkedService {
public:
    // `prepare` runs on the sandbox before the service starts (files the service should find).
    explicit LinkedService(std::vector<std::string> boardArguments = {},
                           const std::function<void(ServiceSandbox&)>& prepare = {});
    ~LinkedService();
    LinkedService(const LinkedService&) = delete;
    LinkedService& operator=(const LinkedService&) = delete;

    ServiceSandbox& sandbox() { return box; }
    BoardSimClient& board() { return *boardSim; }
    ChildProcess& service() { return box.service(); }

    // A client of the service's HTTP port; each call makes its own, so threads may share this.
    std::unique_ptr<httplib::Client> client() const;
    httplib::Result get(const std::string& path) const;
    httplib::Result post(const std::string& path, const std::string& body,
                         const std::string& type = "application/json") const;

    // The log index that the board's next received command will get.
    uint64_t boardLogEnd();
    // The payloads (hex) of the commands with `id` the board took at log index >= `from`,
    // repetitions left out.
    std::vector<std::string> boardPayloads(uint8_t id, uint64_t from);
    // Waits until the board took a command with `id` at index >= `from`; its payload (hex), or
    // nothing after 10 s.
    std::optional<std::string> waitForBoardPayload(uint8_t id, uint64_t from);

    // Waits until the board took a command with `id` and this payload (hex) at index >= `from`;
    // false after 10 s.
    bool boardTook(uint8_t id, const std::string& payload, uint64_t from);

private:
    ServiceSandbox box;
    std::unique_ptr<BoardSimClient> boardSim;
};

}  // namespace vt::test
