#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "service/CannedAnswer.h"
#include "service/ClientConnections.h"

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
// A kept-alive connection's heads share one deadline over its whole life: the time it waits on
// its client for heads (its silences between requests and its heads' arrival) adds up to at most
// `headDeadline`. Once, with the head just read counted, too little is left for another silence,
// its answer is the last and says so; a client that sends its heads slowly, one after the other,
// frees its worker after about that deadline, and a request sent within a keep-alive an answer
// offered is always read.
//
// With setHeadBound, a head is bounded in bytes as it arrives: past the bound no more of it is
// read; the connection is answered 431 and ends.
//
// With setCapacity, the server serves `workers` connections at once and `queued` more wait; a
// client address holds at most `perClient` of them. When every worker is held, the connection
// that has gone longest without completing a request gives way for a new one, and when no place
// is left either, a queued one may (ConnectionQueue); a connection the server cannot take is
// answered 503 with Retry-After.
//
// The head is complete where the pre-routing handler runs, so that handler is set here
// (setHeadHandler, addHeadCheck), never with set_pre_routing_handler. The same checks answer a
// request that asks "Expect: 100-continue" before its body is sent: a request they refuse gets
// its refusal (and the connection closes), never a "100 Continue" that invites the body.
// A request whose head frames no body (neither Content-Length nor Transfer-Encoding) has none:
// nothing after its head is read as its body, even when the connection is to close after it.
class HttpServer : public httplib::Server {
public:
    struct ClientPace {
        std::chrono::milliseconds headDeadline;
        std::chrono::milliseconds transferGrace;
        std::size_t slowestBytesPerSecond;
    };

    struct Capacity {
        std::size_t workers;
        std::size_t queued;
        std::size_t perClient;
        // What a connection the full server cannot take is told to wait before it tries again.
        int retryAfterSeconds = 1;
    };

    explicit HttpServer(ClientPace pace);

    // Runs `handler` as the pre-routing handler, once the head has arrived in time; replaces the
    // checks added before.
    void setHeadHandler(HandlerWithResponse handler);
    // The connections served and waiting at once, and each client address's share of them.
    void setCapacity(Capacity capacity);
    // The bytes a request's head (its request line and headers) may hold, counted as they
    // arrive; a head that grows past them is answered 431 and its connection ends.
    void setHeadBound(std::size_t bytes);
    // Adds a check run after the ones before it, unless one of them has answered the request
    // (Handled). Checks are set before the server listens.
    void addHeadCheck(HandlerWithResponse check);

private:
    HandlerResponse runHeadChecks(const httplib::Request& request, httplib::Response& response);

    bool process_and_close_socket(socket_t sock) override;
    // The connection loop: each request read through a HeadDeadlineStream, the heads' waits
    // counted against the connection's deadline.
    bool serveConnection(socket_t sock);
    // The socket a job of the accept loop serves: the job is run with this thread marked, and
    // process_and_close_socket only notes its socket.
    static int socketOf(const std::function<void()>& job);
    // Whether an answer is a connection's last, with `left` of its heads' deadline left.
    bool isLastAnswer(std::chrono::steady_clock::duration left) const;

    const ClientPace pace;
    std::size_t headBound = SIZE_MAX;
    const CannedAnswer headTooLarge;
    CannedAnswer busy;
    std::unique_ptr<ClientConnections> connections;
    std::vector<HandlerWithResponse> headChecks;
};

}  // namespace vt
