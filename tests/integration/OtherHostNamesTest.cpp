// While login is off the box answers only to names that the grower's own network gives it: an
// address, localhost, a .local name. A page whose own name was made to point at the box (DNS
// rebinding) would otherwise be the box's own page in the grower's browser, and pass the check
// of other sites. With login on, any name works with a token.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/RawHttp.h"
#include "support/ServiceApi.h"
#include "support/ServiceProcess.h"
#include "support/ServingTest.h"

namespace vt {
namespace {

using nlohmann::json;

class OtherHostNames : public test::ServingTest {
protected:
    httplib::Client client() const { return test::serviceClient(box); }
    std::string portText() const { return std::to_string(port()); }

    // The requests a rebinding page would make: the page, a reading, and changes.
    struct Request {
        const char* method;
        const char* path;
        const char* body;
    };
    const std::vector<Request> requests = {
        {"GET", "/", nullptr},
        {"GET", "/index.html", nullptr},
        {"GET", "/api/settings/security", nullptr},
        {"GET", "/webcam", nullptr},
        {"POST", "/api/diary/message", R"({"message": "rebound"})"},
        {"POST", "/api/settings/security",
         R"({"enabled": true, "user": "rebound", "password": "rebound-pass"})"},
    };

    httplib::Result send(const Request& request, const httplib::Headers& headers) const {
        auto http = client();
        if (request.body)
            return http.Post(request.path, headers, request.body, "application/json");
        return http.Get(request.path, headers);
    }
};

TEST_F(OtherHostNames, AreRefusedWhileLoginIsOffAndChangeNothing) {
    const std::vector<std::string> hosts = {
        "evil.example",
        "evil.example:" + portText(),
        "127.0.0.1.evil.example",
        "localhost.example",
        "evil.local.example",
        "local",
        "[::1",
        "127.0.0.1:http",
        "127.0.0.1:80:80",
        "",
    };
    for (const std::string& host : hosts) {
        for (const Request& request : requests) {
            SCOPED_TRACE(host + " " + request.method + " " + request.path);
            auto answer = send(request, {{"Host", host}, {"Origin", "http://" + host}});
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 403);
            const auto reason = json::parse(answer->body).value("error", "");
            EXPECT_NE(reason.find("login"), std::string::npos) << reason;
        }
    }
    auto diary = client().Get("/api/diary");
    ASSERT_TRUE(diary);
    EXPECT_EQ(diary->body.find("rebound"), std::string::npos);
    auto security = client().Get("/api/settings/security");
    ASSERT_TRUE(security);
    EXPECT_EQ(json::parse(security->body).at("enabled"), false);
}

// Addresses, localhost and .local names, with and without a port, reach the page and the API;
// so does a request without any Host (an HTTP/1.0 client), which no browser sends.
TEST_F(OtherHostNames, LocalNamesAndAddressesWork) {
    const std::vector<std::string> hosts = {
        "127.0.0.1:" + portText(),
        "127.0.0.1",
        "192.168.1.20:8080",
        "[::1]:" + portText(),
        "[::1]",
        "[fe80::1]",
        "localhost",
        "LocalHost:" + portText(),
        "veltrano.local",
        "Box-1.local:80",
    };
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        const httplib::Headers named = {{"Host", host}};
        auto page = client().Get("/", named);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        auto posted = client().Post("/api/diary/message", named,
                                    R"({"message": "at )" + host + R"("})", "application/json");
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->status, 200) << posted->body;
    }
    const std::string answer =
        test::answerTo(port(), "GET /api/settings/security HTTP/1.0\r\n\r\n");
    EXPECT_EQ(test::statusLineOf(answer), "HTTP/1.1 200 OK") << answer;
}

TEST_F(OtherHostNames, WorkWithATokenOnceLoginIsOn) {
    auto enable = client().Post("/api/settings/security",
                                R"({"enabled": true, "user": "grower", "password": "grow-pass"})",
                                "application/json");
    ASSERT_TRUE(enable);
    ASSERT_EQ(enable->status, 200);
    const httplib::Headers elsewhere = {{"Host", "grow.example.net"}};
    auto login =
        client().Post("/api/auth/login", elsewhere,
                      R"({"user": "grower", "password": "grow-pass"})", "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200);
    httplib::Headers withToken = elsewhere;
    withToken.emplace("x-access-token", json::parse(login->body).at("token").get<std::string>());
    for (const Request& request : requests) {
        SCOPED_TRACE(std::string(request.method) + " " + request.path);
        if (request.body && std::string(request.path) == "/api/settings/security")
            continue;  // would change the login this test logs in with
        auto answer = send(request, withToken);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << answer->body;
    }
    auto without = client().Get("/api/settings/security", elsewhere);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 403);
}

}  // namespace
}  // namespace vt
