// The HTTP server's own bounds, on a loopback port: a head that arrives too slowly is cut at its
// deadline while a slow body is not; a body or answer that moves slower than the pace is cut once
// its grace is used up, while the handler's own time counts for nothing; and the worker pool takes
// no more connections than its workers and its queue hold.

#include "service/HttpServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "service/HttpWorkerPool.h"
#include "support/RawHttp.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto HEAD_DEADLINE = 500ms;
constexpr auto TRANSFER_GRACE = 1500ms;
constexpr size_t SLOWEST_BYTES_PER_SECOND = 1000 * 1000;
constexpr size_t BIG_ANSWER_BYTES = 16 * 1024 * 1024;

// An HttpServer with a short head deadline and grace and a read timeout far above them, echoing
// POST bodies, answering a big body, and answering after a wait longer than the grace.
class HeadDeadline : public ::testing::Test {
protected:
    void SetUp() override {
        server.set_read_timeout(5, 0);
        server.setHeadHandler([this](const httplib::Request&, httplib::Response&) {
            ++heads;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Post("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            ++echoes;
            response.set_content(request.body, "text/plain");
        });
        server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(BIG_ANSWER_BYTES, 'x'), "text/plain");
        });
        server.Get("/late", [](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(TRANSFER_GRACE + 1s);
            response.set_content(std::string(64 * 1024, 'y'), "text/plain");
        });
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        listener = std::thread([this] { server.listen_after_bind(); });
        server.wait_until_ready();
    }

    void TearDown() override {
        server.stop();
        listener.join();
    }

    HttpServer server{{HEAD_DEADLINE, TRANSFER_GRACE, SLOWEST_BYTES_PER_SECOND}};
    std::atomic<int> heads{0};
    std::atomic<int> echoes{0};
    int port = 0;
    std::thread listener;
};

TEST_F(HeadDeadline, ADribbledHeadIsCutAtItsDeadline) {
    const std::string head = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    const int socket = test::connectLoopback(port);
    ASSERT_GE(socket, 0);
    const auto start = Clock::now();
    // A byte every 50 ms never lets the 5 s read timeout run out; only the deadline ends it.
    bool open = true;
    for (size_t at = 0; open && Clock::now() - start < 20s; ++at) {
        open = test::sendAll(socket, std::string(1, at < head.size() ? head[at] : 'x')) &&
               test::isOpen(socket);
        std::this_thread::sleep_for(50ms);
    }
    const auto took = Clock::now() - start;
    ::close(socket);
    EXPECT_FALSE(open);
    EXPECT_GE(took, HEAD_DEADLINE);
    EXPECT_EQ(heads, 0);
}

TEST_F(HeadDeadline, ABodyArrivingSlowlyAfterItsHeadIsServed) {
    const std::string body = "0123456789";
    const int socket = test::holdConnection(
        port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
    ASSERT_GE(socket, 0);
    // Twice the head deadline in all.
    for (char byte : body) {
        std::this_thread::sleep_for(HEAD_DEADLINE / 5);
        ASSERT_TRUE(test::sendAll(socket, std::string(1, byte)));
    }
    std::string answer;
    char buffer[1024];
    ssize_t got = 0;
    while ((got = ::recv(socket, buffer, sizeof(buffer), 0)) > 0)
        answer.append(buffer, size_t(got));
    ::close(socket);
    EXPECT_EQ(test::statusLineOf(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.substr(answer.size() - body.size()), body);
    EXPECT_EQ(heads, 1);
}

TEST_F(HeadDeadline, ABodyTrickledBelowThePaceIsCutOnceItsGraceIsUsedUp) {
    const int socket = test::holdConnection(
        port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n");
    ASSERT_GE(socket, 0);
    const auto start = Clock::now();
    bool open = true;
    while (open && Clock::now() - start < 20s) {
        std::this_thread::sleep_for(100ms);
        open = test::sendAll(socket, "b") && test::isOpen(socket);
    }
    const auto took = Clock::now() - start;
    ::close(socket);
    EXPECT_FALSE(open);
    EXPECT_GE(took, TRANSFER_GRACE);
    EXPECT_LT(took, TRANSFER_GRACE + 5s);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(echoes, 0);
}

TEST_F(HeadDeadline, AnAnswerReadBelowThePaceIsCutOnceItsGraceIsUsedUp) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    // A small window, so the answer waits on the reader instead of filling the kernel's buffers.
    const int window = 4096;
    ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window)), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(test::sendAll(socket, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // 20 KiB a second for 10 s, far below the pace; then as fast as it comes. The server has
    // given up by then: what it had already sent still arrives, then the end, short of the whole.
    const auto start = Clock::now();
    size_t received = 0;
    char buffer[64 * 1024];
    ssize_t got = 1;
    while (got > 0 && Clock::now() - start < 10s) {
        got = ::recv(socket, buffer, 1024, 0);
        if (got > 0)
            received += size_t(got);
        std::this_thread::sleep_for(50ms);
    }
    const timeval silence{10, 0};
    ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof(silence)), 0);
    while (got > 0) {
        got = ::recv(socket, buffer, sizeof(buffer), 0);
        if (got > 0)
            received += size_t(got);
    }
    ::close(socket);
    EXPECT_EQ(got, 0) << "neither ended nor whole after 10 s of silence";
    EXPECT_LT(received, BIG_ANSWER_BYTES);
}

TEST_F(HeadDeadline, TheHandlersOwnTimeCountsForNothing) {
    const std::string answer =
        test::answerTo(port, "GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test::statusLineOf(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.substr(answer.size() - 64 * 1024), std::string(64 * 1024, 'y'));
}

// Jobs beyond the workers and the queue are refused, whether or not the workers have started.
TEST(HttpWorkerPool, RefusesJobsBeyondItsWorkersAndQueue) {
    HttpWorkerPool pool(2, 3);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    int accepted = 0;
    for (int i = 0; i < 10; ++i) {
        accepted += pool.enqueue([&] {
            released.wait();
            ++ran;
        });
    }
    EXPECT_EQ(accepted, 5);
    release.set_value();
    pool.shutdown();
    EXPECT_EQ(ran, 5);
    EXPECT_FALSE(pool.enqueue([] {}));
}

}  // namespace
}  // namespace vt
