#include "service/ConnectionQueue.h"

#include <string>
#include <utility>

namespace vt {

ConnectionQueue::ConnectionQueue(std::size_t workers, std::size_t queued,
                                 ClientConnections& connections, SocketOf socketOf)
    : pool(workers, queued), connections(connections), socketOf(std::move(socketOf)) {}

bool ConnectionQueue::enqueue(std::function<void()> job) {
    const int socket = socketOf(job);
    const std::string address = ClientConnections::peerAddress(socket);
    if (address.empty() || !connections.admit(socket, address))
        return false;
    if (pool.enqueue(job))
        return true;
    // Only this thread adds jobs, so the room a finished worker leaves stays free for this one.
    if (connections.endLongestHeld() && pool.waitForRoom(ROOM_WAIT) && pool.enqueue(std::move(job)))
        return true;
    connections.leave(socket);
    return false;
}

void ConnectionQueue::shutdown() {
    pool.shutdown();
}

}  // namespace vt
