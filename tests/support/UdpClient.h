#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vt::test {

// A UDP socket on 127.0.0.1 that sends datagrams to one local port and takes the answers.
class UdpClient {
public:
    explicit UdpClient(int port);
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void send(const std::string& bytes) const;
    // The next datagram that arrives within `bound`.
    std::optional<std::string> receive(std::chrono::milliseconds bound) const;

    // "_QZRPING" written with two bytes per character, low byte first.
    static std::string widePing();

private:
    int socketHandle = -1;
    int port;
};

}  // namespace vt::test
