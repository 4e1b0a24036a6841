#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace vt {

// The HTTP server with a deadline on each request's head: from its first byte, the request line
// and headers must have arrived within `headDeadline`, however slowly they dribble in; a late
// head's connection is closed unanswered. The read timeout alone applies to each read, so a
// client that sends a byte now and then would hold its worker for as long as it likes.
//
// After its head, a request's body and its answer must keep a pace: the time spent waiting on
// the client (in reads and writes, not in the handler) may be `transferGrace` plus one second for
// every `slowestBytesPerSecond` bytes moved so far; past that the connection ends. So a client
// that trickles a body or reads an answer a byte now and then frees its worker after about the
// grace, while any real link, however slow, keeps far ahead of the pace.
//
// The head is complete where the pre-routing handler runs, so that handler is set here
// (setHeadHandler), never with set_pre_routing_handler.
// A request whose head frames no body (neither Content-Length nor Transfer-Encoding) has none:
// nothing after its head is read as its body, even when the connection is to close after it.
class HttpServer : public httplib::Server {
public:
    struct ClientPace {
        std::chrono::milliseconds headDeadline;
        std::chrono::milliseconds transferGrace;
        std::size_t slowestBytesPerSecond;
    };

    explicit HttpServer(ClientPace pace);

    // Runs `handler` as the pre-routing handler, once the head has arrived in time.
    void setHeadHandler(HandlerWithResponse handler);

private:
    bool process_and_close_socket(socket_t sock) override;

    const ClientPace pace;
};

}  // namespace vt
