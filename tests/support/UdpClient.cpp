#include "support/UdpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vt::test {

UdpClient::UdpClient(int port) : port(port) {
    socketHandle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // sin_port stays 0, so bind takes a free local port, to which the answers come back.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Short-circuit evaluation makes a failed socket() throw before bind is tried.
    if (socketHandle < 0 ||
        ::bind(socketHandle, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        throw std::runtime_error("cannot open a UDP client socket");
    }
}

UdpClient::~UdpClient() {
    ::close(socketHandle);
}

void UdpClient::send(const std::string& bytes) const {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (::sendto(socketHandle, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target),
                 sizeof(target)) < 0) {
        throw std::runtime_error("UDP send failed");
    }
}

std::optional<std::string> UdpClient::receive(std::chrono::milliseconds bound) const {
    pollfd waiting{socketHandle, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error; both yield nullopt.
    if (::poll(&waiting, 1, static_cast<int>(bound.count())) != 1)
        return std::nullopt;
    char buffer[2048];
    // A datagram longer than 2048 bytes is cut to that size.
    ssize_t size = ::recv(socketHandle, buffer, sizeof(buffer), 0);
    if (size < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(size));
}

std::string UdpClient::widePing() {
    std::string wide;
    // Each character is followed by a zero byte: "_Q" becomes '_', 0, 'Q', 0, and the whole ping
    // is 16 bytes.
    for (char c : std::string("_QZRPING")) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

}  // namespace vt::test
