// The HTTP server's bounds as a client meets them: a POST without a body is answered at once,
// JSON nested without end is refused with a short console line, a long posted body is printed
// cut, and more idle connections than the service has descriptors leave it working.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/RequestLimits.h"
#include "support/ProcessFigures.h"
#include "support/RawHttp.h"
#include "support/ServiceApi.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using nlohmann::json;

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

    std::string diary() const { return test::serviceClient(box).Get("/api/diary")->body; }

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

// Bodies nested without end are refused as they are parsed: an error answer, no change, one
// short console line, on a route that stores and on one that prints its body indented.
TEST_F(HttpLimits, DeeplyNestedJsonIsRefused) {
    const std::string before = diary();
    for (const std::string open : {"[", "{\"a\":"}) {
        const std::string close = open == "[" ? "]" : "}";
        std::string deep;
        for (int i = 0; i < 100000; ++i)
            deep += open;
        deep += "1";
        for (int i = 0; i < 100000; ++i)
            deep += close;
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
    for (int i = 0; i < 100000; ++i)
        wide.push_back(i);
    const std::string body = json{{"filler", wide}}.dump();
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

}  // namespace
}  // namespace vt
