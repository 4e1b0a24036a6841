// Who may change the box, over HTTP: pages of other sites while login is off, Tor and login,
// private downloads, the end of tokens, the password's length and the login slow-down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api/LoginThrottle.h"
#include "records/Diary.h"
#include "support/ApiHarness.h"
#include "support/ConsoleCapture.h"

namespace vt {
namespace {

using nlohmann::json;

// Fixture: a harness-started API server with a clock the test controls, and a client aimed at it.
// Members are built in declaration order, so clockNanos exists before options() hands the clock to
// the harness, and the server is destroyed before the clock it reads.
class SecurityRoutesTest : public ::testing::Test {
protected:
    // The harness's options with the test's clock, which stands still unless a test moves it.
    Api::Options options() {
        Api::Options options = test::ApiHarness::quickOptions();
        // The lambda reads clockNanos on every call, so adding to it later moves the server's time
        // without restarting anything.
        options.clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::nanoseconds(clockNanos));
        };
        return options;
    }
    httplib::Result post(const std::string& path, const std::string& body,
                         const httplib::Headers& headers = {}) {
        // Every body goes out labelled text/plain, whatever it holds.
        return client.Post(path.c_str(), headers, body, "text/plain");
    }
    // Exact scheme, host and port of the server itself: the case table below varies each of these
    // against it.
    std::string ownOrigin() const { return "http://127.0.0.1:" + std::to_string(api.port()); }
    // ASSERT_TRUE inside a void helper returns only from the helper, so a missing answer fails the
    // test while the caller goes on.
    static void expectError(const httplib::Result& answer, int status) {
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
        const json body = json::parse(answer->body);
        EXPECT_TRUE(body.at("error").is_string());
        EXPECT_FALSE(body.at("error").get<std::string>().empty());
    }
    // Tor counts as switched on once the runner has recorded the enable script at least once.
    bool torSwitchedOn() { return api.parts().runner().count("sh res/scripts/tor.sh enable") > 0; }

    // Atomic because server worker threads read it through the clock lambda while the test thread
    // adds to it. It starts at the real current time.
    std::atomic<int64_t> clockNanos{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()};
    test::ConsoleCapture console;  // first, so that it outlives the server's worker threads
    test::ApiHarness api{options()};
    httplib::Client client = api.client();
};

TEST_F(SecurityRoutesTest, PagesOfOtherSitesAreRefusedWhileLoginIsOff) {
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    // Only an absent Origin or the exact own origin passes. The https case differs from the own
    // origin by its scheme alone, and "null" is refused like any foreign site.
    const Case cases[] = {
        {"no origin: scripts and apps", {}, 200},
        {"the box's own page", {{"Origin", ownOrigin()}}, 200},
        {"another site", {{"Origin", "http://evil.example"}}, 403},
        {"another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"https", {{"Origin", "https://127.0.0.1:" + std::to_string(api.port())}}, 403},
        {"a sandboxed page", {{"Origin", "null"}}, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken per case, so a refused post is shown to have written nothing to the diary.
        const size_t before = api.diary().get().size();
        auto answer = post("/api/diary/message", R"({"message": "x"})", c.headers);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        // A 200 adds exactly one diary entry and a 403 adds none.
        EXPECT_EQ(api.diary().get().size(), before + (c.status == 200 ? 1 : 0));
        if (c.status == 403)
            expectError(answer, 403);
        // Reads and the routes without login are refused to them the same way.
        auto info = client.Get("/api/info", c.headers);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->status, c.status);
        auto status = client.Get("/api/status", c.headers);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status, c.status);
    }
    // With login on, the token decides: a page elsewhere never has one.
    const std::string token = api.enableSecurity("admin", "secret-pass");
    // The foreign origin is accepted here only because the token is valid, and the answer allows
    // any origin.
    auto withToken = post("/api/diary/message", R"({"message": "y"})",
                          {{"Origin", "http://other.example"}, {"x-access-token", token}});
    ASSERT_TRUE(withToken);
    EXPECT_EQ(withToken->status, 200);
    EXPECT_EQ(withToken->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(SecurityRoutesTest, TorNeedsTheLoginAndTheLoginStaysWhileTorIsOn) {
    // Without login the Tor switch is refused with 400 and no enable command is run.
    expectError(post("/api/network/tor/settings", R"({"enabled": true})"), 400);
    EXPECT_FALSE(torSwitchedOn());

    const httplib::Headers token = {{"x-access-token", api.enableSecurity("admin", "secret-pass")}};
    auto on = post("/api/network/tor/settings", R"({"enabled": true})", token);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->status, 200);
    EXPECT_TRUE(torSwitchedOn());

    expectError(post("/api/settings/security",
                     R"({"enabled": false, "user": "admin", "password": ""})", token),
                400);
    // The refused disable left both the live token store and the stored section with login on.
    EXPECT_TRUE(api.api().tokens().enabled());
    EXPECT_EQ(api.settings().section("security").at("enabled"), true);
}

TEST_F(SecurityRoutesTest, PrivateDownloadsNeedTheTokenAndInfoStaysOpen) {
    const std::string token = api.enableSecurity("admin", "secret-pass");
    for (const char* path : {"/api/export"}) {
        SCOPED_TRACE(path);
        // With login on, the export needs the token: 403 bare, 200 with it.
        auto bare = client.Get(path);
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->status, 403);
        auto allowed = client.Get(path, httplib::Headers{{"x-access-token", token}});
        ASSERT_TRUE(allowed);
        EXPECT_EQ(allowed->status, 200);
    }
    // /api/info still answers without a token while login is on.
    auto info = client.Get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
}

TEST_F(SecurityRoutesTest, LogOutAndSecurityChangesEndTokensAndShortPasswordsAreRefused) {
    // Two tokens for the same user: logout ends only the first, and the second is used for the
    // changes below.
    const std::string first = api.enableSecurity("admin", "secret-pass");
    auto login = post("/api/auth/login", R"({"user": "admin", "password": "secret-pass"})");
    ASSERT_TRUE(login);
    const std::string second = json::parse(login->body).at("token");
    auto logout = post("/api/auth/logout", "", {{"x-access-token", first}});
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->status, 200);
    EXPECT_EQ(logout->body, "{}");
    // The logged-out token is refused even on a plain read.
    auto ended = client.Get("/api/status", httplib::Headers{{"x-access-token", first}});
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 403);

    // Too short: refused, nothing changed, the token still works.
    const json before = api.settings().section("security");
    // The third body asks to turn login off, yet its one-character password is still refused.
    for (const char* body :
         {R"({"enabled": true, "user": "admin", "password": "1234567"})",
          R"({"enabled": true, "user": "admin", "password": ""})",
          R"({"enabled": false, "user": "admin", "password": "x"})",
          // Seven characters in more than eight bytes.
          "{\"enabled\": true, \"user\": \"admin\", \"password\": \"\xc3\xa4\xc3\xa4\xc3\xa4\xc3"
          "\xa4\xc3\xa4\xc3\xa4\xc3\xa4\"}"}) {
        SCOPED_TRACE(body);
        expectError(post("/api/settings/security", body, {{"x-access-token", second}}), 400);
        // The whole stored section is compared, so no partial write slips through.
        EXPECT_EQ(api.settings().section("security"), before);
    }
    // Eight characters are enough; the change ends every token, the caller's too.
    auto changed = post("/api/settings/security",
                        R"({"enabled": true, "user": "admin", "password": "12345678"})",
                        {{"x-access-token", second}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    // Even the token that made the change is ended, and no token is left at all.
    auto old = client.Get("/api/status", httplib::Headers{{"x-access-token", second}});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 403);
    EXPECT_EQ(api.api().tokens().tokenCount(), 0u);
}

TEST_F(SecurityRoutesTest, RepeatedFailedLoginsAreAnswered429WithRetryAfter) {
    api.enableSecurity("admin", "secret-pass");
    const std::string wrong = R"({"user": "admin", "password": "guess-guess"})";
    // Runs FREE_FAILURES + 1 times, and each wrong password is still answered 403; only the
    // attempt after them is slowed.
    for (unsigned i = 0; i <= LoginThrottle::FREE_FAILURES; ++i) {
        auto failed = post("/api/auth/login", wrong);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, 403);
    }
    auto slowed = post("/api/auth/login", R"({"user": "admin", "password": "secret-pass"})");
    // The right password is refused here too: while the wait lasts, the password is not what
    // decides.
    expectError(slowed, 429);
    EXPECT_EQ(slowed->get_header_value("Retry-After"), "1");
    EXPECT_EQ(slowed->get_header_value("Access-Control-Allow-Origin"), "*");
    // The console names the client address that is slowed down.
    EXPECT_TRUE(console.contains("too many failures from 127.0.0.1")) << console.text();
    // The wait is asked before the body is parsed: a body that is no login at all costs no parse
    // and gets the same answer.
    for (const char* body : {"not json", R"({"user": 1})"}) {
        SCOPED_TRACE(body);
        expectError(post("/api/auth/login", body), 429);
    }

    // Once the wait is over, the right password gets in.
    clockNanos += std::chrono::nanoseconds(std::chrono::seconds(1)).count();
    // The clock was moved by exactly the one second that Retry-After named, and that is enough to
    // lift the wait.
    auto login = post("/api/auth/login", R"({"user": "admin", "password": "secret-pass"})");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
}

}  // namespace
}  // namespace vt
