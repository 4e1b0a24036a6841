#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vt::test {

// HTTP over a plain loopback socket, for requests an HTTP client library would not send.

// A connected socket to 127.0.0.1:`port`, or -1.
int connectLoopback(int port);
// The same from the loopback address `from` (any of 127.0.0.0/8): the server sees another client.
int connectLoopback(int port, const std::string& from);
// Writes all of `bytes`; false when the peer closed or failed first.
bool sendAll(int socket, const std::string& bytes);
// A connection that sends `bytes` and then holds the socket open; -1 when it cannot connect.
int holdConnection(int port, const std::string& bytes);
// The same from the loopback address `from`.
int holdConnection(int port, const std::string& from, const std::string& bytes);
// The head (status line and headers) of the answer to `request`, sent in one piece. The server
// may refuse a body unread and close; the answer still arrives before the connection ends.
// Empty when no answer came within 10 s.
std::string answerHeadFor(int port, const std::string& request);
// The whole answer to `request` (sent in one piece) up to the server's close or 10 s of silence.
std::string answerTo(int port, const std::string& request);
// The same from the loopback address `from`.
std::string answerTo(int port, const std::string& from, const std::string& request);
// One answer read from the open connection `socket`: its head and as much body as its
// Content-Length says, or what came before the server closed or 10 s passed without a byte.
std::string answerOn(int socket);
// The status line of the answer to a JSON POST to `path` whose headers declare a body of
// `bodySize` bytes, of which only the first 64 KiB are sent: a client that sends a body the
// server refuses unread sees the answer before it has sent the rest.
std::string statusLineForBody(int port, const std::string& path, size_t bodySize);
// What came of a request pushed at the server as fast as it takes it.
struct Push {
    // The server ended the connection before all of it was sent (not: all went, or the server
    // neither read nor closed for 10 s).
    bool cutShort = false;
    // What the server sent before it ended the connection (read only when it was cut short).
    std::string answer;
};
// Sends `head` and then `fill` over and over, up to `fillBytes` bytes.
Push push(int port, const std::string& head, const std::string& fill, size_t fillBytes);
// Whether the peer has neither closed `socket` nor sent anything on it yet.
bool isOpen(int socket);
// How many of the bytes sent on the loopback connection `socket` the peer has not read yet,
// from the kernel's table of TCP sockets; nothing when the peer's end is not in it.
std::optional<size_t> unreadByPeer(int socket);
// The first line of an answer.
std::string statusLineOf(const std::string& answer);

}  // namespace vt::test
