#include "service/ConnectionQueue.h"

#include <unistd.h>

#include <string>
#include <utility>

namespace vt {

ConnectionQueue::ConnectionQueue(std::size_t workers, std::size_t queued,
                                 ClientConnections& connections, SocketOf socketOf,
                                 const CannedAnswer& busy)
    : pool(workers, queued), connections(connections), socketOf(std::move(socketOf)), busy(busy) {}

bool ConnectionQueue::enqueue(std::function<void()> job) {
    const int socket = socketOf(job);
    const std::string address = ClientConnections::peerAddress(socket);
    if (address.empty() || !connections.admit(socket, address))
        return refuse(socket, false);
    // Every worker is held: the one held longest by a client that has not completed its request
    // is freed for this connection, which takes it before the connections queued (those wait
    // on no one but have completed nothing either).
    std::optional<ClientConnections::Ended> ended;
    if (pool.wouldWait())
        ended = connections.endLongestHeld(true);
    const bool first = ended.has_value();
    if (pool.enqueue(socket, job, first))
        return true;
    if (!ended)
        ended = connections.endLongestHeld(false);
    if (!ended)
        return refuse(socket, true);
    if (ended->queued && pool.withdraw(ended->socket)) {
        // No worker will close it: its place is free at once.
        connections.leave(ended->socket);
        ::close(ended->socket);
    }
    // Only this thread adds jobs, so the room a finished worker leaves stays free for this one.
    if (pool.waitForRoom(ROOM_WAIT) && pool.enqueue(socket, std::move(job), first))
        return true;
    return refuse(socket, true);
}

bool ConnectionQueue::refuse(int socket, bool admitted) {
    if (admitted)
        connections.leave(socket);
    busy.sendWithoutWaiting(socket);
    return false;
}

void ConnectionQueue::shutdown() {
    pool.shutdown();
}

}  // namespace vt
