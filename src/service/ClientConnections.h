#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vt {

// The connections the HTTP server holds (waiting for a worker or served), by socket, with the
// client address each came from. An address may hold at most `perClient` of them, so one client
// cannot take the workers and the queue from everyone else.
//
// Each connection is noted as it goes: queued (admitted, no worker yet), waiting on its client
// (for a head, or for the rest of a body), or handling a request whose head and body are in
// (not to be ended: its answer is on its way). When the server is full, the connection to end is
// the one that has gone longest without completing a request, counted from its admission or from
// the end of its last request: a client that holds a place with a slow head, a dribbled body or a
// queued connection gives way before a fresh connection or one that has just been answered.
//
// The accept thread and the worker threads meet here: every member locks. A socket is shut down
// only while it is in the table, and a worker takes its socket out before closing it, so a
// socket number reused for a later connection is never shut down in its place.
class ClientConnections {
public:
    // A connection ended to make room.
    struct Ended {
        int socket;
        bool queued;  // it had no worker yet: its place in the queue is to be taken back
    };

    explicit ClientConnections(std::size_t perClient);

    ClientConnections(const ClientConnections&) = delete;
    ClientConnections& operator=(const ClientConnections&) = delete;

    // Enters `socket`, connected from `address`, as queued; false, and nothing entered, when
    // that address holds its share already.
    bool admit(int socket, const std::string& address);
    // Takes `socket` out (before it is closed); nothing for a socket not in the table.
    void leave(int socket);
    // A worker has taken `socket`: it waits on its client for a head.
    void served(int socket);
    // The request on `socket` has its head and body: it is handled and answered now.
    void handling(int socket);
    // The request on `socket` was answered: the connection waits on its client for the next head,
    // counted from now.
    void answered(int socket);
    // Shuts down the connection that has gone longest without completing a request, of those
    // waiting on their clients (and, unless `servedOnly`, of those queued), so that its worker or
    // the queue ends it; nothing when none is.
    std::optional<Ended> endLongestHeld(bool servedOnly);

    // The address `socket` is connected from; empty when it has none (closed).
    static std::string peerAddress(int socket);

private:
    enum class State { Queued, Waiting, Handling };

    struct Held {
        std::string address;
        std::uint64_t since;  // admitted or last answered, in order of events: lower is longer
        State state = State::Queued;
        bool ended = false;
    };

    void note(int socket, State state);  // with `lock` held

    const std::size_t perClient;
    std::mutex lock;  // guards everything below
    std::map<int, Held> held;
    std::map<std::string, std::size_t> countByAddress;
    std::uint64_t events = 0;
};

}  // namespace vt
