// How the HTTP server shares its connections among clients, on a loopback port with clients at
// several loopback addresses: an address holds no more than its share, a full server ends the
// connection held longest of those waiting on their clients for a new one, and a kept-alive
// connection's heads share one deadline over its whole life.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/HttpServer.h"
#include "service/HttpWorkerPool.h"
#include "support/RawHttp.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string PARTIAL_HEAD = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
const std::string REQUEST = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// An HttpServer of `capacity` on a loopback port that answers GET /hello, its heads allowed
// `headDeadline`, its connections `keepAliveSeconds` of silence.
class SharedServer {
public:
    SharedServer(HttpServer::Capacity capacity, Clock::duration headDeadline,
                 time_t keepAliveSeconds)
        : server({std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline), 10s, 1}) {
        server.set_read_timeout(30, 0);
        server.set_keep_alive_timeout(keepAliveSeconds);
        server.setCapacity(capacity);
        server.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello", "text/plain");
        });
        server.Get("/held", [this](const httplib::Request&, httplib::Response& response) {
            ++heldRequests;
            released.wait();
            response.set_content("held", "text/plain");
        });
        port = server.bind_to_any_port("127.0.0.1");
        listener = std::thread([this] { server.listen_after_bind(); });
        server.wait_until_ready();
    }
    ~SharedServer() {
        releaseHeld();
        server.stop();
        listener.join();
    }

    // Lets the requests for /held be answered.
    void releaseHeld() {
        if (!isReleased.exchange(true))
            release.set_value();
    }

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> isReleased{false};
    // The requests for /held being handled: their heads are in and their handler runs.
    std::atomic<int> heldRequests{0};
    HttpServer server;
    int port = 0;
    std::thread listener;
};

// What the server sends on `socket` before it closes it (sends its end); nothing when it has not
// closed it within `bound`.
std::optional<std::string> answerBeforeClose(int socket, std::chrono::seconds bound) {
    const timeval timeout{static_cast<time_t>(bound.count()), 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string answer;
    char buffer[1024];
    ssize_t got = 0;
    while ((got = ::recv(socket, buffer, sizeof(buffer), 0)) > 0)
        answer.append(buffer, size_t(got));
    if (got < 0)
        return std::nullopt;
    return answer;
}

// Connections from `from`, each sending the start of a head and holding it.
std::vector<int> holdHeads(int port, const std::string& from, int count) {
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int socket = test::connectLoopback(port, from);
        if (socket >= 0 && test::sendAll(socket, PARTIAL_HEAD))
            sockets.push_back(socket);
    }
    return sockets;
}

void closeAll(const std::vector<int>& sockets) {
    for (int socket : sockets)
        ::close(socket);
}

TEST(HttpClientShare, AnAddressHoldsNoMoreThanItsShareWhileAnotherIsServed) {
    SharedServer shared({8, 4, 3}, 10s, 5);
    const std::vector<int> held = holdHeads(shared.port, "127.0.0.3", 3);
    ASSERT_EQ(held.size(), 3u);
    // The server accepts in the order of connecting: this one comes after the three.
    const int beyond = test::connectLoopback(shared.port, "127.0.0.3");
    ASSERT_GE(beyond, 0);
    // It is told why, and when to try again.
    const std::optional<std::string> refused = answerBeforeClose(beyond, 5s);
    ASSERT_TRUE(refused) << "a fourth connection from the same address";
    EXPECT_EQ(test::statusLineOf(*refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused->find("\r\nRetry-After: 1\r\n"), std::string::npos) << *refused;
    for (int socket : held)
        EXPECT_TRUE(test::isOpen(socket));
    EXPECT_EQ(test::statusLineOf(test::answerTo(shared.port, "127.0.0.4", REQUEST)),
              "HTTP/1.1 200 OK");
    ::close(beyond);
    closeAll(held);
    // Closed connections leave their address's share free again.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return test::statusLineOf(test::answerTo(shared.port, "127.0.0.3", REQUEST)) ==
                   "HTTP/1.1 200 OK";
        },
        test::PATIENT_WAIT_MS));
}

TEST(HttpClientShare, AFullServerEndsTheConnectionHeldLongestForANewOne) {
    // Two workers, no queue: two slow heads fill the server.
    SharedServer shared({2, 0, 8}, 20s, 5);
    const std::vector<int> first = holdHeads(shared.port, "127.0.0.3", 1);
    ASSERT_EQ(first.size(), 1u);
    const std::vector<int> second = holdHeads(shared.port, "127.0.0.5", 1);
    ASSERT_EQ(second.size(), 1u);
    // Only a connection a worker has started on waits on its client for a head; one not yet
    // started would be passed over, however long it has been held. A worker marks it before it
    // reads, so both are waiting once the server has read both partial heads.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return test::unreadByPeer(first[0]) == size_t{0} &&
                   test::unreadByPeer(second[0]) == size_t{0};
        },
        test::PATIENT_WAIT_MS));
    // Asked again should a try come before the ended connection's worker is free; far within
    // the heads' deadline.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return test::statusLineOf(test::answerTo(shared.port, "127.0.0.4", REQUEST)) ==
                   "HTTP/1.1 200 OK";
        },
        test::PATIENT_WAIT_MS));
    EXPECT_EQ(answerBeforeClose(first[0], 5s), "") << "the connection held longest";
    EXPECT_TRUE(test::isOpen(second[0])) << "a connection held for a shorter time";
    closeAll(first);
    closeAll(second);
}

// When every worker is handling a request (none of them may be ended) and the queue is full,
// the queued connection held longest is taken out of the queue and closed: its place goes to the
// new connection, which is served once a worker is free.
TEST(HttpClientShare, AFullServerTakesTheQueuedConnectionHeldLongestOutOfTheQueue) {
    SharedServer shared({1, 1, 8}, 20s, 5);
    const int handled =
        test::holdConnection(shared.port, "127.0.0.3",
                             "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_GE(handled, 0);
    // Handled, not only read: a head read but not yet handled still waits on its client, and a
    // full server may end it (on a slow machine the worker can be between the two).
    ASSERT_TRUE(test::waitUntil([&] { return shared.heldRequests == 1; }, test::PATIENT_WAIT_MS));
    // The server accepts in the order of connecting: the queued one comes before the new one.
    const std::vector<int> queued = holdHeads(shared.port, "127.0.0.5", 1);
    ASSERT_EQ(queued.size(), 1u);
    const int fresh = test::holdConnection(shared.port, "127.0.0.4", REQUEST);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(answerBeforeClose(queued[0], 5s), "") << "the queued connection";
    shared.releaseHeld();
    EXPECT_EQ(test::statusLineOf(test::answerOn(fresh)), "HTTP/1.1 200 OK");
    EXPECT_EQ(test::statusLineOf(test::answerOn(handled)), "HTTP/1.1 200 OK");
    ::close(fresh);
    ::close(handled);
    closeAll(queued);
}

// A connection that sends each head slowly, one after the other, is answered until its silences
// and heads have taken the deadline in all; the last answer says the connection closes.
TEST(HttpClientShare, AKeptAliveConnectionsHeadsShareOneDeadline) {
    // Each request waits 100 ms, then sends its head in two halves 100 ms apart: about 200 ms of
    // the connection's 3 s each. An answer is the last once less than the 1-s keep-alive silence
    // is left, so a client may run 800 ms late before its last head is cut unannounced.
    constexpr auto HEAD_DEADLINE = 3s;
    SharedServer shared({8, 4, 8}, HEAD_DEADLINE, 1);
    const std::string head = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const size_t half = head.size() / 2;
    const int socket = test::connectLoopback(shared.port, "127.0.0.3");
    ASSERT_GE(socket, 0);
    const timeval timeout{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const auto start = Clock::now();
    int answers = 0;
    std::string last;
    bool open = true;
    while (open && answers < 40) {
        std::this_thread::sleep_for(100ms);
        open = test::sendAll(socket, head.substr(0, half));
        std::this_thread::sleep_for(100ms);
        open = open && test::sendAll(socket, head.substr(half));
        std::string answer;
        char buffer[1024];
        ssize_t got = 0;
        while (answer.find("hello") == std::string::npos &&
               (got = ::recv(socket, buffer, sizeof(buffer), 0)) > 0)
            answer.append(buffer, size_t(got));
        if (test::statusLineOf(answer) == "HTTP/1.1 200 OK") {
            ++answers;
            last = answer;
        }
        open = open && got > 0;
    }
    const auto took = Clock::now() - start;
    ::close(socket);
    EXPECT_GE(answers, 2);
    EXPECT_LT(answers, 40) << "the connection's heads never ran out of time";
    EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
    EXPECT_LT(took, HEAD_DEADLINE + 3s);
}

TEST(HttpWorkerPool, WaitsForRoomUntilAWorkerIsDone) {
    HttpWorkerPool pool(1, 0);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(pool.enqueue([&] { released.wait(); }));
    EXPECT_FALSE(pool.enqueue([] {}));
    EXPECT_FALSE(pool.waitForRoom(50ms));
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release.set_value();
    });
    EXPECT_TRUE(pool.waitForRoom(10s));
    EXPECT_TRUE(pool.enqueue([] {}));
    releaser.join();
    pool.shutdown();
    EXPECT_FALSE(pool.waitForRoom(10s));
}

}  // namespace
}  // namespace vt
