#include "network/DiscoveryResponder.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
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
    using boost::asio::ip::udp;
    boost::asio::io_context context;
    udp::socket socket(context);
    boost::system::error_code error;
    socket.open(udp::v4(), error);
    if (!error)
        socket.bind(udp::endpoint(udp::v4(), port), error);
    if (error) {
        std::cout << "ERROR: UDP discovery cannot listen on port " << port << ": "
                  << error.message() << std::endl;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        if (!udpRunning)
            return;
        socketHandle = socket.native_handle();
    }
    bound = true;

    std::array<unsigned char, RECEIVE_SIZE> datagram{};
    while (udpRunning) {
        udp::endpoint sender;
        size_t size = socket.receive_from(boost::asio::buffer(datagram), sender, 0, error);
        if (!udpRunning)
            break;
        if (error == boost::asio::error::interrupted)
            continue;
        if (error) {
            std::cout << "ERROR: UDP discovery on port " << port << ": " << error.message()
                      << std::endl;
            break;
        }
        if (!isPing(datagram.data(), size))
            continue;
        boost::system::error_code ignored;
        socket.send_to(boost::asio::buffer(PONG, PONG_SIZE), sender, 0, ignored);
        if (!pause(ANSWER_PAUSE))
            break;
    }

    bound = false;
    std::lock_guard<std::mutex> guard(wakeLock);
    socketHandle = -1;
}

}  // namespace vt
