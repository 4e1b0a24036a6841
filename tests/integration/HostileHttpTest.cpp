// Requests built to hurt the HTTP server: connections that dribble their headers, slow heads
// sent one after the other on kept-alive connections, more connections from one address than its
// share, heads far beyond every sane size, refused bodies on every JSON route, broken
// percent-encoding, and paths that try to climb out of the static folder. Meanwhile a normal
// client at another address keeps asking for the status and gets its answers in time, the
// service stays up, and its memory stays bounded.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/Api.h"
#include "service/RequestLimits.h"
#include "support/AnswerTimes.h"
#include "support/BodyTrickle.h"
#include "support/ProcessFigures.h"
#include "support/RawHttp.h"
#include "support/Sandbox.h"
#include "support/ServiceApi.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A status answer slower than this counts as a miss (sanitizer builds are several times slower
// than the device's own build; a server held up by the hostile clients takes seconds).
constexpr auto ANSWER_BOUND = 2s;
// How long the watch waits for a status answer: the bound, where answer times count; elsewhere
// the watch checks only that the status is still answered.
constexpr auto WAIT_FOR_ANSWER = test::ANSWER_TIMES_COUNT ? ANSWER_BOUND : 20s;
// What the service's resident memory may grow by while it is under attack.
constexpr long RSS_GROWTH_LIMIT_KIB = 16 * 1024;
constexpr const char* MARKER = "marker-outside-the-static-folder";
// The hostile clients connect from 127.0.0.1 unless a test says otherwise; the normal client is
// another machine of the network.
constexpr const char* WATCH_ADDRESS = "127.0.0.2";

// Status answers as a client notes them: the answers in time (within `bound` where answer times
// count), the requests without one, and the slowest.
class AnswerTally {
public:
    explicit AnswerTally(Clock::duration bound) : bound(bound) {}

    void note(const httplib::Result& answer, Clock::duration took) {
        if (answer && answer->status == 200 && (took < bound || !test::ANSWER_TIMES_COUNT))
            ++answers;
        else
            ++misses;
        slowestAnswer = std::max<Clock::duration>(slowestAnswer, took);
    }

    size_t answered() const { return answers; }
    size_t missed() const { return misses; }
    long long slowestMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(slowestAnswer.load()).count();
    }

private:
    const Clock::duration bound;
    std::atomic<size_t> answers{0};
    std::atomic<size_t> misses{0};
    std::atomic<Clock::duration> slowestAnswer{Clock::duration::zero()};
};

// A client that asks for the status every 100 ms on its own thread and notes the slowest answer,
// the requests without an answer in time, and the service's peak resident memory.
class StatusWatch {
public:
    StatusWatch(int port, pid_t service) : port(port), service(service) {
        peakKiB = test::residentKiB(service);
        thread = std::thread([this] { watch(); });
    }
    ~StatusWatch() { stop(); }

    void stop() {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    const AnswerTally& answers() const { return tally; }
    long peakResidentKiB() const { return peakKiB; }

private:
    // At least one round, however short the test: a test over before the thread first ran
    // would otherwise have asked nothing and shown nothing.
    void watch() {
        do {
            httplib::Client client("127.0.0.1", port);
            client.set_interface(WATCH_ADDRESS);
            client.set_connection_timeout(WAIT_FOR_ANSWER);
            client.set_read_timeout(WAIT_FOR_ANSWER);
            const auto start = Clock::now();
            const auto answer = client.Get("/api/status");
            tally.note(answer, Clock::now() - start);
            peakKiB = std::max(peakKiB.load(), test::residentKiB(service));
            std::this_thread::sleep_for(100ms);
        } while (!stopping);
    }

    const int port;
    const pid_t service;
    std::atomic<bool> stopping{false};
    AnswerTally tally{ANSWER_BOUND};
    std::atomic<long> peakKiB{0};
    std::thread thread;
};

// The service in a sandbox whose working directory holds a marker file next to the static
// folder, watched by a StatusWatch for the whole test.
class HostileHttp : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        test::writeFile(box.workdir() + "/res/" + MARKER, MARKER);
        test::writeFile(box.workdir() + "/" + MARKER, MARKER);
        ASSERT_TRUE(test::startServingApi(box, "/api/status"));
        startKiB = test::residentKiB(box.service().pid());
        watch = std::make_unique<StatusWatch>(box.httpPort(), box.service().pid());
    }

    void TearDown() override {
        if (!watch)
            return;
        watch->stop();
        EXPECT_TRUE(box.service().running()) << box.service().output();
        EXPECT_GT(watch->answers().answered(), 0u);
        if (test::ANSWER_TIMES_COUNT) {
            EXPECT_EQ(watch->answers().missed(), 0u)
                << "slowest status answer " << watch->answers().slowestMs() << " ms";
        }
        if (test::RESIDENT_MEMORY_IS_THE_PROGRAMS) {
            EXPECT_LT(watch->peakResidentKiB() - startKiB, RSS_GROWTH_LIMIT_KIB)
                << "grew from " << startKiB << " KiB to " << watch->peakResidentKiB() << " KiB";
        }
        box.service().signal(SIGTERM);
        EXPECT_EQ(box.service().waitExit(30000), 0) << box.service().output();
    }

    int port() const { return box.httpPort(); }

    // A GET of `target` exactly as written, answered in full.
    std::string get(const std::string& target) const {
        return test::answerTo(
            port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }

    test::ServiceSandbox box;
    long startKiB = 0;
    std::unique_ptr<StatusWatch> watch;
};

// Fifty connections, opened at once from two addresses (each within its share), that send a
// header byte every 300 ms never reach the read timeout, so each holds a worker until its head
// deadline: none of them is dropped before, and the status is still answered in time.
TEST_F(HostileHttp, DribbledHeadersHoldNoOneElseUp) {
    const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<int> dribblers;
    for (int i = 0; i < 50; ++i) {
        const int socket = test::connectLoopback(port(), i % 2 ? "127.0.0.1" : "127.0.0.3");
        ASSERT_GE(socket, 0);
        dribblers.push_back(socket);
    }
    std::vector<bool> dropped(dribblers.size(), false);
    // Past the server's 2 s read timeout, which a byte every 300 ms never lets run out.
    const auto end = Clock::now() + 5s;
    for (size_t at = 0; Clock::now() < end; ++at, std::this_thread::sleep_for(300ms)) {
        const std::string byte(1, at < head.size() ? head[at] : 'x');
        for (size_t i = 0; i < dribblers.size(); ++i) {
            if (!dropped[i] && !test::sendAll(dribblers[i], byte))
                dropped[i] = true;
        }
    }
    EXPECT_EQ(std::count(dropped.begin(), dropped.end(), true), 0);
    for (int socket : dribblers)
        ::close(socket);
}

// More connections than that, each sending a byte a second, hold no one up either, and each is
// closed once its head is late: a head has a deadline from its first byte, however slowly it
// dribbles.
TEST_F(HostileHttp, DribbledHeadsAreClosedAtTheirDeadline) {
    const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<int> dribblers;
    for (int i = 0; i < 120; ++i) {
        const int socket = test::connectLoopback(port());
        ASSERT_GE(socket, 0);
        dribblers.push_back(socket);
    }
    // The deadline and one read timeout, with room for a loaded machine.
    const auto bound = Clock::now() +
                       std::chrono::seconds(RequestLimits::HEAD_DEADLINE_SECONDS +
                                            RequestLimits::READ_TIMEOUT_SECONDS) +
                       test::LOADED_MACHINE_ROOM;
    size_t open = dribblers.size();
    for (size_t at = 0; open > 0 && Clock::now() < bound; ++at, std::this_thread::sleep_for(1s)) {
        const std::string byte(1, at < head.size() ? head[at] : 'x');
        for (int& socket : dribblers) {
            if (socket >= 0 && !test::sendAll(socket, byte)) {
                ::close(socket);
                socket = -1;
                --open;
            }
        }
    }
    EXPECT_EQ(open, 0u) << "connections still open after the head deadline";
    for (int socket : dribblers) {
        if (socket >= 0)
            ::close(socket);
    }
}

// Connections from 127.0.0.1 that each send valid heads one after the other, a byte every
// 100 ms (a head of 65 bytes in 6.5 s), and read what comes back; a connection the server closes
// is opened again a second later. The bytes follow the clock, not the loop's rounds: a round
// that a loaded machine runs late sends the bytes due meanwhile, so each head stays in time.
class SlowKeptAliveHeads {
public:
    SlowKeptAliveHeads(int port, size_t count) : port(port), slots(count) {}

    // Runs the connections for `duration`.
    void run(Clock::duration duration) {
        const auto end = Clock::now() + duration;
        while (Clock::now() < end) {
            for (Slot& slot : slots)
                step(slot);
            std::this_thread::sleep_for(100ms);
        }
        for (Slot& slot : slots)
            drop(slot);
    }

    size_t opened() const { return openings; }
    size_t answered() const { return answers; }

private:
    struct Slot {
        int socket = -1;
        size_t at = 0;
        Clock::time_point closedAt{};
        Clock::time_point headStart{};
    };

    void step(Slot& slot) {
        if (slot.socket < 0) {
            if (Clock::now() - slot.closedAt < 1s)
                return;
            slot.socket = test::connectLoopback(port, "127.0.0.1");
            slot.at = 0;
            slot.headStart = Clock::now();
            ++openings;
            if (slot.socket < 0) {
                slot.closedAt = Clock::now();
                return;
            }
        }
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(slot.socket, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
            if (std::string(buffer, size_t(got)).find("HTTP/1.1 200 OK") != std::string::npos)
                ++answers;
        }
        const bool closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        const auto now = Clock::now();
        const size_t due = std::min(HEAD.size(), size_t((now - slot.headStart) / BYTE_PERIOD) + 1);
        if (closed || !test::sendAll(slot.socket, HEAD.substr(slot.at, due - slot.at))) {
            drop(slot);
            return;
        }
        slot.at = due;
        if (slot.at == HEAD.size()) {
            slot.at = 0;
            slot.headStart = now;
        }
    }

    void drop(Slot& slot) {
        if (slot.socket >= 0)
            ::close(slot.socket);
        slot.socket = -1;
        slot.closedAt = Clock::now();
    }

    static inline const std::string HEAD =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: aaaaaaaaaaa\r\n\r\n";
    static constexpr auto BYTE_PERIOD = 100ms;
    const int port;
    std::vector<Slot> slots;
    size_t openings = 0;
    size_t answers = 0;
};

// A browser at 127.0.0.4 with six kept-alive connections, asking for the status on each over and
// over; it notes the answers and the slowest.
class Browser {
public:
    explicit Browser(int port) {
        for (int i = 0; i < 6; ++i)
            tabs.emplace_back([this, port] { ask(port); });
    }
    ~Browser() { stop(); }

    void stop() {
        stopping = true;
        for (std::thread& tab : tabs) {
            if (tab.joinable())
                tab.join();
        }
    }

    const AnswerTally& answers() const { return tally; }

private:
    void ask(int port) {
        httplib::Client client("127.0.0.1", port);
        client.set_interface("127.0.0.4");
        client.set_keep_alive(true);
        client.set_connection_timeout(20s);
        client.set_read_timeout(20s);
        while (!stopping) {
            const auto start = Clock::now();
            const auto answer = client.Get("/api/status");
            tally.note(answer, Clock::now() - start);
            std::this_thread::sleep_for(300ms);
        }
    }

    std::atomic<bool> stopping{false};
    AnswerTally tally{3s};
    std::vector<std::thread> tabs;
};

// 300 kept-alive connections from one address, sending their heads slowly again and again, hold
// only that address's share of the server: a browser at another address, with six kept-alive
// connections of its own, has every answer within 3 s, and so has the watch. The slow heads'
// connections are cut once their heads have taken the head deadline in all.
TEST_F(HostileHttp, SlowKeptAliveConnectionsFromOneAddressHoldNoOtherUp) {
    SlowKeptAliveHeads slow(port(), 300);
    Browser browser(port());
    // Three head deadlines: each of the slow connections has had to start again.
    slow.run(std::chrono::seconds(3 * RequestLimits::HEAD_DEADLINE_SECONDS));
    browser.stop();
    // Under ThreadSanitizer on a loaded machine the test's own loop may send them too slowly.
    if (test::ANSWER_TIMES_COUNT) {
        EXPECT_GT(slow.answered(), 0u) << "the slow heads were valid and in time";
    }
    EXPECT_GT(slow.opened(), 300u);
    EXPECT_GE(browser.answers().answered(), 6u);
    EXPECT_EQ(browser.answers().missed(), 0u)
        << "slowest browser answer " << browser.answers().slowestMs() << " ms";
}

// 100 connections from one address, each holding the start of a head: the server keeps its share
// of them and closes the rest at once, while the watch at another address is served.
TEST_F(HostileHttp, OneAddressHoldsNoMoreThanItsShare) {
    const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<int> held;
    for (int i = 0; i < 100; ++i) {
        const int socket = test::connectLoopback(port(), "127.0.0.3");
        ASSERT_GE(socket, 0);
        ASSERT_TRUE(test::sendAll(socket, head));
        held.push_back(socket);
    }
    const auto open = [&] { return size_t(std::count_if(held.begin(), held.end(), test::isOpen)); };
    // Within the head deadline, by when the kept ones are closed too.
    const int waitMs = test::ANSWER_TIMES_COUNT
                           ? RequestLimits::HEAD_DEADLINE_SECONDS * 1000 / 2
                           : int(std::chrono::milliseconds(test::LOADED_MACHINE_ROOM).count());
    EXPECT_TRUE(test::waitUntil([&] { return open() <= RequestLimits::MAX_CONNECTIONS_PER_CLIENT; },
                                waitMs));
    // Under ThreadSanitizer the service may close the last of the rest after the kept ones'
    // deadline has passed too.
    if (test::ANSWER_TIMES_COUNT) {
        EXPECT_EQ(open(), RequestLimits::MAX_CONNECTIONS_PER_CLIENT);
    }
    EXPECT_EQ(test::statusLineOf(test::answerTo(port(), "127.0.0.5",
                                                "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                "Connection: close\r\n\r\n")),
              "HTTP/1.1 200 OK");
    for (int socket : held)
        ::close(socket);
}

// Heads and bodies without end are cut short by the server long before their end, and none
// takes the memory with it: lines and headers are bounded, and a request with neither a length
// nor chunks has no body, whatever follows its head.
TEST_F(HostileHttp, EndlessHeadsAndBodiesAreCutShort) {
    constexpr size_t MiB = 1024 * 1024;
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const struct {
        const char* what;
        std::string head;
        std::string fill;
        size_t bytes;
    } cases[] = {
        {"a header line", "GET /api/status" + host + "X-Long: ", "b", 64 * MiB},
        {"small headers", "GET /api/status" + host, "X-Small: header\r\n", 64 * MiB},
        {"a request target", "GET /api/status?", "a", 64 * MiB},
        {"an unframed POST", "POST /api/diary/message" + host + "\r\n", "x", 128 * MiB},
        {"an unframed POST closing its connection",
         "POST /api/diary/message" + host + "Connection: close\r\n\r\n", "x", 128 * MiB},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        EXPECT_TRUE(test::push(port(), each.head, each.fill, each.bytes).cutShort);
    }
}

// Bodies declared far above the limit are refused unread, several at once, on unknown paths.
TEST_F(HostileHttp, ConcurrentLargeBodiesToUnknownPathsAreRefusedUnread) {
    constexpr size_t size = 32 * 1024 * 1024;
    const std::string head = "POST /no/such/path HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n";
    std::vector<std::thread> senders;
    std::atomic<int> cut{0};
    for (int i = 0; i < 6; ++i) {
        senders.emplace_back([&] {
            const test::Push refused = test::push(port(), head, "x", size);
            if (refused.cutShort &&
                test::statusLineOf(refused.answer) == "HTTP/1.1 413 Payload Too Large")
                ++cut;
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(cut, 6);
}

// A request target beyond the limit is answered 414, a header line of 100 KB 400, a head of
// 10 000 headers is answered without taking the memory with it.
TEST_F(HostileHttp, OversizedHeadsAreAnsweredAndForgotten) {
    const std::string longTarget =
        "/api/status?" + std::string(RequestLimits::MAX_TARGET_BYTES, 'a');
    ASSERT_LT(longTarget.size() + 64, RequestLimits::MAX_LINE_BYTES);
    EXPECT_EQ(test::statusLineOf(test::answerHeadFor(
                  port(), "GET " + longTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")),
              "HTTP/1.1 414 URI Too Long");

    EXPECT_EQ(test::statusLineOf(test::answerHeadFor(
                  port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " +
                              std::string(100 * 1024, 'b') + "\r\n\r\n")),
              "HTTP/1.1 400 Bad Request");

    std::string manyHeaders = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 10000; ++i)
        manyHeaders += "X-Header-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string answer = test::answerHeadFor(port(), manyHeaders + "\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer.substr(0, 200);
    }
}

// Every route that parses a JSON body refuses one of 2 MiB before reading it.
TEST_F(HostileHttp, EveryJsonRouteRefusesATwoMebibyteBody) {
    for (const Api::Route& route : Api::routeTable()) {
        if (route.method != Api::Method::Post || route.wrapper == Api::Wrapper::Multipart)
            continue;
        SCOPED_TRACE(route.path);
        EXPECT_EQ(test::statusLineForBody(port(), route.path, 2 * 1024 * 1024),
                  "HTTP/1.1 413 Payload Too Large");
    }
}

// Broken escapes in paths and queries are answered like any other unknown path or odd value: a
// path that names no route or file is sent home, a number that does not read is the handler's
// 500, a path that decodes to a NUL is refused.
TEST_F(HostileHttp, BrokenPercentEncodingIsAnswered) {
    const struct {
        const char* target;
        const char* status;
    } cases[] = {
        {"/api/status%zz", "302 Found"},
        {"/api/status%", "302 Found"},
        {"/api/status%2", "302 Found"},
        {"/%uzzzz", "302 Found"},
        {"/%u00", "302 Found"},
        {"/%%%%%%%%%%%%%%%%%%%%", "302 Found"},
        {"/%c0%ae%c0%ae/", "302 Found"},
        {"/%e0%80%ae%e0%80%ae/", "302 Found"},
        {"/api/st%61tus", "200 OK"},
        {"/api%2fstatus", "200 OK"},
        {"/index%2ehtml", "200 OK"},
        {"/api/status?%=%&&=&%%=%%", "200 OK"},
        {"/api/messages?%00=%00", "200 OK"},
        {"/api/data?from=1%30&to=2%u0030&interval=%31", "200 OK"},
        {"/api/data?from=%zz&to=%&interval=%00", "500 Internal Server Error"},
        {"/api/data?from=%u0031%u0030&to=%ff%fe&interval=%c0%80", "500 Internal Server Error"},
        {"/api/status%00", "400 Bad Request"},
        {"/%00/index.html", "400 Bad Request"},
        {"/index.html%00.png", "400 Bad Request"},
        {"/app.js%00.html", "400 Bad Request"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.target);
        EXPECT_EQ(test::statusLineOf(get(each.target)), std::string("HTTP/1.1 ") + each.status);
    }
}

// The static mount serves files of its folder only: a marker next to the folder and one in the
// working directory above it stay out of every answer, however the climb is spelt.
TEST_F(HostileHttp, NothingOutsideTheStaticFolderIsServed) {
    const std::string marker = MARKER;
    EXPECT_EQ(test::statusLineOf(get("/index.html")), "HTTP/1.1 200 OK");
    for (const char* climb : {"/../",
                              "/../../",
                              "/%2e%2e/",
                              "/%2e%2e/%2e%2e/",
                              "/.%2e/",
                              "/%2E%2E/",
                              "/..%2f",
                              "/..%2f..%2f",
                              "/%2e%2e%2f",
                              "/..%5c",
                              "/....//",
                              "/.../",
                              "/index.html/../../",
                              "/./../",
                              "//../",
                              "/app.css/../../",
                              "/%252e%252e/",
                              "/%u002e%u002e/",
                              "/%c0%ae%c0%ae/",
                              "/..;/",
                              "/%2e%2e%2f%2e%2e%2f",
                              "/res/static/../../"}) {
        for (const std::string& where : {marker, "res/" + marker}) {
            const std::string target = std::string(climb) + where;
            SCOPED_TRACE(target);
            const std::string answer = get(target);
            EXPECT_EQ(answer.find(MARKER, answer.find("\r\n\r\n")), std::string::npos) << answer;
            EXPECT_NE(test::statusLineOf(answer), "HTTP/1.1 200 OK");
        }
    }
    for (const std::string& absolute : std::vector<std::string>{
             "/" + box.workdir() + "/res/" + marker, box.workdir() + "/res/" + marker,
             "file://" + box.workdir() + "/" + marker, "http://127.0.0.1/../" + marker,
             "/%2f" + box.workdir().substr(1) + "/" + marker, "/etc/passwd", "//etc/passwd",
             "/%2fetc%2fpasswd", "/..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2fetc%2fpasswd"}) {
        SCOPED_TRACE(absolute);
        const std::string answer = get(absolute);
        EXPECT_EQ(answer.find(MARKER, answer.find("\r\n\r\n")), std::string::npos) << answer;
        EXPECT_EQ(answer.find("root:"), std::string::npos) << answer;
        EXPECT_NE(test::statusLineOf(answer), "HTTP/1.1 200 OK");
    }
}

// A head of many header lines, each within the line's bound and fewer than the headers' count,
// is bounded as a whole: past its bound it is refused 431 with a reason, while it arrives (a
// head never ended is refused all the same), and its connection is closed.
TEST_F(HostileHttp, HeadsPastTheirWholeBoundAreRefusedAsTheyArrive) {
    const std::string line = "X-Pad: " + std::string(8000, 'p') + "\r\n";
    std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (head.size() <= RequestLimits::MAX_HEAD_BYTES)
        head += line;
    ASSERT_LT(head.size() / line.size(), RequestLimits::MAX_HEADERS);
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"a whole head", head + "\r\n"},
        {"a head that never ends", head},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const int socket = test::holdConnection(port(), each.request);
        ASSERT_GE(socket, 0);
        const std::string answer = test::answerOn(socket);
        ::close(socket);
        EXPECT_EQ(test::statusLineOf(answer), "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << answer;
    }
    // Within the bound, a head of the same lines is served.
    std::string fits = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    while (fits.size() + line.size() + 2 <= RequestLimits::MAX_HEAD_BYTES)
        fits += line;
    EXPECT_EQ(test::statusLineOf(test::answerTo(port(), fits + "\r\n")), "HTTP/1.1 200 OK");
}

// A connection that sends a head as far as the server takes it without waiting, a step at a time,
// until the server has closed it.
struct HeadSender {
    HeadSender(int port, const std::string& from) : socket(test::connectLoopback(port, from)) {}
    HeadSender(HeadSender&& other) noexcept : socket(other.socket), sent(other.sent) {
        other.socket = -1;
    }
    ~HeadSender() {
        if (socket >= 0)
            ::close(socket);
    }

    // Sends what the socket takes now; whether the server still holds the connection.
    bool step(const std::string& head) {
        while (!closed && sent < head.size()) {
            const ssize_t went =
                ::send(socket, head.data() + sent, head.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (went < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            closed = went <= 0;
            sent += size_t(std::max<ssize_t>(went, 0));
        }
        char buffer[4096];
        ssize_t got = 0;
        while (!closed && (got = ::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
        }
        closed = closed || got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return !closed;
    }

    int socket;
    size_t sent = 0;
    bool closed = false;
};

// 160 connections from five addresses, each sending a head of 100 header lines of 8 000 bytes
// (0.8 MB) that declares a body it never sends: the heads the service holds at once are bounded,
// and its peak memory grows by little, not by their sum.
TEST_F(HostileHttp, LargeHeadsFromManyAddressesTakeBoundedMemory) {
    constexpr size_t CONNECTIONS = 160;
    const pid_t service = box.service().pid();
    // The peak from here on: the service's start may have held more than it holds now.
    ASSERT_TRUE(test::resetPeakResident(service));
    const long before = test::residentKiB(service);
    std::string head = "POST /api/diary/message HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (size_t i = 0; i + 3 < RequestLimits::MAX_HEADERS; ++i)
        head += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'h') + "\r\n";
    head += "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n";
    std::vector<HeadSender> senders;
    for (size_t i = 0; i < CONNECTIONS; ++i) {
        senders.emplace_back(port(), "127.0.3." + std::to_string(1 + i % 5));
        ASSERT_GE(senders.back().socket, 0);
    }
    // Until the server has ended every connection (each declares a body it never sends), however
    // slowly it reads.
    const auto going = [&] {
        return std::count_if(senders.begin(), senders.end(),
                             [&](HeadSender& sender) { return sender.step(head); });
    };
    EXPECT_TRUE(test::waitWhileProgressing(
        [&] { return going() == 0; }, [&] { return uint64_t(test::cpuSeconds(service) * 100); },
        10000))
        << going() << " heads still going";
    const long growth = test::peakResidentKiB(service) - before;
    std::cout << "peak memory grew by " << growth << " KiB" << std::endl;
    if (test::RESIDENT_MEMORY_IS_THE_PROGRAMS) {
        EXPECT_LT(growth, RSS_GROWTH_LIMIT_KIB);
    }
}

// Ten addresses, each with 30 connections that declare a body of 8 000 bytes, send all but 60
// of it and then a byte every 1.5 s, hold all of the server's workers and places. A client at
// another address is answered all the same, each time it connects, and a browser with kept-alive
// connections at a third keeps its answers: the slow bodies give way, not the browser.
TEST_F(HostileHttp, DribbledBodiesFromManyAddressesHoldNoOneOut) {
    constexpr size_t ADDRESSES = 10;
    constexpr size_t PER_ADDRESS = 30;
    constexpr size_t DECLARED = 8000;
    constexpr size_t HELD_BACK = 60;
    const pid_t service = box.service().pid();
    const size_t descriptorsBefore = test::openDescriptors(service);
    const std::string request =
        "POST /api/diary/message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(DECLARED) + "\r\n\r\n" + std::string(DECLARED - HELD_BACK, ' ');
    test::BodyTrickle trickle(1500ms, HELD_BACK);
    std::vector<int> slow;
    for (size_t i = 0; i < ADDRESSES * PER_ADDRESS; ++i) {
        const int socket =
            test::holdConnection(port(), "127.0.2." + std::to_string(1 + i % ADDRESSES), request);
        ASSERT_GE(socket, 0);
        trickle.add(socket);
        slow.push_back(socket);
    }
    // Every worker is held (less one for the watch's connection, counted before or now); the
    // queue holds the rest, unless the server ends served ones for them.
    const auto held = [&] {
        const size_t now = test::openDescriptors(service);
        return now > descriptorsBefore ? now - descriptorsBefore : 0;
    };
    ASSERT_TRUE(box.waitWhileServing([&] { return held() + 1 >= RequestLimits::MAX_WORKERS; },
                                     test::PATIENT_WAIT_MS))
        << held() << " connections held";
    Browser browser(port());
    const auto bound = test::ANSWER_TIMES_COUNT ? 3s : 20s;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        httplib::Client client("127.0.0.1", port());
        client.set_interface("127.0.0.5");
        client.set_connection_timeout(bound);
        client.set_read_timeout(bound);
        const auto start = Clock::now();
        const auto answer = client.Get("/api/status");
        std::cout
            << "answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
            << " ms" << std::endl;
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 200);
    }
    // The five rounds can be over in a few milliseconds, before every tab's first request is:
    // the browser is given the time for an answer on each of its connections.
    EXPECT_TRUE(
        test::waitUntil([&] { return browser.answers().answered() >= 6u; }, test::PATIENT_WAIT_MS))
        << browser.answers().answered() << " browser answers";
    browser.stop();
    EXPECT_EQ(browser.answers().missed(), 0u)
        << "slowest browser answer " << browser.answers().slowestMs() << " ms";
    trickle.stop();
    for (int socket : slow)
        ::close(socket);
}

// Heads dribbled so that the connection's head deadline has about 1 s (and about 2.5 s) left
// once each is in, then a next request 1.5 s after the answer: a request sent within the
// keep-alive an answer offered is answered; an answer that leaves too little time says it
// closes the connection.
TEST_F(HostileHttp, DribbledHeadsLeaveNoKeptAliveRequestUnanswered) {
    const auto deadline = std::chrono::seconds(RequestLimits::HEAD_DEADLINE_SECONDS);
    const std::string start = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    const std::string next = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const struct {
        const char* what;
        Clock::duration headTime;
    } cases[] = {
        {"about 1 s left", deadline - 1s},
        {"about 2.5 s left", deadline - 2500ms},
    };
    std::vector<std::thread> connections;
    std::mutex failures;
    std::vector<std::string> failed;
    for (const auto& each : cases) {
        connections.emplace_back([&, each] {
            const auto fail = [&](const std::string& why) {
                std::lock_guard<std::mutex> guard(failures);
                failed.push_back(std::string(each.what) + ": " + why);
            };
            const int socket = test::holdConnection(port(), start);
            if (socket < 0)
                return fail("no connection");
            // A byte every 500 ms, within the read timeout, until the head is due to end.
            const auto headEnd = Clock::now() + each.headTime;
            while (Clock::now() + 500ms < headEnd && test::sendAll(socket, "x"))
                std::this_thread::sleep_for(500ms);
            std::this_thread::sleep_until(headEnd);
            test::sendAll(socket, "\r\n\r\n");
            const std::string first = test::answerOn(socket);
            if (test::statusLineOf(first) != "HTTP/1.1 200 OK")
                return fail("first answer " + first);
            if (first.find("\r\nConnection: close\r\n") == std::string::npos) {
                std::this_thread::sleep_for(1500ms);
                const std::string second =
                    test::sendAll(socket, next) ? test::answerOn(socket) : "";
                if (test::statusLineOf(second) != "HTTP/1.1 200 OK")
                    fail("a request within the keep-alive was answered \"" + second + "\"");
            }
            ::close(socket);
        });
    }
    for (std::thread& connection : connections)
        connection.join();
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
}

}  // namespace
}  // namespace vt
