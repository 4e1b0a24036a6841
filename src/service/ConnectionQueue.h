#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "service/CannedAnswer.h"
#include "service/ClientConnections.h"
#include "service/HttpWorkerPool.h"

namespace vt {

// The HTTP server's queue of connections: its worker pool, with each connection entered in the
// server's ClientConnections first. A connection from an address that holds its share already is
// refused. When every worker is held, the served connection that has gone longest without
// completing a request (a slow head, a dribbled body, an idle kept-alive connection) is ended,
// and the new connection takes the worker it frees before any queued one; when besides the queue
// is full and no served connection could be ended, the connection held longest of those queued
// is taken out of the queue and closed. A full server makes its slowest clients give way, not its
// new ones. Only when every connection is handling a request is the new one refused. A refused
// connection is answered `busy` as far as its socket takes it without waiting, and closed.
class ConnectionQueue : public httplib::TaskQueue {
public:
    // The socket a job of the server's accept loop is to serve, found without serving it.
    using SocketOf = std::function<int(const std::function<void()>&)>;

    // How long a new connection waits for the worker of the connection ended for it.
    static constexpr std::chrono::milliseconds ROOM_WAIT{1000};

    ConnectionQueue(std::size_t workers, std::size_t queued, ClientConnections& connections,
                    SocketOf socketOf, const CannedAnswer& busy);

    bool enqueue(std::function<void()> job) override;
    void shutdown() override;

private:
    // Answers `socket` `busy` (and takes it out of the table when it was admitted); false.
    bool refuse(int socket, bool admitted);

    HttpWorkerPool pool;
    ClientConnections& connections;
    const SocketOf socketOf;
    const CannedAnswer& busy;
};

}  // namespace vt
