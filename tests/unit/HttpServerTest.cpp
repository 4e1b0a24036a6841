// The HTTP server's own bounds, on a loopback port: a head that arrives too slowly is cut at its
// deadline while a slow body is not, and the worker pool takes no more connections than its
// workers and its queue hold.

#include "service/HttpServer.h"

#include <gtest/gtest.h>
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

// An HttpServer with a short head deadline and a read timeout far above it, echoing POST bodies.
class HeadDeadline : public ::testing::Test {
protected:
    void SetUp() override {
        server.set_read_timeout(5, 0);
        server.setHeadHandler([this](const httplib::Request&, httplib::Response&) {
            ++heads;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.body, "text/plain");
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

    HttpServer server{HEAD_DEADLINE};
    std::atomic<int> heads{0};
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
