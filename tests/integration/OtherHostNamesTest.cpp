// While login is off the box answers only to names that the grower's own network gives it: an
// address, localhost, a .local name. A page whose own name was made to point at the box (DNS
// rebinding) would otherwise be the box's own page in the grower's browser, and pass the check
// of other sites. With login on, any name works with a token.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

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

    // The box's links as a refusal names them: its address as the test reaches it, and the
    // .local name of this machine's host name (the service runs on it).
    std::string addressLink() const { return "http://127.0.0.1:" + portText() + "/"; }
    std::string localNameLink() const {
        char name[256] = {};
        EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
        const std::string host(name);
        return "http://" + host.substr(0, host.find('.')) + ".local:" + portText() + "/";
    }

    bool loginIsOn() const {
        auto security = client().Get("/api/settings/security");
        // Refused without a token: login is on.
        return security && security->status == 403;
    }
    // Switches login on (from the box's address) and logs in by `host`; the token.
    std::string tokenAfterLoginOn(const std::string& host) const {
        if (!loginIsOn()) {
            auto enable = client().Post("/api/settings/security", LOGIN_ON, "application/json");
            EXPECT_TRUE(enable && enable->status == 200);
        }
        auto login =
            client().Post("/api/auth/login", {{"Host", host}},
                          R"({"user": "grower", "password": "grow-pass"})", "application/json");
        EXPECT_TRUE(login && login->status == 200);
        return login ? json::parse(login->body).value("token", "") : "";
    }
    static constexpr const char* LOGIN_ON =
        R"({"enabled": true, "user": "grower", "password": "grow-pass"})";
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

// A browser's address bar asks for HTML: it gets a page that says why and links to the names
// that work, everything from the request escaped. API clients keep the JSON reason.
TEST_F(OtherHostNames, AreToldToABrowserAsAPageWithLinksToTheBox) {
    const std::string browser = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    const struct {
        std::string host;
        const char* accept;  // null: no Accept header
        bool page;
    } cases[] = {
        {"growbox.lan:" + portText(), browser.c_str(), true},
        {"growbox.lan", "TEXT/HTML", true},
        {"evil\"<i>.example", browser.c_str(), true},
        {"growbox.lan:" + portText(), "application/json, text/plain, */*", false},
        {"growbox.lan", "*/*", false},
        {"growbox.lan", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " accepting " + (c.accept ? c.accept : "nothing"));
        httplib::Headers headers = {{"Host", c.host}};
        if (c.accept)
            headers.emplace("Accept", c.accept);
        for (const Request& request : requests) {
            SCOPED_TRACE(std::string(request.method) + " " + request.path);
            auto answer = send(request, headers);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 403);
            if (!c.page) {
                EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
                EXPECT_EQ(answer->body,
                          R"({"error":"Refused: while login is off the box answers only to its )"
                          R"(address (or localhost, or its .local name). Open it by its address, )"
                          R"(or switch login on."})");
                continue;
            }
            EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
            const std::string& page = answer->body;
            EXPECT_NE(page.find("While login is off"), std::string::npos) << page;
            for (const std::string& link : {addressLink(), localNameLink()}) {
                EXPECT_NE(page.find("<a href=\"" + link + "\">" + link + "</a>"), std::string::npos)
                    << page;
            }
            EXPECT_EQ(page.find("<i>"), std::string::npos) << page;
            if (c.host.find('<') != std::string::npos) {
                EXPECT_NE(page.find("evil&quot;&lt;i&gt;.example"), std::string::npos) << page;
            }
        }
    }
    auto diary = client().Get("/api/diary");
    ASSERT_TRUE(diary);
    EXPECT_EQ(diary->body.find("rebound"), std::string::npos);
    EXPECT_FALSE(loginIsOn());
}

// Switching login off from a name that is refused once it is off would lock the grower out of
// the page that asks: refused with the names that work. From those names it works.
TEST_F(OtherHostNames, DoNotSwitchLoginOffFromThemselves) {
    const struct {
        std::string host;
        bool switchedOff;
    } cases[] = {
        {"growbox.lan", false},
        {"growbox.lan:" + portText(), false},
        {"grow.example.net", false},
        {"127.0.0.1:" + portText(), true},
        {"Box-1.local:" + portText(), true},
        {"localhost", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string token = tokenAfterLoginOn(c.host);
        auto off = client().Post(
            "/api/settings/security", {{"Host", c.host}, {"x-access-token", token}},
            R"({"enabled": false, "user": "grower", "password": ""})", "application/json");
        ASSERT_TRUE(off);
        EXPECT_EQ(loginIsOn(), !c.switchedOff);
        if (c.switchedOff) {
            EXPECT_EQ(off->status, 200) << off->body;
            continue;
        }
        EXPECT_EQ(off->status, 409);
        const std::string reason = json::parse(off->body).value("error", "");
        EXPECT_NE(reason.find("Login stays on"), std::string::npos) << reason;
        EXPECT_NE(reason.find(addressLink()), std::string::npos) << reason;
        EXPECT_NE(reason.find(localNameLink()), std::string::npos) << reason;
        // The token still works by that name: nothing of the login changed.
        const httplib::Headers named = {{"Host", c.host}, {"x-access-token", token}};
        auto still = client().Get("/api/settings/security", named);
        ASSERT_TRUE(still);
        EXPECT_EQ(still->status, 200);
    }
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
