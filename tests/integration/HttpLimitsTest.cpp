// The HTTP server's bounds as a client meets them: a POST without a body is answered at once,
// JSON nested without end is refused with a short console line, a long posted body is printed
// cut, and more idle connections than the service has descriptors leave it working. What
// clients' bodies and answers cost the service, whoever sends them: a body of many small values
// is parsed in time that grows with its length alone; however many connections declare bodies
// and hold back their last bytes, the bodies held together stay within a budget and the rest
// are told to come back later; slow readers of a long diary share one text of it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

using nlohmann::json;

constexpr size_t MiB = 1024 * 1024;
// What the service's peak memory may grow by under the attacks below.
constexpr long PEAK_GROWTH_LIMIT_KIB = 32 * 1024;
// Processor time the service may spend on a mebibyte of small objects. Parsing that re-reads
// each object costs over thirty seconds in a normal build; AddressSanitizer makes every
// instruction cost a few times its own (2.3 s seen in a loaded run), so its bound is higher.
#if defined(__SANITIZE_ADDRESS__)
constexpr double CPU_LIMIT_SECONDS = 8.0;
#else
constexpr double CPU_LIMIT_SECONDS = 2.0;
#endif

// `[{},{},...]` of exactly `bytes` bytes (at least 2): the body whose parsing costs the most per
// byte.
std::string smallObjects(size_t bytes) {
    std::string body = "[";
    while (body.size() + 4 <= bytes)
        body += body.size() == 1 ? "{}" : ",{}";
    body.append(bytes - 1 - body.size(), ' ');
    return body + "]";
}

std::string postHead(const std::string& path, size_t length) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// What has arrived on `socket` so far, without waiting.
std::string receivedSoFar(int socket) {
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    return answer;
}

class HttpLimits : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(test::startServingApi(box, "/api/status"));
    }

    void TearDown() override {
        EXPECT_TRUE(box.service().running()) << box.service().output().substr(0, 4096);
        box.service().signal(SIGTERM);
        EXPECT_EQ(box.service().waitExit(30000), 0);
    }

    int port() const { return box.httpPort(); }

    httplib::Result post(const std::string& path, const std::string& body) const {
        return test::serviceClient(box).Post(path, body, "application/json");
    }

    // The diary as the service answers it. A connection closed unanswered is asked again: after
    // a flood of idle connections from this address, its share of the server may still be full.
    std::string diary() const {
        std::string body;
        const bool answered = box.waitWhileServing(
            [&] {
                const auto answer = test::serviceClient(box).Get("/api/diary");
                if (!answer || answer->status != 200)
                    return false;
                body = answer->body;
                return true;
            },
            test::PATIENT_WAIT_MS);
        EXPECT_TRUE(answered) << "the diary was not answered";
        return body;
    }

    test::ServiceSandbox box;
};

// As `curl -X POST` sends it: no length, no chunks, so no body. The handler runs at once on the
// empty body (and refuses it) instead of waiting for a body that never comes.
TEST_F(HttpLimits, PostWithoutBodyIsAnsweredAtOnce) {
    const int socket = test::holdConnection(
        port(), "POST /api/diary/message HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
    ASSERT_GE(socket, 0);
    // The connection stays open: a server that waited for a body would answer only at its read
    // timeout, and then with 400.
    std::string answer;
    char buffer[4096];
    timeval timeout{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ssize_t got = 0;
    while (answer.find("\r\n\r\n") == std::string::npos &&
           (got = ::recv(socket, buffer, sizeof(buffer), 0)) > 0)
        answer.append(buffer, size_t(got));
    ::close(socket);
    EXPECT_EQ(test::statusLineOf(answer), "HTTP/1.1 500 Internal Server Error");
}

// Bodies nested thousands deep, as deep as the largest body takes, are refused before they are
// parsed: an error answer, no change, one short console line, on a route that stores and on one
// that prints its body indented.
TEST_F(HttpLimits, DeeplyNestedJsonIsRefused) {
    const std::string before = diary();
    for (const std::string open : {"[", "{\"a\":"}) {
        const std::string close = open == "[" ? "]" : "}";
        const size_t depth = (Api::MAX_BODY_SIZE - 1) / (open.size() + close.size());
        std::string deep;
        for (size_t i = 0; i < depth; ++i)
            deep += open;
        deep += "1";
        for (size_t i = 0; i < depth; ++i)
            deep += close;
        ASSERT_LE(deep.size(), Api::MAX_BODY_SIZE);
        for (const char* path : {"/api/diary/message", "/api/settings/controller"}) {
            SCOPED_TRACE(std::string(path) + " " + open);
            const size_t consoleBefore = box.service().output().size();
            const auto answer = post(path, deep);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 400);
            EXPECT_EQ(json::parse(answer->body).at("error"),
                      "The request is nested deeper than 64 levels");
            EXPECT_LT(box.service().output().size() - consoleBefore, 1024u);
        }
    }
    EXPECT_EQ(diary(), before);
}

// A long body is printed cut, with its length, and the route goes on as without the cut: a route
// that prints the parsed body and one that prints the body as it came.
TEST_F(HttpLimits, LongPostedBodyIsPrintedCut) {
    json wide = json::array();
    for (int i = 0; i < 10000; ++i)
        wide.push_back(i);
    const std::string body = json{{"filler", wide}}.dump();
    ASSERT_LE(body.size(), Api::MAX_BODY_SIZE);
    for (const char* route : {"/api/network/mode", "/api/settings/timers"}) {
        SCOPED_TRACE(route);
        const size_t consoleBefore = box.service().output().size();
        const auto answer = post(route, body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);  // no "mode" in it; no list of timers
        const std::string console = box.service().output().substr(consoleBefore);
        EXPECT_LT(console.size(), 16u * 1024);
        EXPECT_NE(console.find("... (" + std::to_string(body.size()) + " bytes in all)"),
                  std::string::npos)
            << console.substr(0, 200);
    }
}

// 1 100 idle connections against a service with 1 024 descriptors: it holds at most its workers'
// and its queue's worth, closes the rest at once, and goes on storing a diary note and starting
// its commands.
TEST_F(HttpLimits, IdleConnectionsBeyondTheDescriptorLimitLeaveTheServiceWorking) {
    const pid_t service = box.service().pid();
    const rlimit deviceDefault{1024, 1024};
    ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, &deviceDefault, nullptr), 0);
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 1200)
        GTEST_SKIP() << "this process may open only " << own.rlim_max << " descriptors";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    // Descriptors the service holds beyond those it had before; a command's pipe or a file open
    // at the first count may be closed at a later one, which is no negative count.
    const size_t descriptorsBefore = test::openDescriptors(service);
    const auto held = [&] {
        const size_t now = test::openDescriptors(service);
        return now > descriptorsBefore ? now - descriptorsBefore : 0;
    };
    std::vector<int> idle;
    size_t mostHeld = 0;
    for (int i = 0; i < 1100; ++i) {
        const int socket = test::connectLoopback(port());
        if (socket >= 0)
            idle.push_back(socket);
        if (i % 50 == 0)
            mostHeld = std::max(mostHeld, held());
    }
    EXPECT_EQ(idle.size(), 1100u);
    mostHeld = std::max(mostHeld, held());
    // One more for a connection between its accept and its refusal.
    EXPECT_LE(mostHeld, RequestLimits::MAX_WORKERS + RequestLimits::MAX_QUEUED + 1);

    // While they are all still open on this side, a note goes in once the server has closed
    // enough of them.
    const std::string note = "stored past 1100 idle connections";
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const auto answer = post("/api/diary/message", json{{"message", note}}.dump());
            return answer && answer->status == 200;
        },
        60000));
    EXPECT_NE(diary().find(note), std::string::npos);
    for (int socket : idle)
        ::close(socket);
    const std::string output = box.service().output();
    EXPECT_EQ(output.find("popen() failed"), std::string::npos);
    EXPECT_EQ(output.find("Too many open files"), std::string::npos);
}

// A mebibyte of small objects, sent as one body (refused for its size) or as the largest bodies
// the routes take, costs the service well under the bound of processor time: checking the
// nesting does not parse each object again and again.
TEST_F(HttpLimits, BodiesOfSmallObjectsCostTimeInProportionToTheirLength) {
    const struct {
        size_t bodyBytes;
        int status;
    } cases[] = {{MiB, 413}, {Api::MAX_BODY_SIZE, 500}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.bodyBytes);
        const std::string body = smallObjects(each.bodyBytes);
        httplib::Client client = test::serviceClient(box);
        const double before = test::cpuSeconds(box.service().pid());
        for (size_t sent = 0; sent < MiB; sent += each.bodyBytes) {
            const auto answer = client.Post("/api/diary/message", body, "application/json");
            ASSERT_TRUE(answer);
            // Parsed, and then no note: a list holds no message.
            EXPECT_EQ(answer->status, each.status);
        }
        // Under ThreadSanitizer every instruction costs many times its own: the bound says
        // nothing there.
        if (test::ANSWER_TIMES_COUNT) {
            EXPECT_LT(test::cpuSeconds(box.service().pid()) - before, CPU_LIMIT_SECONDS);
        }
    }
}

// 150 connections declare a JSON body each and send all but its last bytes, which then come a
// byte at a time and never all. Above the largest body they are refused unread; at the largest,
// as many as the budget holds are read and held, the others answered 503 with Retry-After and
// closed. Meanwhile the service's peak memory grows by less than the bound, another client is
// answered, and a large body is told to come back later; once the holders go, their share of
// the budget is given back.
TEST_F(HttpLimits, BodiesHeldBackByManyClientsStayWithinTheBudget) {
    // Fewer than the workers: once every worker is held, the server ends the connection held
    // longest without completing its request (a held body among them) for each new one, which
    // the hostile-client tests cover. Here each connection keeps its worker, so that the budget
    // alone decides which bodies are held.
    constexpr size_t CONNECTIONS = 150;
    constexpr size_t PER_ADDRESS = 15;
    static_assert(CONNECTIONS < RequestLimits::MAX_WORKERS);
    const size_t cases[] = {MiB, Api::MAX_BODY_SIZE};
    for (const size_t declared : cases) {
        SCOPED_TRACE(declared);
        const bool fits = declared <= Api::MAX_BODY_SIZE;
        const size_t held = fits ? RequestLimits::BODY_MEMORY_BYTES / declared : 0;
        ASSERT_LT(held, CONNECTIONS);
        const long peakBefore = test::peakResidentKiB(box.service().pid());
        // The server reads a body with a read timeout: a holder silent that long would be cut
        // off with 400 and its share of the budget go to a later connection, however soon the
        // test looks. So each holder's last bytes come one at a time, and never all of them.
        constexpr size_t HELD_BACK_BYTES = 1024;
        const std::string request =
            postHead("/api/diary/message", declared) + std::string(declared - HELD_BACK_BYTES, ' ');
        std::optional<test::BodyTrickle> trickle;
        trickle.emplace(std::chrono::milliseconds(250), HELD_BACK_BYTES / 2);

        // The figures below hold while the held bodies are within their transfer grace; a test
        // slowed past it (sanitizers on a loaded machine) sees held bodies cut off with 400.
        const auto firstOpened = std::chrono::steady_clock::now();
        const auto withinGrace = [&] {
            return std::chrono::steady_clock::now() - firstOpened <
                   std::chrono::seconds(RequestLimits::TRANSFER_GRACE_SECONDS);
        };
        // Fifteen clients to an address, within each address's share of the server and of the
        // budget.
        std::vector<int> sockets;
        for (size_t i = 0; i < CONNECTIONS; ++i) {
            const std::string from = "127.0.1." + std::to_string(1 + i / PER_ADDRESS);
            const int socket = test::holdConnection(port(), from, request.substr(0, 64 * 1024));
            ASSERT_GE(socket, 0);
            if (request.size() > 64 * 1024)
                test::sendAll(socket, request.substr(64 * 1024));
            sockets.push_back(socket);
            trickle->add(socket);
        }
        std::vector<std::string> answers(CONNECTIONS);
        const auto refused = [&] {
            size_t count = 0;
            for (size_t i = 0; i < CONNECTIONS; ++i) {
                answers[i] += receivedSoFar(sockets[i]);
                count += answers[i].find("\r\n\r\n") != std::string::npos;
            }
            return count;
        };
        // Awaited while the service answers or works, however slowly a loaded machine runs it.
        const pid_t service = box.service().pid();
        ASSERT_TRUE(test::waitWhileProgressing(
            [&] { return refused() >= CONNECTIONS - held; },
            [&] { return refused() + uint64_t(test::cpuSeconds(service) * 100); }, 10000))
            << refused() << " refused";
        const std::string expected =
            fits ? "HTTP/1.1 503 Service Unavailable" : "HTTP/1.1 413 Payload Too Large";
        size_t expectedAnswers = 0;
        std::map<std::string, size_t> statusLines;
        for (const std::string& answer : answers) {
            ++statusLines[test::statusLineOf(answer)];
            if (test::statusLineOf(answer) != expected)
                continue;
            ++expectedAnswers;
            if (fits) {
                EXPECT_NE(answer.find("Retry-After: " +
                                      std::to_string(RequestLimits::RETRY_AFTER_SECONDS)),
                          std::string::npos)
                    << answer;
            }
        }
        // Under ThreadSanitizer on a loaded machine the workers start so late that heads miss
        // their deadline and held bodies their transfer grace before the budget is full: the
        // scenario runs there for its races, and its figures are judged in the other builds.
        const auto seen = [&] {
            std::string lines;
            for (const auto& [line, count] : statusLines)
                lines += "\n" + std::to_string(count) + " x \"" + line + "\"";
            return lines;
        };
        if (test::ANSWER_TIMES_COUNT && withinGrace()) {
            EXPECT_EQ(expectedAnswers, CONNECTIONS - held) << seen();
        } else {
            std::cout << "answers seen:" << seen() << std::endl;
        }

        httplib::Client other = test::serviceClient(box);
        other.set_read_timeout(std::chrono::seconds(3));
        const auto status = other.Get("/api/status");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status, 200);
        const std::string note =
            json{{"message", std::string(RequestLimits::SMALL_BODY_BYTES, 'n')}}.dump();
        if (fits && test::ANSWER_TIMES_COUNT && withinGrace()) {
            const auto later = other.Post("/api/diary/message", note, "application/json");
            ASSERT_TRUE(later);
            EXPECT_EQ(later->status, 503);
        }
        if (test::RESIDENT_MEMORY_IS_THE_PROGRAMS) {
            EXPECT_LT(test::peakResidentKiB(box.service().pid()) - peakBefore,
                      PEAK_GROWTH_LIMIT_KIB)
                << "peak from " << peakBefore << " KiB to "
                << test::peakResidentKiB(box.service().pid());
        }

        trickle.reset();
        for (const int socket : sockets)
            ::close(socket);
        EXPECT_TRUE(test::waitUntil(
            [&] {
                const auto answer = other.Post("/api/diary/message", note, "application/json");
                return answer && answer->status == 200;
            },
            test::PATIENT_WAIT_MS));
    }
}

// Bodies of the largest size held back by connections from a few addresses: each connection
// sends all but the last bytes of its body, which then trickle and never all come.
class HeldBodies {
public:
    explicit HeldBodies(int port)
        : port(port), trickle(std::chrono::milliseconds(250), HELD_BACK_BYTES / 2) {}
    ~HeldBodies() {
        trickle.stop();
        for (const int socket : sockets)
            ::close(socket);
    }
    HeldBodies(const HeldBodies&) = delete;
    HeldBodies& operator=(const HeldBodies&) = delete;

    // Opens `count` connections from `from`.
    void open(const std::string& from, size_t count) {
        const std::string request = postHead("/api/diary/message", Api::MAX_BODY_SIZE) +
                                    std::string(Api::MAX_BODY_SIZE - HELD_BACK_BYTES, ' ');
        for (size_t i = 0; i < count; ++i) {
            const int socket = test::holdConnection(port, from, request);
            ASSERT_GE(socket, 0);
            sockets.push_back(socket);
            answers.emplace_back();
            trickle.add(socket);
        }
    }
    // Waits until the server has read every head and either holds its body (it has read all
    // that was sent) or has answered it; false when that does not come.
    bool settle() {
        return test::waitUntil(
            [&] {
                for (size_t i = 0; i < sockets.size(); ++i) {
                    answers[i] += receivedSoFar(sockets[i]);
                    if (answers[i].find("\r\n\r\n") != std::string::npos)
                        continue;
                    const auto unread = test::unreadByPeer(sockets[i]);
                    if (!unread || *unread > 0)
                        return false;
                }
                return true;
            },
            test::PATIENT_WAIT_MS);
    }
    // Whether the first body opened is still within its transfer grace: past it, held bodies are
    // cut off and their shares given back, and the figures show nothing.
    bool withinGrace() const {
        return std::chrono::steady_clock::now() - opened <
               std::chrono::seconds(RequestLimits::TRANSFER_GRACE_SECONDS);
    }
    static constexpr const char* TOO_SLOW =
        "the held bodies outlived their transfer grace before the server had read them all";
    // How many connections the server answered with `statusLine`.
    size_t answered(const std::string& statusLine) const {
        return static_cast<size_t>(std::count_if(answers.begin(), answers.end(), [&](auto& each) {
            return test::statusLineOf(each) == statusLine;
        }));
    }

private:
    static constexpr size_t HELD_BACK_BYTES = 1024;
    const int port;
    const std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    test::BodyTrickle trickle;
    std::vector<int> sockets;
    std::vector<std::string> answers;
};

// Two addresses, each with as many connections as an address may hold, hold back bodies of the
// largest size: each address holds a quarter of the body budget, the rest of its bodies are told
// to come back later, and a grower at another address still posts a 12 KB diary note.
TEST_F(HttpLimits, TwoAddressesHoldingBodiesLeaveRoomForAnotherClientsBody) {
    const size_t heldPerAddress = RequestLimits::BODY_MEMORY_BYTES_PER_CLIENT / Api::MAX_BODY_SIZE;
    ASSERT_LT(heldPerAddress, RequestLimits::MAX_CONNECTIONS_PER_CLIENT);
    HeldBodies held(port());
    for (const char* from : {"127.0.4.1", "127.0.4.2"})
        held.open(from, RequestLimits::MAX_CONNECTIONS_PER_CLIENT);
    ASSERT_TRUE(held.settle());
    if (!held.withinGrace())
        GTEST_SKIP() << HeldBodies::TOO_SLOW;
    EXPECT_EQ(held.answered("HTTP/1.1 503 Service Unavailable"),
              2 * (RequestLimits::MAX_CONNECTIONS_PER_CLIENT - heldPerAddress));
    const std::string note = json{{"message", std::string(12000, 'n')}}.dump();
    const auto answer = post("/api/diary/message", note);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// With all but one share of the budget held, a request that fits and asks "Expect:
// 100-continue" takes its share once: it is told to continue and then served, not refused.
TEST_F(HttpLimits, ARequestThatExpectsToContinueTakesItsShareOnce) {
    const size_t shares = RequestLimits::BODY_MEMORY_BYTES / Api::MAX_BODY_SIZE;
    const size_t perAddress = RequestLimits::BODY_MEMORY_BYTES_PER_CLIENT / Api::MAX_BODY_SIZE;
    HeldBodies held(port());
    for (size_t count = 0, address = 1; count < shares - 1; ++address) {
        const size_t here = std::min(perAddress, shares - 1 - count);
        held.open("127.0.5." + std::to_string(address), here);
        count += here;
    }
    ASSERT_TRUE(held.settle());
    if (!held.withinGrace())
        GTEST_SKIP() << HeldBodies::TOO_SLOW;
    ASSERT_EQ(held.answered(""), shares - 1) << "every held body is read, none answered";
    // More than half of the one share left, with a note the diary takes.
    std::string body = json{{"message", "kept once"}}.dump();
    body.append(Api::MAX_BODY_SIZE * 3 / 4 - body.size(), ' ');
    const int socket = test::connectLoopback(port());
    ASSERT_GE(socket, 0);
    ASSERT_TRUE(test::sendAll(socket,
                              "POST /api/diary/message HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nConnection: close\r\n"
                              "Expect: 100-continue\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n"));
    std::string answer;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            answer += receivedSoFar(socket);
            return answer.find("\r\n\r\n") != std::string::npos;
        },
        test::PATIENT_WAIT_MS));
    EXPECT_EQ(test::statusLineOf(answer), "HTTP/1.1 100 Continue");
    test::sendAll(socket, body);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            answer += receivedSoFar(socket);
            return answer.find("HTTP/1.1 ", answer.find("\r\n\r\n")) != std::string::npos &&
                   answer.find("\r\n\r\n", answer.find("\r\n\r\n") + 4) != std::string::npos;
        },
        test::PATIENT_WAIT_MS))
        << answer;
    ::close(socket);
    EXPECT_EQ(test::statusLineOf(answer.substr(answer.find("\r\n\r\n") + 4)), "HTTP/1.1 200 OK")
        << answer;
}

// Six clients ask for a long diary (kept from before notes were bounded) and read none of it.
// Each answer is sent from the one text of the diary, so the service's peak memory grows by
// one text (twice its size for a moment while it is written, as a string grows), not by six;
// another client is answered meanwhile.
TEST(HttpLimitsOfAnswers, SlowReadersOfALongDiaryShareOneText) {
    constexpr int READERS = 6;
    // Under a sanitizer the memory figure is not judged, and loading and writing a 16 MiB diary
    // there takes long enough on a loaded machine to outrun the start's wait: a smaller one.
    constexpr size_t NOTES = test::RESIDENT_MEMORY_IS_THE_PROGRAMS ? 16 : 2;
    std::signal(SIGPIPE, SIG_IGN);
    test::ServiceSandbox box;
    json diary = json::array();
    for (size_t i = 0; i < NOTES; ++i) {
        diary.push_back({{"data", std::string(MiB, 'd')},
                         {"date", 1},
                         {"id", std::to_string(i)},
                         {"type", "message"}});
    }
    const std::string text = diary.dump();
    test::writeFile(box.path("/data/diary.json"), text + "\n");
    diary = nullptr;
    ASSERT_TRUE(test::startServingApi(box, "/api/status"));
    const pid_t service = box.service().pid();
    const long peakBefore = test::peakResidentKiB(service);

    std::vector<int> readers;
    for (int i = 0; i < READERS; ++i) {
        const int socket = test::holdConnection(
            box.httpPort(), "GET /api/diary HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_GE(socket, 0);
        readers.push_back(socket);
    }
    // Every answer has begun: its text is built and held for its reader. Awaited while the
    // service works on them.
    EXPECT_TRUE(test::waitWhileProgressing(
        [&] {
            for (const int socket : readers) {
                char byte = 0;
                if (::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1)
                    return false;
            }
            return true;
        },
        [&] { return uint64_t(test::cpuSeconds(service) * 100); }, 10000));
    httplib::Client other = test::serviceClient(box);
    const auto status = other.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    if (test::RESIDENT_MEMORY_IS_THE_PROGRAMS) {
        const long textKiB = long(text.size() / 1024);
        EXPECT_LT(test::peakResidentKiB(service) - peakBefore, 3 * textKiB)
            << "peak from " << peakBefore << " KiB to " << test::peakResidentKiB(service)
            << " KiB; the diary's text is " << textKiB << " KiB";
    }
    for (const int socket : readers)
        ::close(socket);

    // A reader that reads gets the whole diary (its text is built again first: the room for a
    // loaded machine is for that).
    other.set_read_timeout(test::LOADED_MACHINE_ROOM);
    const auto whole = other.Get("/api/diary");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, text);
    EXPECT_TRUE(box.service().running());
    box.service().signal(SIGTERM);
    EXPECT_EQ(box.service().waitExit(30000), 0);
}

}  // namespace
}  // namespace vt
