#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "telegram/BotApiError.h"
#include "telegram/BotUpdate.h"

namespace vt {

// A small client of the Telegram Bot API: the three methods the bot uses, JSON over HTTPS.
// Every call makes its own connection, so the poll thread and a thread pushing a message may
// use one client at the same time. Failures throw BotApiError; no text leaving the client
// holds the token (the request address carries it).
class BotApi {
public:
    struct Limits {
        long connectTimeoutMs = 5000;
        // Whole request, on top of the long poll's own time-out for getUpdates.
        long requestTimeoutMs = 10000;
        // A larger answer is cut off and reported; 100 updates of the longest texts fit.
        size_t maxAnswerBytes = 4 * 1024 * 1024;
    };

    // `baseUrl` is the Bot API address without a trailing path, e.g. https://api.telegram.org.
    BotApi(std::string baseUrl, std::string token, Limits limits);
    BotApi(std::string baseUrl, std::string token) : BotApi(baseUrl, token, Limits{}) {}

    BotApi(const BotApi&) = delete;
    BotApi& operator=(const BotApi&) = delete;

    // The bot's own user name.
    std::string getMe();

    // Sends `text` in HTML parse mode; web-page previews and notifications stay on.
    void sendMessage(int64_t chatId, const std::string& text);

    // One long poll: the updates from `offset` on, at most `limit`, waiting up to
    // `timeoutSeconds` for the first. Updates without a usable update_id (an integer below the
    // largest int64_t, so that the poll can ask for the one after it) are left out.
    std::vector<BotUpdate> getUpdates(int64_t offset, int limit, int timeoutSeconds);

    // Ends every request under way and fails every later one; for switching the bot off
    // without waiting out a time-out.
    void cancel();

    // `text` with every form of the token in it replaced.
    std::string scrub(std::string text) const;

    // The updates of a getUpdates answer `body` that arrived with HTTP `status`, read as
    // getUpdates reads them; throws BotApiError as getUpdates does. No request is made.
    std::vector<BotUpdate> readUpdates(const std::string& body, long status) const;

private:
    nlohmann::json call(const std::string& method, const nlohmann::json& parameters,
                        long extraTimeoutMs);
    std::string perform(const std::string& method, const std::string& body, long timeoutMs,
                        long& status);
    // The "result" of the answer `body` to `method`; throws BotApiError when the body is no
    // JSON object or its "ok" is not true.
    nlohmann::json resultOf(const std::string& method, const std::string& body, long status) const;

    const std::string baseUrl;
    const std::string token;
    const std::string escapedToken;
    const Limits limits;
    std::atomic<bool> cancelled{false};
};

// `text` with the token, and its form in a request address, replaced by "<token>".
std::string scrubToken(std::string text, const std::string& token);

}  // namespace vt
