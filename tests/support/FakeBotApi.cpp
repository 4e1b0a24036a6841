/*
 * Serves a Bot API over HTTP on a free loopback port from a listener thread. It answers getMe,
 * sendMessage and getUpdates, and answers a wrong token or any other method with 404. Updates
 * queued by sendText and sendUpdate, and raw bodies queued by answerNextPollWith, wait until a
 * long poll collects them. sendMessage calls are recorded for tests to read or wait for. A single
 * mutex guards all recorded and queued state, and a single condition variable wakes blocked polls
 * and waiters whenever that state changes or the server stops.
 */
#include "support/FakeBotApi.h"

#include <chrono>
#include <stdexcept>

#include "support/ServiceProcess.h"

namespace vt::test {

using nlohmann::json;

namespace {

void answer(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

json refusal(int code, const std::string& description) {
    return {{"ok", false}, {"error_code", code}, {"description", description}};
}

}  // namespace

FakeBotApi::FakeBotApi(std::string botToken) : token(std::move(botToken)) {
    // matches[1] holds the token and matches[2] the method name.
    server.Post(R"(/bot([^/]*)/(\w+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        // The client port is recorded before the token check, so connectionCount
                        // counts distinct client ports, including those of refused requests.
                        clientPorts.insert(request.remote_port);
                    }
                    if (request.matches[1].str() != token) {
                        answer(response, 404, refusal(404, "Not Found"));
                        return;
                    }
                    handle(request.matches[2].str(), request, response);
                    // A stand-in going away ends its connections, as a server that stops does:
                    // a client that kept one must meet the closed port on its next request.
                    std::lock_guard<std::mutex> guard(lock);
                    if (stopping)
                        response.set_header("Connection", "close");
                });
    // As Telegram does, a connection serves many requests (the library's default is five). An
    // idle one is closed after a second, so that stopping waits no longer for it.
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(1);
    // The system picks a free port, which tests read through port.
    port = server.bind_to_any_port("127.0.0.1");
    listener = std::thread([this] { server.listen_after_bind(); });
    // The socket listens from bind on; early requests wait in its backlog. But the library's
    // stop() does nothing until its accept loop runs, and a stop that came first would leave
    // the destructor's join waiting forever: wait for the loop.
    if (!waitUntil([this] { return server.is_running(); }, test::PATIENT_WAIT_MS))
        throw std::runtime_error("the Bot API stand-in did not start");
}

FakeBotApi::~FakeBotApi() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    server.stop();
    listener.join();
}

void FakeBotApi::handle(const std::string& method, const httplib::Request& request,
                        httplib::Response& response) {
    // A body that is not JSON gives a discarded value, and sendMessage's at() then throws inside
    // the handler.
    const json parameters = json::parse(request.body, nullptr, false);
    if (method == "getUpdates") {
        // getUpdates returns before the lock_guard below because it waits on the condition
        // variable under its own unique_lock.
        handlePoll(parameters, response);
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (method == "getMe") {
        ++getMes;
        if (getMeFails) {
            answer(response, 401, refusal(401, "Unauthorized"));
        } else {
            answer(
                response, 200,
                {{"ok", true}, {"result", {{"id", 42}, {"is_bot", true}, {"username", USERNAME}}}});
        }
    } else if (method == "sendMessage") {
        // A refused chat gets a 403 answer and no record.
        const int64_t chat = parameters.at("chat_id").get<int64_t>();
        if (refusedChats.count(chat) != 0) {
            answer(response, 403, refusal(403, "Forbidden: bot was blocked by the user"));
            return;
        }
        sentMessages.push_back(Sent{chat, parameters.at("text").get<std::string>(),
                                    parameters.value("parse_mode", "")});
        changed.notify_all();
        // message_id is the 1-based count of recorded messages.
        answer(response, 200, {{"ok", true}, {"result", {{"message_id", sentMessages.size()}}}});
    } else {
        answer(response, 404, refusal(404, "Not Found"));
    }
}

void FakeBotApi::handlePoll(const json& parameters, httplib::Response& response) {
    std::unique_lock<std::mutex> guard(lock);
    ++polls;
    // The offset is recorded even when the poll is then refused; a poll without an offset records
    // 0.
    pollOffsets.push_back(parameters.value("offset", int64_t{0}));
    if (pollRefused) {
        answer(response, 409, refusal(409, "Conflict: terminated by other getUpdates request"));
        return;
    }
    const auto timeout = std::chrono::seconds(parameters.value("timeout", 0));
    // Waits up to the requested number of seconds, or not at all when no timeout is given, and
    // ends early on stop, a queued update or a queued raw answer. The wait releases the lock, so
    // other requests run meanwhile.
    changed.wait_for(guard, timeout,
                     [this] { return stopping || !pending.empty() || !rawAnswers.empty(); });
    // A raw answer takes precedence and leaves any pending updates for the next poll.
    if (!rawAnswers.empty()) {
        response.status = rawAnswers.front().second;
        response.set_content(rawAnswers.front().first, "application/json");
        rawAnswers.pop_front();
        return;
    }
    json result = json::array();
    // All pending updates go out in one reply, in queue order. An empty result after a timeout or
    // a stop is still answered as ok.
    while (!pending.empty()) {
        result.push_back(pending.front());
        pending.pop_front();
    }
    answer(response, 200, {{"ok", true}, {"result", result}});
}

void FakeBotApi::sendText(int64_t chatId, const std::string& text) {
    sendUpdate({{"message",
                 {{"message_id", 1},
                  {"date", 0},
                  {"chat", {{"id", chatId}, {"type", "private"}}},
                  {"text", text}}}});
}

void FakeBotApi::sendUpdate(json update, bool withId) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // update_id is assigned when the update is queued, unless it already has one or withId is
        // false.
        if (withId && !update.contains("update_id"))
            update["update_id"] = nextUpdateId++;
        pending.push_back(std::move(update));
    }
    changed.notify_all();
}

void FakeBotApi::answerNextPollWith(std::string body, int status) {
    {
        std::lock_guard<std::mutex> guard(lock);
        rawAnswers.emplace_back(std::move(body), status);
    }
    changed.notify_all();
}

void FakeBotApi::setGetMeFails(bool fails) {
    std::lock_guard<std::mutex> guard(lock);
    getMeFails = fails;
}

void FakeBotApi::setPollRefused(bool refused) {
    std::lock_guard<std::mutex> guard(lock);
    pollRefused = refused;
}

void FakeBotApi::refuseChat(int64_t chatId) {
    std::lock_guard<std::mutex> guard(lock);
    refusedChats.insert(chatId);
}

std::vector<FakeBotApi::Sent> FakeBotApi::sent() const {
    std::lock_guard<std::mutex> guard(lock);
    return sentMessages;
}

std::vector<FakeBotApi::Sent> FakeBotApi::sentTo(int64_t chatId) const {
    std::vector<Sent> mine;
    // sent copies the list under the lock, and the filtering then runs without holding it.
    for (const Sent& message : sent()) {
        if (message.chatId == chatId)
            mine.push_back(message);
    }
    return mine;
}

bool FakeBotApi::waitForSent(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    // Returns whether count messages were recorded within timeoutMs. Each notify wakes the wait,
    // which then rechecks the count.
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return sentMessages.size() >= count; });
}

size_t FakeBotApi::pollCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return polls;
}

size_t FakeBotApi::connectionCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return clientPorts.size();
}

size_t FakeBotApi::getMeCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return getMes;
}

std::vector<int64_t> FakeBotApi::offsets() const {
    std::lock_guard<std::mutex> guard(lock);
    return pollOffsets;
}

}  // namespace vt::test
