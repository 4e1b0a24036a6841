#include "network/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace vt {
namespace {

constexpr char PING_TEXT[] = "_QZR";
constexpr char PONG[] = "_QZRPONG";
constexpr size_t PONG_SIZE = sizeof(PONG) - 1;

}  // namespace

DiscoveryResponder::~DiscoveryResponder() {
    stop();
}

bool DiscoveryResponder::isPing(const unsigned char* data, size_t size) {
    // The ping text is made of the bytes at even offsets; its first four characters count.
    constexpr size_t CHARACTERS = sizeof(PING_TEXT) - 1;
    if (size < 2 * CHARACTERS - 1)
        return false;
    for (size_t i = 0; i < CHARACTERS; ++i) {
        if (data[2 * i] != static_cast<unsigned char>(PING_TEXT[i]))
            return false;
    }
    return true;
}

void DiscoveryResponder::restart(uint16_t port) {
    stop();
    udpRunning = true;
    responder = std::thread([this, port] { serve(port); });
}

void DiscoveryResponder::stop() {
    if (!responder.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        udpRunning = false;
        // A shut-down socket ends the waiting receive at once (it returns an empty datagram),
        // and every later one.
        if (socketHandle >= 0)
            ::shutdown(socketHandle, SHUT_RDWR);
    }
    wake.notify_all();
    responder.join();
    std::cout << "joined udp worker" << std::endl;
}

bool DiscoveryResponder::pause(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> guard(wakeLock);
    return !wake.wait_for(guard, period, [this] { return !udpRunning; });
}

void DiscoveryResponder::serve(uint16_t port) {
    // Plain sockets rather than asio: the responder needs one blocking receive, and asio's
    // scheduler fences keep the thread-sanitizer build from compiling.
    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (handle < 0 || ::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        const int reason = errno;
        std::cout << "ERROR: UDP discovery cannot listen on port " << port << ": "
                  << std::strerror(reason) << std::endl;
        if (handle >= 0)
            ::close(handle);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        if (!udpRunning) {
            ::close(handle);
            return;
        }
        socketHandle = handle;
    }
    bound = true;

    std::array<unsigned char, RECEIVE_SIZE> datagram{};
    while (udpRunning) {
        sockaddr_in sender{};
        socklen_t senderSize = sizeof(sender);
        const ssize_t size = ::recvfrom(handle, datagram.data(), datagram.size(), 0,
                                        reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (!udpRunning)
            break;
        if (size < 0) {
            const int reason = errno;
            if (reason == EINTR)
                continue;
            std::cout << "ERROR: UDP discovery on port " << port << ": " << std::strerror(reason)
                      << std::endl;
            break;
        }
        if (!isPing(datagram.data(), static_cast<size_t>(size)))
            continue;
        // A failed answer is not retried: the client pings again.
        ::sendto(handle, PONG, PONG_SIZE, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sender),
                 senderSize);
        if (!pause(ANSWER_PAUSE))
            break;
    }

    bound = false;
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        socketHandle = -1;
    }
    ::close(handle);
}

}  // namespace vt
