// The REST API as the service serves it: what the error handler does with each status, the
// body limit before routing, the hashed password across a restart, and slow clients held off.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/PasswordHash.h"
#include "support/AnswerTimes.h"
#include "support/RawHttp.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ServiceSandbox;

bool apiAnswers(int port) {
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Get("/api/version");
    return answer && answer->status == 200;
}

test::ChildProcess& startServing(ServiceSandbox& box) {
    // The server may close a connection the client is still writing to.
    std::signal(SIGPIPE, SIG_IGN);
    auto& service = box.start();
    EXPECT_TRUE(
        box.waitWhileServing([&] { return apiAnswers(box.httpPort()); }, test::PATIENT_WAIT_MS))
        << service.output();
    return service;
}

TEST(ApiService, OnlyA404BecomesTheRedirectAndLargeBodiesAreRefusedUnread) {
    ServiceSandbox box;
    auto& service = startServing(box);
    httplib::Client client("127.0.0.1", box.httpPort());

    auto unknown = client.Get("/api/nothing");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 302);
    EXPECT_EQ(unknown->get_header_value("Location"), "/");

    auto failed = client.Post("/api/time", "not json", "application/json");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_FALSE(failed->has_header("Location"));

    // Over 1 MiB: refused before the body is read, on routes, unknown paths and static files.
    for (const char* path : {"/api/settings/timers", "/api/no/such/route", "/index.html"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(test::statusLineForBody(box.httpPort(), path, 2 * 1024 * 1024),
                  "HTTP/1.1 413 Payload Too Large");
    }
    // A chunked body has no declared length to check: refused as well.
    // Sent whole in one write: a client still writing its chunks when the refusal closes the
    // connection would see a reset instead of the answer.
    const std::string lengthless =
        test::answerHeadFor(box.httpPort(),
                            "POST /api/settings/timers HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "2\r\n[]\r\n0\r\n\r\n");
    EXPECT_EQ(test::statusLineOf(lengthless), "HTTP/1.1 411 Length Required");
    EXPECT_EQ(lengthless.find("Location"), std::string::npos) << lengthless;

    // With security on, a request without token is 403 and stays 403.
    auto enable = client.Post("/api/settings/security",
                              R"({"enabled": true, "user": "grower", "password": "grow-pass"})",
                              "application/json");
    ASSERT_TRUE(enable);
    ASSERT_EQ(enable->status, 200);
    auto refused = client.Get("/api/status");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_FALSE(refused->has_header("Location"));

    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(30000), 0) << service.output();
}

TEST(ApiService, TheHashedPasswordLogsInAfterARestart) {
    ServiceSandbox box;
    {
        auto& service = startServing(box);
        httplib::Client client("127.0.0.1", box.httpPort());
        auto enable =
            client.Post("/api/settings/security",
                        R"({"enabled": true, "user": "grower", "password": "s3cret-pass"})",
                        "application/json");
        ASSERT_TRUE(enable);
        ASSERT_EQ(enable->status, 200);
        service.signal(SIGTERM);
        ASSERT_EQ(service.waitExit(30000), 0) << service.output();
        EXPECT_EQ(service.output().find("s3cret-pass"), std::string::npos);
    }
    const std::string saved = test::readFile(box.path("/data/settings.local.json"));
    EXPECT_EQ(saved.find("s3cret-pass"), std::string::npos);
    const json security = json::parse(saved).at("security");
    EXPECT_TRUE(PasswordHash::isHash(security.at("password").get<std::string>()));

    auto& service = box.start();
    ASSERT_TRUE(box.waitWhileServing(
        [&] {
            httplib::Client probe("127.0.0.1", box.httpPort());
            return static_cast<bool>(probe.Get("/api/version"));
        },
        test::PATIENT_WAIT_MS))
        << service.output();
    httplib::Client client("127.0.0.1", box.httpPort());
    auto login = client.Post("/api/auth/login", R"({"user": "grower", "password": "s3cret-pass"})",
                             "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200);
    const std::string token = json::parse(login->body).at("token");
    auto status = client.Get("/api/status", httplib::Headers{{"x-access-token", token}});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(30000), 0) << service.output();
}

// While login is off, a page of another site gets nothing and Tor stays off; once login is on,
// the diagnostics archive and the webcam picture need the token like the API.
TEST(ApiService, OtherSitesTorAndPrivateDownloadsFollowTheLogin) {
    ServiceSandbox box;
    auto& service = startServing(box);
    test::writeFile(box.path("/webcam/webcam.jpg"), "picture");
    httplib::Client client("127.0.0.1", box.httpPort());
    const auto errorOf = [](const httplib::Result& answer) {
        return answer ? json::parse(answer->body).value("error", "") : "";
    };

    // A page elsewhere posts as a form would, without a pre-flight: refused, nothing stored.
    auto forged = client.Post("/api/diary/message", {{"Origin", "http://evil.example"}},
                              R"({"message": "forged"})", "text/plain");
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 403);
    EXPECT_FALSE(errorOf(forged).empty());
    auto own = client.Post("/api/diary/message",
                           {{"Origin", "http://127.0.0.1:" + std::to_string(box.httpPort())}},
                           R"({"message": "own"})", "text/plain");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    auto diary = client.Get("/api/diary");
    ASSERT_TRUE(diary);
    EXPECT_EQ(diary->body.find("forged"), std::string::npos);
    EXPECT_NE(diary->body.find("own"), std::string::npos);

    auto tor = client.Post("/api/network/tor/settings", R"({"enabled": true})", "text/plain");
    ASSERT_TRUE(tor);
    EXPECT_EQ(tor->status, 400);
    EXPECT_FALSE(errorOf(tor).empty());
    auto webcam = client.Get("/webcam");
    ASSERT_TRUE(webcam);
    EXPECT_EQ(webcam->body, "picture");

    auto enable = client.Post("/api/settings/security",
                              R"({"enabled": true, "user": "grower", "password": "grow-pass"})",
                              "application/json");
    ASSERT_TRUE(enable);
    ASSERT_EQ(enable->status, 200);
    for (const char* path : {"/api/export", "/webcam"}) {
        auto refused = client.Get(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 403) << path;
        EXPECT_EQ(refused->body.find("picture"), std::string::npos) << path;
    }
    auto info = client.Get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);

    auto login = client.Post("/api/auth/login", R"({"user": "grower", "password": "grow-pass"})",
                             "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200);
    const httplib::Headers token = {
        {"x-access-token", json::parse(login->body).at("token").get<std::string>()}};
    auto picture = client.Get("/webcam", token);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->body, "picture");
    auto archive = client.Get("/api/export", token);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->status, 200);
    EXPECT_FALSE(archive->body.empty());

    auto torOn =
        client.Post("/api/network/tor/settings", token, R"({"enabled": true})", "application/json");
    ASSERT_TRUE(torOn);
    EXPECT_EQ(torOn->status, 200);
    auto loginOff =
        client.Post("/api/settings/security", token,
                    R"({"enabled": false, "user": "grower", "password": ""})", "application/json");
    ASSERT_TRUE(loginOff);
    EXPECT_EQ(loginOff->status, 400);
    EXPECT_FALSE(errorOf(loginOff).empty());
    auto still = client.Get("/api/settings/security", token);
    ASSERT_TRUE(still);
    EXPECT_EQ(json::parse(still->body).at("enabled"), true);

    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(30000), 0) << service.output();
}

// Fifty connections from two clients (each within its share of the server) that send nothing
// or a request line without its end do not keep the status from answering while they are held
// open.
TEST(ApiService, SlowConnectionsDoNotTakeTheServerDown) {
    ServiceSandbox box;
    auto& service = startServing(box);
    std::vector<int> held;
    for (int i = 0; i < 50; ++i) {
        const int socket =
            test::connectLoopback(box.httpPort(), i < 25 ? "127.0.0.1" : "127.0.0.3");
        ASSERT_GE(socket, 0);
        if (i % 2 == 1) {
            ASSERT_TRUE(test::sendAll(socket, "GET /api/status HTTP/1.1\r\n"));
        }
        held.push_back(socket);
    }
    httplib::Client client("127.0.0.1", box.httpPort());
    // How soon the first answer came is judged by the held connections below, not by these.
    client.set_connection_timeout(test::PATIENT_WAIT);
    client.set_read_timeout(test::PATIENT_WAIT);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        auto status = client.Get("/api/status");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status, 200);
        // The first answer came while every held connection was still open: it did not wait
        // for the server to give up on them (with too few workers it gets its turn only once
        // the held ones have reached their read time-out and been closed). A matter of time,
        // so not judged under ThreadSanitizer.
        if (round == 0 && test::ANSWER_TIMES_COUNT) {
            EXPECT_EQ(std::count_if(held.begin(), held.end(), test::isOpen), 50);
        }
        // Spread over the server's read and keep-alive timeouts.
        std::this_thread::sleep_for(500ms);
    }
    for (int socket : held)
        ::close(socket);
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(30000), 0) << service.output();
}

}  // namespace
}  // namespace vt
