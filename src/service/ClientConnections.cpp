/*
 * Keeps per-socket records and per-address counts under one lock. admit enters a socket as queued
 * with a fresh event number. served and handling change its state, and answered also renews its
 * event number. leave removes it and lowers its address's count. endLongestHeld picks the lowest
 * event number among the unended candidates, shuts that socket down and marks it ended, so it is
 * not picked twice. peerAddress needs no lock: it only asks the socket.
 */
#include "service/ClientConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vt {

ClientConnections::ClientConnections(std::size_t perClient) : perClient(perClient) {}

bool ClientConnections::admit(int socket, const std::string& address) {
    std::lock_guard<std::mutex> guard(lock);
    // operator[] creates a zero entry for a new address; with perClient 0 it would stay, so it is
    // erased on refusal, keeping the map free of zero counts.
    std::size_t& count = countByAddress[address];
    if (count >= perClient) {
        if (count == 0)
            countByAddress.erase(address);
        return false;
    }
    ++count;
    held[socket] = Held{address, ++events};
    return true;
}

void ClientConnections::leave(int socket) {
    std::lock_guard<std::mutex> guard(lock);
    const auto entry = held.find(socket);
    if (entry == held.end())
        return;
    const auto count = countByAddress.find(entry->second.address);
    // While the socket is held, its address's count exists and is at least 1, because admit raised
    // it before entering the socket.
    if (--count->second == 0)
        countByAddress.erase(count);
    held.erase(entry);
}

void ClientConnections::served(int socket) {
    std::lock_guard<std::mutex> guard(lock);
    note(socket, State::Waiting);
}

void ClientConnections::handling(int socket) {
    std::lock_guard<std::mutex> guard(lock);
    note(socket, State::Handling);
}

void ClientConnections::answered(int socket) {
    std::lock_guard<std::mutex> guard(lock);
    const auto entry = held.find(socket);
    if (entry == held.end())
        return;
    entry->second.state = State::Waiting;
    entry->second.since = ++events;
}

void ClientConnections::note(int socket, State state) {
    const auto entry = held.find(socket);
    if (entry != held.end())
        entry->second.state = state;
}

std::optional<ClientConnections::Ended> ClientConnections::endLongestHeld(bool servedOnly) {
    std::lock_guard<std::mutex> guard(lock);
    auto longest = held.end();
    for (auto entry = held.begin(); entry != held.end(); ++entry) {
        const Held& each = entry->second;
        const bool candidate =
            each.state == State::Waiting || (each.state == State::Queued && !servedOnly);
        // Every admit and answered takes a new ++events, so event numbers never tie.
        if (candidate && !each.ended &&
            (longest == held.end() || each.since < longest->second.since))
            longest = entry;
    }
    if (longest == held.end())
        return std::nullopt;
    // A worker's wait or read returns at once, and it closes the connection; a queued one is
    // found closed when it is taken out of the queue or reaches a worker.
    ::shutdown(longest->first, SHUT_RDWR);
    longest->second.ended = true;
    return Ended{longest->first, longest->second.state == State::Queued};
}

std::string ClientConnections::peerAddress(int socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    // Any other family leaves the text empty, which callers read as no address.
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
    } else if (peer.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text,
                    sizeof(text));
    }
    return text;
}

}  // namespace vt
