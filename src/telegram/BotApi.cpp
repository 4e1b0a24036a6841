/*
 * Talks to the Telegram Bot API by POSTing JSON to baseUrl + "/bot" + escaped token + "/" + method
 * through libcurl. Each public request builds its parameters and goes through call(), which
 * serialises them and hands them to perform() for the transfer on one of two kept Connections.
 * resultOf() then checks "ok" and returns "result", and getUpdates filters that result through
 * updatesOf(). A Connection's handle is made by prepare() on its first request and reused after
 * that. The cancelled flag is read before each request and by the progress callback during one, so
 * cancel() stops both running and later requests.
 */
#include "telegram/BotApi.h"

#include <curl/curl.h>

#include <cctype>
#include <limits>
#include <memory>
#include <mutex>

namespace vt {
namespace {

using nlohmann::json;

// libcurl's global set-up is not thread-safe; the first client does it once for the process.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A token is digits, a colon and URL-safe characters; anything else is percent-encoded so a
// stray "/", "?" or "#" in a typed token cannot change which address is asked.
std::string escapeToken(const std::string& token) {
    // Each byte outside the kept set becomes two uppercase hex digits of its high and low nibble,
    // e.g. "12:a/b" gives "12:a%2Fb" since '/' is 0x2F.
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : token) {
        if (std::isalnum(c) || c == ':' || c == '_' || c == '-') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0f];
        }
    }
    return escaped;
}

std::string trimSlashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not replaced again and the loop ends: "a" to "aa" in "a" gives "aa", then the search starts
    // at 2 and finds nothing.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

struct Transfer {
    std::string answer;
    size_t limit = 0;
    bool tooLarge = false;
    const std::atomic<bool>* cancelled = nullptr;
};

// libcurl's write callback: any return other than `bytes` aborts the transfer, so an answer is
// kept only while its total stays within `limit`, and the flag tells perform() why it stopped.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->answer.size() + bytes > transfer->limit) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->answer.append(data, bytes);
    return bytes;
}

// libcurl's transfer-progress callback; a nonzero return aborts the running transfer, which is how
// cancel() ends a long poll at once instead of waiting out its time-out.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

std::mutex testCertificateLock;
std::string testCertificateAuthorityFile;  // guarded by testCertificateLock

// Read once by each client's constructor, so a later setTestCertificateAuthority() changes only
// clients built after it.
std::string testCertificateAuthority() {
    std::lock_guard<std::mutex> guard(testCertificateLock);
    return testCertificateAuthorityFile;
}

// The member `key` of `object` when it is an integer that fits a signed 64-bit value.
bool readInt64(const json& object, const char* key, int64_t& value) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return false;
    // The JSON library holds a positive integer above the int64_t range as unsigned; getting it as
    // int64_t would wrap it to a negative value, so it is refused.
    if (found->is_number_unsigned() &&
        found->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return false;
    value = found->get<int64_t>();
    return true;
}

bool readChatId(const json& message, int64_t& chatId) {
    auto chat = message.find("chat");
    return chat != message.end() && chat->is_object() && readInt64(*chat, "id", chatId);
}

// An update without a text message still counts: updatesOf keeps it with an empty message so that
// its id still moves the poll's offset past it.
std::optional<IncomingMessage> readMessage(const json& update) {
    auto message = update.find("message");
    if (message == update.end() || !message->is_object())
        return std::nullopt;
    auto text = message->find("text");
    IncomingMessage incoming;
    if (text == message->end() || !text->is_string() || !readChatId(*message, incoming.chatId))
        return std::nullopt;
    incoming.text = text->get<std::string>();
    return incoming;
}

std::vector<BotUpdate> updatesOf(const json& result) {
    if (!result.is_array())
        throw BotApiError("Bot API getUpdates: the answer holds no list of updates",
                          BotApiError::Kind::Unreadable);
    std::vector<BotUpdate> updates;
    for (const json& element : result) {
        if (!element.is_object())
            continue;
        int64_t id = 0;
        // The poll asks next for the update after the newest one: the largest id has none
        // after it, and would repeat or overflow there.
        if (readInt64(element, "update_id", id) && id < std::numeric_limits<int64_t>::max())
            updates.push_back(BotUpdate{id, readMessage(element)});
    }
    return updates;
}

}  // namespace

// The handle and the header list are freed with libcurl's own functions when the Connection goes;
// the header list lives here because the handle keeps a pointer to it across requests.
struct BotApi::Connection {
    std::mutex lock;  // one request at a time on the handle
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle{nullptr, curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr,
                                                                        curl_slist_free_all};
    char errorText[CURL_ERROR_SIZE] = {};
};

BotApi::BotApi(std::string apiBaseUrl, std::string botToken, Limits clientLimits)
    : baseUrl(trimSlashes(std::move(apiBaseUrl))),
      token(std::move(botToken)),
      escapedToken(escapeToken(token)),
      limits(clientLimits),
      certificateAuthority(testCertificateAuthority()),
      pollConnection(std::make_unique<Connection>()),
      sendConnection(std::make_unique<Connection>()) {
    initCurlOnce();
}

BotApi::~BotApi() = default;

void BotApi::setTestCertificateAuthority(const std::string& caFile) {
    std::lock_guard<std::mutex> guard(testCertificateLock);
    testCertificateAuthorityFile = caFile;
}

std::string scrubToken(std::string text, const std::string& token) {
    replaceAll(text, escapeToken(token), "<token>");
    replaceAll(text, token, "<token>");
    return text;
}

std::string BotApi::scrub(std::string text) const {
    return scrubToken(std::move(text), token);
}

void BotApi::cancel() {
    cancelled = true;
}

std::string BotApi::getMe() {
    // getMe and sendMessage share sendConnection with no extra time, so they never wait behind a
    // long poll.
    json me = call(*sendConnection, "getMe", json::object(), 0);
    auto username = me.find("username");
    if (!me.is_object() || username == me.end() || !username->is_string())
        throw BotApiError("Bot API getMe: the answer names no user", BotApiError::Kind::Unreadable);
    return username->get<std::string>();
}

void BotApi::sendMessage(int64_t chatId, const std::string& text) {
    call(*sendConnection, "sendMessage",
         {{"chat_id", chatId},
          {"text", text},
          {"parse_mode", "HTML"},
          {"disable_web_page_preview", false},
          {"disable_notification", false}},
         0);
}

std::vector<BotUpdate> BotApi::getUpdates(int64_t offset, int limit, int timeoutSeconds) {
    // The long poll is held open by the server for up to timeoutSeconds, so that time is added to
    // the request limit: 30 seconds with the default limits allows 30000 + 10000 = 40000 ms.
    return updatesOf(call(*pollConnection, "getUpdates",
                          {{"offset", offset}, {"limit", limit}, {"timeout", timeoutSeconds}},
                          timeoutSeconds * 1000L));
}

std::vector<BotUpdate> BotApi::readUpdates(const std::string& body, long status) const {
    return updatesOf(resultOf("getUpdates", body, status));
}

json BotApi::call(Connection& connection, const std::string& method, const json& parameters,
                  long extraTimeoutMs) {
    // Texts from the box (a network name, say) may hold bytes that are not UTF-8; they are
    // replaced rather than failing the whole message.
    const std::string body = parameters.dump(-1, ' ', false, json::error_handler_t::replace);
    // Set only by a transfer that succeeded; perform() throws on every other path, so resultOf
    // always sees a real HTTP status.
    long status = 0;
    const std::string answer =
        perform(connection, method, body, limits.requestTimeoutMs + extraTimeoutMs, status);
    return resultOf(method, answer, status);
}

json BotApi::resultOf(const std::string& method, const std::string& answer, long status) const {
    // Parsed without exceptions; a malformed body comes back discarded, so every failure here
    // turns into a BotApiError rather than the library's own error.
    json parsed = json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        throw BotApiError("Bot API " + method + ": the answer (HTTP status " +
                              std::to_string(status) + ") is not a JSON object",
                          BotApiError::Kind::Unreadable);
    }
    auto ok = parsed.find("ok");
    if (ok == parsed.end() || !ok->is_boolean() || !ok->get<bool>()) {
        auto description = parsed.find("description");
        // The token goes before the description is cut short: a cut through it would leave a
        // piece that no longer reads as the token.
        const std::string reason = description != parsed.end() && description->is_string()
                                       ? scrub(description->get<std::string>())
                                       : "no description";
        throw BotApiError("Bot API " + method + " failed (HTTP status " + std::to_string(status) +
                              "): " + reason.substr(0, 200),
                          BotApiError::Kind::Refused);
    }
    auto result = parsed.find("result");
    // An answer with "ok" true but no "result" gives a JSON null; getUpdates then fails in
    // updatesOf as unreadable, while sendMessage ignores it.
    return result == parsed.end() ? json() : *result;
}

// The options that stay the same from request to request, set once per handle.
void BotApi::prepare(Connection& connection) const {
    // When libcurl cannot make a handle, nothing else is set and the handle stays empty; perform()
    // then throws, and its next call tries again.
    connection.handle.reset(curl_easy_init());
    if (!connection.handle)
        return;
    connection.headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL* handle = connection.handle.get();
    // Only HTTP and HTTPS may be used, so a base URL of another scheme fails the request.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // No signals are used for time-outs, as the handles run on several threads at once.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, connection.headers.get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
    // Progress reporting must be switched on, or libcurl never calls the callback that carries
    // cancellation.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, connection.errorText);
    if (!certificateAuthority.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, certificateAuthority.c_str());
}

std::string BotApi::perform(Connection& connection, const std::string& method,
                            const std::string& body, long timeoutMs, long& status) {
    // Held for the whole transfer: the poll and send connections each serve one request at a time,
    // and a second caller on the same connection waits here.
    std::lock_guard<std::mutex> guard(connection.lock);
    if (cancelled)
        throw BotApiError("Bot API " + method + ": cancelled", BotApiError::Kind::NoAnswer);
    if (!connection.handle)
        prepare(connection);
    if (!connection.handle)
        throw BotApiError("Bot API " + method + ": no libcurl handle", BotApiError::Kind::NoAnswer);

    const std::string url = baseUrl + "/bot" + escapedToken + "/" + method;
    Transfer transfer;
    transfer.limit = limits.maxAnswerBytes;
    transfer.cancelled = &cancelled;
    // Cleared so that a failure with no text of its own is described by curl_easy_strerror and not
    // by an earlier request's message.
    connection.errorText[0] = '\0';

    CURL* handle = connection.handle.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    // The explicit length sends the body as it is instead of measuring it up to the first NUL
    // byte.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(handle);
    // The handle keeps pointers to this request's buffers; none may outlive it.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    // Checked before the result code because collect's refusal surfaces as a plain write error;
    // the size gives the more useful reason.
    if (transfer.tooLarge) {
        throw BotApiError("Bot API " + method + ": the answer is larger than " +
                              std::to_string(limits.maxAnswerBytes) + " bytes",
                          BotApiError::Kind::Unreadable);
    }
    if (result != CURLE_OK) {
        // The reason is passed through scrub() because it leaves the client and the request
        // address carries the token.
        std::string reason =
            connection.errorText[0] != '\0' ? connection.errorText : curl_easy_strerror(result);
        throw BotApiError(scrub("Bot API " + method + ": " + reason), BotApiError::Kind::NoAnswer);
    }
    // The answer body is returned whatever the status; resultOf decides from its "ok" whether the
    // call failed.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return std::move(transfer.answer);
}

}  // namespace vt
