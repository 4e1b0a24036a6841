#pragma once

#include <httplib.h>

#include <cstddef>

namespace vt {

// What one client may hold of the HTTP server: the largest body, how long a connection may
// stay silent, how many requests it may send, how many workers serve connections at once.
struct RequestLimits {
    // The upload route streams its body to disk; every other request is refused above
    // Api::MAX_BODY_SIZE before its body is read.
    static constexpr std::size_t UPLOAD_BODY_SIZE = 536870912;
    static constexpr int READ_TIMEOUT_SECONDS = 2;
    static constexpr int WRITE_TIMEOUT_SECONDS = 5;
    static constexpr int KEEP_ALIVE_SECONDS = 2;
    static constexpr std::size_t KEEP_ALIVE_REQUESTS = 100;
    static constexpr std::size_t MAX_WORKERS = 96;
    // Connections the kernel queues until the server accepts them. The library listens with a
    // queue of five, and a burst beyond it (a page's parallel requests, many clients at once)
    // has its surplus connections reset instead of served a moment later.
    static constexpr int LISTEN_BACKLOG = 128;

    // Sets the limits, TCP_NODELAY and the worker pool on `server`, and installs the request
    // check as its pre-routing handler.
    static void apply(httplib::Server& server);

    // Binds `server` to `host`:`port` and listens with LISTEN_BACKLOG; false, with errno set,
    // when it cannot.
    static bool bind(httplib::Server& server, const char* host, int port);

    // The pre-routing check: 400 for a path that decodes to a NUL byte (the file lookup would
    // end the name there and serve another file under this one), 413 for a declared body above
    // the limit, 411 for a body of unknown length (chunked), except on the upload route.
    static httplib::Server::HandlerResponse checkRequest(const httplib::Request& request,
                                                         httplib::Response& response);
};

}  // namespace vt
