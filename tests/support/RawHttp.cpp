#include "support/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>

namespace vt::test {

int connectLoopback(int port) {
    return connectLoopback(port, "127.0.0.1");
}

int connectLoopback(int port, const std::string& from) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0)
        return -1;
    // Port 0: the kernel picks the client's port, as connect alone would.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // inet_pton returns 1 only for a valid dotted address; on anything else the socket is closed
    // and -1 returned.
    if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        ::bind(socket, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
        ::close(socket);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

bool sendAll(int socket, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        // MSG_NOSIGNAL makes a closed peer give an error instead of a SIGPIPE that would end the
        // test.
        const ssize_t sent = ::send(socket, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        // A send of 0 bytes also counts as failure, so the loop cannot spin.
        if (sent <= 0)
            return false;
        at += size_t(sent);
    }
    return true;
}

int holdConnection(int port, const std::string& bytes) {
    return holdConnection(port, "127.0.0.1", bytes);
}

int holdConnection(int port, const std::string& from, const std::string& bytes) {
    const int socket = connectLoopback(port, from);
    if (socket >= 0 && !bytes.empty())
        ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return socket;
}

namespace {

// Sends `request` and collects the answer until `complete` says it is all there, the server
// closes, or 10 s pass without a byte.
std::string collectAnswer(int port, const std::string& from, const std::string& request,
                          bool (*complete)(const std::string&)) {
    const int socket = connectLoopback(port, from);
    if (socket < 0)
        return "";
    sendAll(socket, request);
    // With SO_RCVTIMEO, recv fails after 10 s of silence, which ends the loop just as a close
    // does.
    timeval timeout{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    // complete is asked before every recv, so reading stops as soon as the answer is whole,
    // without waiting for the server to close.
    while (!complete(answer) && (got = ::recv(socket, buffer, sizeof(buffer), 0)) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    ::close(socket);
    return answer;
}

}  // namespace

std::string answerHeadFor(int port, const std::string& request) {
    const std::string answer = collectAnswer(
        port, "127.0.0.1", request,
        [](const std::string& received) { return received.find("\r\n\r\n") != std::string::npos; });
    // Cut at the blank line; when none came, the whole text, possibly empty, is returned.
    return answer.substr(0, answer.find("\r\n\r\n"));
}

std::string answerTo(int port, const std::string& request) {
    return answerTo(port, "127.0.0.1", request);
}

std::string answerTo(int port, const std::string& from, const std::string& request) {
    // A completion test that never passes reads until the server closes or the timeout.
    return collectAnswer(port, from, request, [](const std::string&) { return false; });
}

std::string answerOn(int socket) {
    timeval timeout{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const auto complete = [](const std::string& answer) {
        const size_t headEnd = answer.find("\r\n\r\n");
        if (headEnd == std::string::npos)
            return false;
        // The header is looked for with this exact spelling and only inside the head; without it
        // the head alone is complete.
        const size_t length = answer.find("\r\nContent-Length: ");
        if (length == std::string::npos || length > headEnd)
            return true;
        // Skips the 18 characters of the search text, and stoul stops at the CR after the digits:
        // a head whose blank line starts at offset 100 with length 5 needs 109 bytes.
        return answer.size() >= headEnd + 4 + std::stoul(answer.substr(length + 18));
    };
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    while (!complete(answer) && (got = ::recv(socket, buffer, sizeof(buffer), 0)) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    // The socket stays open; it belongs to the caller.
    return answer;
}

std::string statusLineForBody(int port, const std::string& path, size_t bodySize) {
    const std::string head = "POST " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(bodySize) + "\r\n\r\n";
    // Always 65536 bytes of 'a' follow the head, whatever bodySize declares.
    return statusLineOf(answerHeadFor(port, head + std::string(64 * 1024, 'a')));
}

std::string statusLineOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

Push push(int port, const std::string& head, const std::string& fill, size_t fillBytes) {
    Push result;
    const int socket = connectLoopback(port);
    if (socket < 0)
        return result;
    timeval timeout{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string piece;
    // Repeats `fill` to at least 64 KiB so each send hands the kernel a large block; 1 MiB of fill
    // "x" takes 16 sends when each takes a whole block.
    while (piece.size() < 64 * 1024)
        piece += fill;
    bool cut = !sendAll(socket, head);
    size_t sent = 0;
    while (!cut && sent < fillBytes) {
        const ssize_t went =
            ::send(socket, piece.data(), std::min(piece.size(), fillBytes - sent), MSG_NOSIGNAL);
        if (went < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;  // neither read nor closed
        cut = went <= 0;
        sent += size_t(std::max<ssize_t>(went, 0));
    }
    result.cutShort = cut;
    char buffer[4096];
    ssize_t got = 0;
    // The answer is read only when the server ended the connection, up to its close or 10 s of
    // silence.
    while (cut && (got = ::recv(socket, buffer, sizeof(buffer), 0)) > 0)
        result.answer.append(buffer, size_t(got));
    ::close(socket);
    return result;
}

bool isOpen(int socket) {
    char byte = 0;
    const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // EAGAIN means nothing to read and no close; 0 would mean the peer closed, and a positive
    // count that it sent data.
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

namespace {

// An IPv4 end as the kernel's table writes it: the address's four bytes as they are in memory,
// then the port, both in hexadecimal.
std::string tableEnd(const sockaddr_in& end) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(end.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(end.sin_port)));
    return text;
}

}  // namespace

std::optional<size_t> unreadByPeer(int socket) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
        return std::nullopt;
    }
    // The peer's row has our ends the other way round.
    const std::string peerLocal = tableEnd(peer);
    const std::string peerRemote = tableEnd(local);
    // Each line: slot, local end, remote end, state, then "sending:unread" queues.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        char localEnd[32];
        char remoteEnd[32];
        unsigned state = 0;
        unsigned long sending = 0;
        unsigned long unread = 0;
        // Skips the slot and its colon; the second number of the queue pair is the peer socket's
        // receive queue, the bytes it has not read. The state is parsed but not compared.
        if (std::sscanf(line.c_str(), " %*[^:]: %31s %31s %x %lx:%lx", localEnd, remoteEnd, &state,
                        &sending, &unread) == 5 &&
            localEnd == peerLocal && remoteEnd == peerRemote) {
            return static_cast<size_t>(unread);
        }
    }
    return std::nullopt;
}

}  // namespace vt::test
