#pragma once

#include <httplib.h>

#include <chrono>

namespace vt {

// The HTTP server with a deadline on each request's head: from its first byte, the request line
// and headers must have arrived within `headDeadline`, however slowly they dribble in; a late
// head's connection is closed unanswered. The read timeout alone applies to each read, so a
// client that sends a byte now and then would hold its worker for as long as it likes.
//
// The head is complete where the pre-routing handler runs, so that handler is set here
// (setHeadHandler), never with set_pre_routing_handler. A body is read without the deadline.
// A request whose head frames no body (neither Content-Length nor Transfer-Encoding) has none:
// nothing after its head is read as its body, even when the connection is to close after it.
class HttpServer : public httplib::Server {
public:
    explicit HttpServer(std::chrono::milliseconds headDeadline);

    // Runs `handler` as the pre-routing handler, once the head has arrived in time.
    void setHeadHandler(HandlerWithResponse handler);

private:
    bool process_and_close_socket(socket_t sock) override;

    const std::chrono::milliseconds headDeadline;
};

}  // namespace vt
