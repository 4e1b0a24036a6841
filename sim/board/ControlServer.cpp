/*
 * Serves the control channel from a poll loop the caller drives: addPollEntries lists the
 * listening socket first and each client after it, the caller polls, and serve takes the results
 * back in that same order. Clients are non-blocking, and each keeps its own unfinished input line
 * and its unsent answer text, so a slow reader does not stall the others. Each complete line goes
 * to the handler, and its answer is queued and then sent as far as the socket accepts.
 */
#include "board/ControlServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vt::boardsim {
namespace {

// A client that sends a line longer than this without a line end is cut off.
constexpr size_t MAX_LINE = 64 * 1024;

}  // namespace

ControlServer::ControlServer(std::string socketPath, Handler lineHandler)
    : path(std::move(socketPath)), handler(std::move(lineHandler)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL that the memcpy below copies, so a path exactly
    // as long as sun_path is refused.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("control socket path too long (at most " +
                                 std::to_string(sizeof address.sun_path - 1) + " bytes): " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    ::unlink(path.c_str());
    // Removing a leftover socket file first lets bind succeed after an unclean exit, because bind
    // fails on a path that already exists.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        // errno is read before close, which may change it.
        std::string reason = std::strerror(errno);
        ::close(listener);
        throw std::runtime_error("cannot listen at " + path + ": " + reason);
    }
}

ControlServer::~ControlServer() {
    for (auto& client : clients)
        ::close(client.fd);
    ::close(listener);
    ::unlink(path.c_str());
}

void ControlServer::addPollEntries(std::vector<pollfd>& entries) const {
    entries.push_back({listener, POLLIN, 0});
    for (const auto& client : clients) {
        short events = POLLIN;
        if (!client.output.empty())
            events |= POLLOUT;
        entries.push_back({client.fd, events, 0});
    }
}

void ControlServer::serve(const pollfd* entries, size_t count) {
    // Entries come back in the order addPollEntries gave them: the listener, then the clients.
    std::vector<int> closing;
    // The i - 1 bound stops a longer entry list from indexing past the clients.
    for (size_t i = 1; i < count && i - 1 < clients.size(); ++i) {
        Client& client = clients[i - 1];
        bool keep = true;
        if (entries[i].revents & (POLLIN | POLLHUP | POLLERR))
            keep = readFrom(client);
        if (keep && (entries[i].revents & POLLOUT))
            keep = writeTo(client);
        if (!keep)
            closing.push_back(client.fd);
    }
    // Clients are closed only after the loop, and found by descriptor, because erasing inside the
    // loop would shift the clients still to be matched to entries by index.
    for (int fd : closing) {
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (it->fd == fd) {
                ::close(fd);
                clients.erase(it);
                break;
            }
        }
    }
    // Accepting last appends new clients behind the existing ones, so this poll's entries still
    // pair with the right clients; new clients are watched from the next addPollEntries.
    if (count > 0 && (entries[0].revents & POLLIN))
        accept();
}

void ControlServer::accept() {
    for (;;) {
        // accept4 is called until it fails, which on the non-blocking listener takes every queued
        // connection at once; any failure ends the round.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        clients.push_back(Client{fd, {}, {}});
    }
}

bool ControlServer::readFrom(Client& client) {
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(client.fd, buffer, sizeof buffer);
        // read returns 0 once the peer has closed, which is also how a POLLHUP ends the client.
        if (count == 0)
            return false;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        client.input.append(buffer, static_cast<size_t>(count));
    }
    size_t end;
    // One read may bring several lines; each is handled in order, with a trailing CR removed so
    // CRLF clients get the same result.
    while ((end = client.input.find('\n')) != std::string::npos) {
        std::string line = client.input.substr(0, end);
        client.input.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        client.output += handler(line);
    }
    // Only the unfinished remainder is measured here, because complete lines have already been
    // taken out.
    if (client.input.size() > MAX_LINE)
        return false;
    return writeTo(client);
}

bool ControlServer::writeTo(Client& client) {
    while (!client.output.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        ssize_t count = ::send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            // A full socket keeps the client with the rest of its output queued, and
            // addPollEntries then asks for POLLOUT until that output drains.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        client.output.erase(0, static_cast<size_t>(count));
    }
    return true;
}

}  // namespace vt::boardsim
