/*
 * Starts the service in a sandbox with a board simulator and blocks until both are linked, then
 * gives tests HTTP access and views of the board's command log. The constructor checks the link in
 * order: first the service must answer HTTP, then the board must have taken the settings and
 * pairing commands, and then the update view must report idle. Log helpers filter entries by id
 * and log index.
 */
#include "support/LinkedService.h"

#include <stdexcept>

#include "link/BoardProtocol.h"

namespace vt::test {

LinkedService::LinkedService(std::vector<std::string> boardArguments,
                             const std::function<void(ServiceSandbox&)>& prepare)
    : boardSim(std::make_unique<BoardSimClient>(box.root(), std::move(boardArguments))) {
    if (prepare)
        prepare(box);
    ChildProcess& process = box.start();
    // A failed connection gives an empty result, which the first check catches before status is
    // read.
    const auto answers = [&] { return get("/api/time") && get("/api/time")->status == 200; };
    if (!box.waitWhileServing(answers, test::PATIENT_WAIT_MS)) {
        // A failure the sandbox recorded takes precedence over the generic message with the
        // process output.
        const std::string failure = box.failure();
        throw std::runtime_error(
            failure.empty() ? "the service does not answer HTTP:\n" + process.output() : failure);
    }
    // Linked: the start-up records are with the board, and the service has taken a status
    // report (the update view answers at once only then), so the board's frames are in step.
    const bool linked = boardSim->waitForCommand(CMD_SETTINGS) &&
                        boardSim->waitForCommand(CMD_PAIRING) &&
                        box.waitWhileServing(
                            [&] {
                                const auto update = get("/api/version/update");
                                return update && update->body.find("idle") != std::string::npos;
                            },
                            test::PATIENT_WAIT_MS);
    if (!linked)
        throw std::runtime_error("the service did not link to the board:\n" + process.output());
}

LinkedService::~LinkedService() = default;

std::unique_ptr<httplib::Client> LinkedService::client() const {
    auto made = std::make_unique<httplib::Client>("127.0.0.1", box.httpPort());
    made->set_read_timeout(60, 0);
    return made;
}

httplib::Result LinkedService::get(const std::string& path) const {
    return client()->Get(path.c_str());
}

httplib::Result LinkedService::post(const std::string& path, const std::string& body,
                                    const std::string& type) const {
    return client()->Post(path.c_str(), body, type.c_str());
}

uint64_t LinkedService::boardLogEnd() {
    const std::vector<nlohmann::json> entries = boardSim->log();
    // Each entry's n is its log index, so one past the last is where the next command lands; an
    // empty log gives 0.
    return entries.empty() ? 0 : entries.back()["n"].get<uint64_t>() + 1;
}

std::vector<std::string> LinkedService::boardPayloads(uint8_t id, uint64_t from) {
    std::vector<std::string> payloads;
    for (const nlohmann::json& entry : boardSim->log(from)) {
        // Entries flagged duplicate are skipped; an entry without the flag counts as new.
        if (entry["id"] == id && !entry.value("duplicate", false))
            payloads.push_back(entry["payload"].get<std::string>());
    }
    return payloads;
}

std::optional<std::string> LinkedService::waitForBoardPayload(uint8_t id, uint64_t from) {
    const auto entry = boardSim->waitForCommand(id, from);
    if (!entry)
        return std::nullopt;
    return (*entry)["payload"].get<std::string>();
}

bool LinkedService::boardTook(uint8_t id, const std::string& payload, uint64_t from) {
    // Each attempt rereads the log from `from`, so a matching payload taken at any time since then
    // counts.
    return waitUntil(
        [&] {
            for (const std::string& taken : boardPayloads(id, from)) {
                if (taken == payload)
                    return true;
            }
            return false;
        },
        test::PATIENT_WAIT_MS);
}

}  // namespace vt::test
