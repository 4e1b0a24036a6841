#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "telegram/BotApiError.h"
#include "telegram/BotUpdate.h"

namespace vt {

// A small client of the Telegram Bot API: the three methods the bot uses, JSON over HTTPS.
// It keeps two connections: one for the long polls and one for everything else, so the poll
// thread and a thread pushing a message may use one client at the same time. Each connection
// (its TCP link, TLS session and certificate store) serves request after request; a poll a
// second over one kept connection costs a small part of a new handshake each time. Requests
// on one connection take turns. Failures throw BotApiError; no text leaving the client holds
// the token (the request address carries it).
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
    ~BotApi();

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

    // Tests and the bench only: trust the certificate authority in `caFile` instead of the
    // system's store, for clients made afterwards (empty: the system's store again).
    // Verification itself is never turned off.
    static void setTestCertificateAuthority(const std::string& caFile);

    // The updates of a getUpdates answer `body` that arrived with HTTP `status`, read as
    // getUpdates reads them; throws BotApiError as getUpdates does. No request is made.
    std::vector<BotUpdate> readUpdates(const std::string& body, long status) const;

private:
    // One kept libcurl handle and what it points at; defined in the source.
    struct Connection;

    nlohmann::json call(Connection& connection, const std::string& method,
                        const nlohmann::json& parameters, long extraTimeoutMs);
    std::string perform(Connection& connection, const std::string& method, const std::string& body,
                        long timeoutMs, long& status);
    void prepare(Connection& connection) const;
    // The "result" of the answer `body` to `method`; throws BotApiError when the body is no
    // JSON object or its "ok" is not true.
    nlohmann::json resultOf(const std::string& method, const std::string& body, long status) const;

    const std::string baseUrl;
    const std::string token;
    const std::string escapedToken;
    const Limits limits;
    const std::string certificateAuthority;
    std::atomic<bool> cancelled{false};
    const std::unique_ptr<Connection> pollConnection;
    const std::unique_ptr<Connection> sendConnection;
};

// `text` with the token, and its form in a request address, replaced by "<token>".
std::string scrubToken(std::string text, const std::string& token);

}  // namespace vt
