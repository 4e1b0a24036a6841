#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vt {

// The connections the HTTP server holds (waiting for a worker or served), by socket, with the
// client address each came from. An address may hold at most `perClient` of them, so one client
// cannot take the workers and the queue from everyone else. A served connection is marked while
// it waits on its client for a request's head (silent between requests, or dribbling a head);
// when the server is full, the one of those held longest is ended to make room.
//
// The accept thread and the worker threads meet here: every member locks. A socket is shut down
// only while it is in the table, and a worker takes its socket out before closing it, so a
// socket number reused for a later connection is never shut down in its place.
class ClientConnections {
public:
    explicit ClientConnections(std::size_t perClient);

    ClientConnections(const ClientConnections&) = delete;
    ClientConnections& operator=(const ClientConnections&) = delete;

    // Enters `socket`, connected from `address`; false, and nothing entered, when that address
    // holds its share already.
    bool admit(int socket, const std::string& address);
    // Takes `socket` out (before it is closed); nothing for a socket not in the table.
    void leave(int socket);
    // Whether `socket` is now waiting on its client for a head.
    void awaitHead(int socket, bool waiting);
    // Shuts down the connection held longest of those waiting on their client for a head, so
    // that its worker ends it; false when none is waiting.
    bool endLongestHeld();

    // The address `socket` is connected from; empty when it has none (closed).
    static std::string peerAddress(int socket);

private:
    struct Held {
        std::string address;
        std::uint64_t admitted;  // the order of admission: lower is held longer
        bool awaitingHead = false;
        bool ended = false;
    };

    const std::size_t perClient;
    std::mutex lock;  // guards everything below
    std::map<int, Held> held;
    std::map<std::string, std::size_t> countByAddress;
    std::uint64_t admissions = 0;
};

}  // namespace vt
