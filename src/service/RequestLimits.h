#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>

#include "api/UpdateUpload.h"
#include "service/BodyBudget.h"
#include "service/HttpServer.h"

namespace vt {

class Api;

// What one client may hold of the HTTP server: the size of a request's head, the largest body,
// how long a connection may stay silent, how many requests it may send, how many connections
// are served and held at once.
struct RequestLimits {
    // The head's bounds are the HTTP library's compile-time settings (set for every translation
    // unit in CMakeLists.txt). A longer request target is answered 414, a longer header line or
    // more headers 400; a request line beyond MAX_LINE_BYTES ends the connection unanswered.
    static constexpr std::size_t MAX_TARGET_BYTES = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH;
    static constexpr std::size_t MAX_HEADER_LINE_BYTES = CPPHTTPLIB_HEADER_MAX_LENGTH;
    static constexpr std::size_t MAX_HEADERS = CPPHTTPLIB_HEADER_MAX_COUNT;
    static constexpr std::size_t MAX_LINE_BYTES = CPPHTTPLIB_MAX_LINE_LENGTH;
    // The whole head, request line and every header, counted as it arrives: past it the request
    // is answered 431 and its connection closed (HttpServer). 288 connections holding heads of
    // this size take 9 MiB.
    static constexpr std::size_t MAX_HEAD_BYTES = 32 * 1024;

    // The upload route streams its body to disk; every other request is refused above
    // Api::MAX_BODY_SIZE before its body is read.
    static constexpr std::size_t UPLOAD_BODY_SIZE = UpdateUpload::MAX_BODY_SIZE;
    // Bodies held in memory at once, over all connections: a body of more than SMALL_BODY_BYTES
    // takes its declared length from this budget before it is read and gives it back when its
    // request ends. Beyond the budget the request is answered 503 with Retry-After, unread, and
    // its connection closed. 64 bodies of the largest size fit; small bodies (a login, most
    // settings) never wait for it, and 160 workers holding one each take under 3 MiB.
    static constexpr std::size_t BODY_MEMORY_BYTES = 4 * 1024 * 1024;
    // One client address holds at most this much of it, so two addresses holding bodies back
    // cannot refuse every other client's large body.
    static constexpr std::size_t BODY_MEMORY_BYTES_PER_CLIENT = BODY_MEMORY_BYTES / 4;
    static constexpr std::size_t SMALL_BODY_BYTES = 8 * 1024;
    static constexpr int RETRY_AFTER_SECONDS = 5;
    // From its first byte, a request's head must be whole within this time; and a kept-alive
    // connection's heads, with the silences before them, within this time in all (HttpServer).
    static constexpr int HEAD_DEADLINE_SECONDS = 8;
    // After the head, the body and the answer may wait on the client this long, plus a second
    // for every SLOWEST_CLIENT_BYTES_PER_SECOND bytes moved (HttpServer): a 512 MiB image may
    // take a day and a half, a client trickling a byte now and then is cut after about 30 s.
    static constexpr int TRANSFER_GRACE_SECONDS = 30;
    static constexpr std::size_t SLOWEST_CLIENT_BYTES_PER_SECOND = 4096;
    static constexpr int READ_TIMEOUT_SECONDS = 2;
    static constexpr int WRITE_TIMEOUT_SECONDS = 5;
    static constexpr int KEEP_ALIVE_SECONDS = 2;
    static constexpr std::size_t KEEP_ALIVE_REQUESTS = 100;
    // Workers serve one connection each; more connections wait in a queue of MAX_QUEUED, and the
    // server closes any beyond at once. So at most MAX_WORKERS + MAX_QUEUED connections (and
    // descriptors) are held, well under the 1 024 descriptors a service gets by default.
    static constexpr std::size_t MAX_WORKERS = 160;
    static constexpr std::size_t MAX_QUEUED = 128;
    // Of those, one client address holds at most this many: a browser opens six per host, and
    // the rest stay for other clients. When every worker or every place is held, the connection
    // that has gone longest without completing a request is ended to let a new one in
    // (ConnectionQueue); a connection that cannot be let in is answered 503 with Retry-After.
    static constexpr std::size_t MAX_CONNECTIONS_PER_CLIENT = 32;
    // Connections the kernel queues until the server accepts them: a burst (a page's parallel
    // requests, many clients at once) is served a moment later instead of reset.
    static constexpr int LISTEN_BACKLOG = CPPHTTPLIB_LISTEN_BACKLOG;

    // The head deadline and the pace of bodies and answers above.
    static HttpServer::ClientPace pace();
    // A server with that pace.
    static std::unique_ptr<HttpServer> makeServer();
    // Sets the limits, TCP_NODELAY and the worker pool on `server`, and installs the request
    // check as its pre-routing handler.
    static void apply(HttpServer& server);

    // Adds the API's checks of a head to the head checks of `server`, after the request check:
    // the Host header (Api::admitHost), which covers the static files and every route alike, and
    // the token of a route that needs one (Api::admitTokenHead), before its body is read.
    static void checkApiHeadsWith(HttpServer& server, Api& api);

    // Binds `server` to `host`:`port` and listens with LISTEN_BACKLOG; false, with errno set,
    // when it cannot.
    static bool bind(httplib::Server& server, const char* host, int port);

    // The pre-routing check: 400 for a path that decodes to a NUL byte (the file lookup would
    // end the name there and serve another file under this one), 413 for a declared body above
    // the limit (Api::MAX_LOGIN_BODY_SIZE on the login route), 411 for a body of unknown length
    // (chunked), except on the upload route; 415 for a body in a Content-Encoding other than the
    // identity, on every route; 503 for a body that bodyBudget() cannot take now for the client's
    // address. Each with a JSON reason, and the connection closed. A body taken from the budget
    // holds its share in the response until the request ends.
    static httplib::Server::HandlerResponse checkRequest(const httplib::Request& request,
                                                         httplib::Response& response);
    // The process's budget of BODY_MEMORY_BYTES, BODY_MEMORY_BYTES_PER_CLIENT to an address.
    static BodyBudget& bodyBudget();
};

}  // namespace vt
