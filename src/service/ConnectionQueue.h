#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "service/ClientConnections.h"
#include "service/HttpWorkerPool.h"

namespace vt {

// The HTTP server's queue of connections: its worker pool, with each connection entered in the
// server's ClientConnections first. A connection from an address that holds its share already is
// refused (the server closes it at once). When every worker is busy and the queue is full, the
// connection held longest of those waiting on their clients for a head is ended, and the new one
// takes its place: a full server makes its slowest clients give way, not its new ones. Only
// when no connection waits on its client is the new one refused.
class ConnectionQueue : public httplib::TaskQueue {
public:
    // The socket a job of the server's accept loop is to serve, found without serving it.
    using SocketOf = std::function<int(const std::function<void()>&)>;

    // How long a new connection waits for the worker of the connection ended for it.
    static constexpr std::chrono::milliseconds ROOM_WAIT{1000};

    ConnectionQueue(std::size_t workers, std::size_t queued, ClientConnections& connections,
                    SocketOf socketOf);

    bool enqueue(std::function<void()> job) override;
    void shutdown() override;

private:
    HttpWorkerPool pool;
    ClientConnections& connections;
    const SocketOf socketOf;
};

}  // namespace vt
