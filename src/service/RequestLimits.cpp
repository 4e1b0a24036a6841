/*
 * Builds the HTTP server from the limits in RequestLimits and screens every request's head before
 * routing. apply() installs checkRequest as the pre-routing handler: it either refuses the request
 * with a JSON error and a closed connection, or returns Unhandled so routing goes on. A declared
 * body above SMALL_BODY_BYTES first takes a share of the process-wide bodyBudget(); the share is
 * kept in the response's user data so it is given back when the request ends.
 */
#include "service/RequestLimits.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "api/Api.h"
#include "api/JsonAnswer.h"

namespace vt {
namespace {

constexpr const char* BODY_SHARE = "body budget share";

std::string lowerCaseHeader(const httplib::Request& request, const char* name) {
    // The value is lowered so that "Chunked" or "GZIP" match the lowercase tests below.
    std::string value = request.get_header_value(name);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
}

bool isChunked(const httplib::Request& request) {
    // A substring test: "gzip, chunked" counts as chunked too.
    return lowerCaseHeader(request, "Transfer-Encoding").find("chunked") != std::string::npos;
}

// A body in any coding but the identity: the library would inflate it into memory, up to the
// upload's limit, whatever its declared length. No route takes one.
bool isEncoded(const httplib::Request& request) {
    const std::string coding = lowerCaseHeader(request, "Content-Encoding");
    // A missing or all-blank header counts as the identity coding. Spaces and tabs around the
    // value are trimmed, so " identity " passes, while "gzip" or "identity, gzip" is refused.
    const auto first = coding.find_first_not_of(" \t");
    if (first == std::string::npos)
        return false;
    const auto last = coding.find_last_not_of(" \t");
    return coding.compare(first, last - first + 1, "identity") != 0;
}

}  // namespace

HttpServer::ClientPace RequestLimits::pace() {
    return {std::chrono::seconds(HEAD_DEADLINE_SECONDS),
            std::chrono::seconds(TRANSFER_GRACE_SECONDS), SLOWEST_CLIENT_BYTES_PER_SECOND};
}

std::unique_ptr<HttpServer> RequestLimits::makeServer() {
    return std::make_unique<HttpServer>(pace());
}

void RequestLimits::apply(HttpServer& server) {
    server.set_payload_max_length(UPLOAD_BODY_SIZE);
    // Without it every small answer waits for the client's delayed acknowledgement (~40 ms).
    server.set_tcp_nodelay(true);
    server.set_read_timeout(READ_TIMEOUT_SECONDS, 0);
    server.set_write_timeout(WRITE_TIMEOUT_SECONDS, 0);
    server.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    server.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    server.setHeadBound(MAX_HEAD_BYTES);
    server.setCapacity({MAX_WORKERS, MAX_QUEUED, MAX_CONNECTIONS_PER_CLIENT, RETRY_AFTER_SECONDS});
    server.setHeadHandler(&RequestLimits::checkRequest);
}

BodyBudget& RequestLimits::bodyBudget() {
    // A function-local static, built on the first call and shared by every request after it.
    static BodyBudget budget(BODY_MEMORY_BYTES, BODY_MEMORY_BYTES_PER_CLIENT);
    return budget;
}

void RequestLimits::checkApiHeadsWith(HttpServer& server, Api& api) {
    // Both checks hold `api` by reference, so the Api must outlive the server.
    server.addHeadCheck([&api](const httplib::Request& request, httplib::Response& response) {
        return api.admitHost(request, response);
    });
    server.addHeadCheck([&api](const httplib::Request& request, httplib::Response& response) {
        return api.admitTokenHead(request, response);
    });
}

bool RequestLimits::bind(httplib::Server& server, const char* host, int port) {
    return server.bind_to_port(host, port);
}

httplib::Server::HandlerResponse RequestLimits::checkRequest(const httplib::Request& request,
                                                             httplib::Response& response) {
    // A refused body is never read: the connection cannot carry another request after it.
    const auto refuse = [&response](int status, const std::string& reason) {
        answerError(response, status, reason);
        response.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    };
    if (request.path.find('\0') != std::string::npos)
        return refuse(400, "The path holds a NUL byte.");
    if (isEncoded(request)) {
        return refuse(415,
                      "Request bodies are taken as they are: send it without a "
                      "Content-Encoding.");
    }
    // The upload route skips the length and budget checks, since its body streams to disk within
    // UPLOAD_BODY_SIZE. It is still held to the encoding check above.
    if (request.method == "POST" && request.path == Api::UPLOAD_PATH)
        return httplib::Server::HandlerResponse::Unhandled;
    if (isChunked(request)) {
        // The server would read a chunked body whole into memory, however long it is.
        return refuse(411, "Send the body with a Content-Length.");
    }
    const std::string length = request.get_header_value("Content-Length");
    // With no Content-Length and no chunked coding there is no body to bound or budget.
    if (length.empty())
        return httplib::Server::HandlerResponse::Unhandled;
    // Digits only and at most 19 of them: 9999999999999999999 is still below 2^64, so stoull can
    // neither throw nor overflow. Signs, spaces and hex are refused here.
    if (length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos) {
        return refuse(400, "The Content-Length is no number.");
    }
    const uint64_t declared = std::stoull(length);
    const std::size_t limit =
        request.path == Api::LOGIN_PATH ? Api::MAX_LOGIN_BODY_SIZE : Api::MAX_BODY_SIZE;
    if (declared > limit)
        return refuse(413, "The body is larger than " + std::to_string(limit) + " bytes.");
    // Bodies of at most SMALL_BODY_BYTES (8192) never touch the budget.
    if (declared <= SMALL_BODY_BYTES)
        return httplib::Server::HandlerResponse::Unhandled;
    // An empty share means the total or this address's portion cannot hold `declared` bytes right
    // now.
    BodyBudget::Share share = bodyBudget().take(request.remote_addr, declared);
    if (!share) {
        response.set_header("Retry-After", std::to_string(RETRY_AFTER_SECONDS));
        return refuse(503, "The service holds as many bodies as it can; try again shortly.");
    }
    // The response lives as long as the request: its end gives the share back.
    response.user_data.set(BODY_SHARE, std::move(share));
    return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace vt
