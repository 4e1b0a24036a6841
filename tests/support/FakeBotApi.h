#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "support/Patience.h"

namespace vt::test {

// A stand-in of the Telegram Bot API on 127.0.0.1: getMe, getUpdates (a long poll that waits
// up to its timeout for something to deliver) and sendMessage, for one token. Requests with
// another token are refused as Telegram refuses them (404).
class FakeBotApi {
public:
    static constexpr char USERNAME[] = "VeltranoTestBot";

    explicit FakeBotApi(std::string token);
    ~FakeBotApi();
    FakeBotApi(const FakeBotApi&) = delete;
    FakeBotApi& operator=(const FakeBotApi&) = delete;

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }

    struct Sent {
        int64_t chatId = 0;
        std::string text;
        std::string parseMode;
    };

    // A text message from `chatId`, delivered by the next getUpdates.
    void sendText(int64_t chatId, const std::string& text);
    // Any update object; an update_id is added when it has none (unless `withId` is false).
    void sendUpdate(nlohmann::json update, bool withId = true);
    // The next getUpdates answers exactly this body with this status.
    void answerNextPollWith(std::string body, int status = 200);

    void setGetMeFails(bool fails);
    // Every getUpdates is refused with 409, as when a second poller runs.
    void setPollRefused(bool refused);
    void refuseChat(int64_t chatId);

    std::vector<Sent> sent() const;
    std::vector<Sent> sentTo(int64_t chatId) const;
    // Waits until at least `count` messages were sent (bounded); true when they were.
    bool waitForSent(size_t count, int timeoutMs = PATIENT_WAIT_MS) const;
    size_t pollCount() const;
    // The client connections requests have come over (told apart by their port).
    size_t connectionCount() const;
    size_t getMeCount() const;
    std::vector<int64_t> offsets() const;

private:
    void handle(const std::string& method, const httplib::Request& request,
                httplib::Response& response);
    void handlePoll(const nlohmann::json& parameters, httplib::Response& response);

    const std::string token;
    httplib::Server server;
    int port = 0;
    std::thread listener;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    bool getMeFails = false;
    bool pollRefused = false;
    std::set<int64_t> refusedChats;
    std::deque<nlohmann::json> pending;
    std::deque<std::pair<std::string, int>> rawAnswers;
    int64_t nextUpdateId = 100;
    std::vector<Sent> sentMessages;
    std::vector<int64_t> pollOffsets;
    size_t polls = 0;
    size_t getMes = 0;
    std::set<int> clientPorts;
};

}  // namespace vt::test
