#include "network/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "support/ConsoleCapture.h"
#include "support/PortClaim.h"
#include "support/ServiceProcess.h"
#include "support/UdpClient.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::UdpClient;

bool isPing(const std::string& bytes) {
    return DiscoveryResponder::isPing(reinterpret_cast<const unsigned char*>(bytes.data()),
                                      bytes.size());
}

TEST(DiscoveryPing, OnlyTheBytesAtEvenOffsetsSpellIt) {
    struct Case {
        std::string bytes;
        bool ping;
    };
    const Case cases[] = {
        {UdpClient::widePing(), true},
        {std::string("_\0Q\0Z\0R", 7), true},      // the shortest: offsets 0 to 6
        {std::string("_xQxZxRx and more"), true},  // odd bytes and the rest do not count
        {"_QZRPING", false},                       // one byte per character
        {std::string("_\0Q\0", 4), false},         // two characters only
        {"", false},
        {std::string("_\0Q\0Z\0r\0", 8), false},  // case matters
        {std::string("\0_\0Q\0Z\0R", 8), false},  // high byte first
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPing(c.bytes), c.ping) << testing::PrintToString(c.bytes);
}

class DiscoveryResponderTest : public ::testing::Test {
protected:
    void start() {
        responder.restart(static_cast<uint16_t>(port));
        ASSERT_TRUE(test::waitUntil([&] { return responder.listening(); }, test::PATIENT_WAIT_MS));
    }

    test::ConsoleCapture console;
    test::PortClaim claim;
    int port = claim.port();
    DiscoveryResponder responder;
};

TEST_F(DiscoveryResponderTest, AnswersAWidePingWithThePlainPongAndNothingElse) {
    start();
    UdpClient client(port);
    client.send(UdpClient::widePing());
    auto answer = client.receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "_QZRPONG");

    // Not pings: no answer to any of them, and no pause either (the ping after them is
    // answered as soon as the pause of the first answer is over).
    for (const std::string& other : {std::string("_QZRPING"), std::string("_\0Q\0", 4),
                                     std::string(), std::string(300, '_')}) {
        client.send(other);
    }
    client.send(UdpClient::widePing());
    answer = client.receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "_QZRPONG");
    EXPECT_FALSE(client.receive(700ms)) << "a datagram that is not a ping was answered";
}

TEST_F(DiscoveryResponderTest, AnswersAtMostTwiceASecond) {
    start();
    UdpClient client(port);
    const auto firstPing = std::chrono::steady_clock::now();
    client.send(UdpClient::widePing());
    ASSERT_TRUE(client.receive(5s));
    const auto firstAnswer = std::chrono::steady_clock::now();
    // The second ping follows 100 ms after the first; its answer waits for the pause.
    std::this_thread::sleep_until(firstPing + 100ms);
    client.send(UdpClient::widePing());
    ASSERT_TRUE(client.receive(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - firstAnswer, 400ms)
        << "the second answer did not wait for the pause";
}

TEST_F(DiscoveryResponderTest, RandomDatagramsNeverStopIt) {
    start();
    UdpClient client(port);
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> size(0, 1500);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; ++i) {
        std::string datagram(static_cast<size_t>(size(random)), '\0');
        for (auto& c : datagram)
            c = static_cast<char>(byte(random));
        if (!datagram.empty() && datagram[0] == '_')
            datagram[0] = 'x';  // never a ping by chance
        client.send(datagram);
    }
    // A full receive buffer drops datagrams, a ping among them: ping until one is answered.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            client.send(UdpClient::widePing());
            return client.receive(200ms) == std::optional<std::string>("_QZRPONG");
        },
        test::PATIENT_WAIT_MS));
    EXPECT_TRUE(responder.listening());
}

TEST_F(DiscoveryResponderTest, StopWakesTheWaitingReceiveAndThePause) {
    start();
    responder.stop();
    EXPECT_FALSE(responder.listening());
    EXPECT_EQ(console.count("joined udp worker\n"), 1u);

    // Stopped during the pause after an answer.
    start();
    UdpClient client(port);
    client.send(UdpClient::widePing());
    ASSERT_TRUE(client.receive(5s));
    const auto before = std::chrono::steady_clock::now();
    responder.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, DiscoveryResponder::ANSWER_PAUSE);
    EXPECT_EQ(console.count("joined udp worker\n"), 2u);
    responder.stop();  // nothing left to stop
    EXPECT_EQ(console.count("joined udp worker\n"), 2u);
}

TEST_F(DiscoveryResponderTest, APortInUseEndsOnlyTheResponder) {
    const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    responder.restart(static_cast<uint16_t>(port));
    EXPECT_TRUE(
        console.waitFor("ERROR: UDP discovery cannot listen on port " + std::to_string(port)));
    EXPECT_FALSE(responder.listening());
    ::close(taken);

    // A restart on the freed port serves again.
    start();
    UdpClient client(port);
    client.send(UdpClient::widePing());
    EXPECT_TRUE(client.receive(5s));
}

}  // namespace
}  // namespace vt
