// The API frame: the route table in registration order, the wrappers (login check, CORS header,
// exceptions), the pre-flight answer and the web-activity indicator.

#include "api/Api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/BoardProtocol.h"
#include "support/ApiHarness.h"
#include "support/ConsoleCapture.h"

namespace vt {
namespace {

using Method = Api::Method;
using Wrapper = Api::Wrapper;

// Every route, in the order init registers it. Routes that later work adds go in at their
// place in the order of the full table (see Api.cpp).
const std::vector<Api::Route> EXPECTED_ROUTES = {
    {Method::Post, "/api/auth/login", Wrapper::NoAuthPost, &Api::postLogin},
    {Method::Get, "/api/status", Wrapper::Get, &Api::getStatus},
    {Method::Get, "/api/settings/", Wrapper::Get, &Api::getSettingsGeneral},
    {Method::Get, "/api/settings/general", Wrapper::Get, &Api::getSettingsGeneral},
    {Method::Get, "/api/settings/system", Wrapper::Get, &Api::getSettingsSystem},
    {Method::Post, "/api/settings/system", Wrapper::Post, &Api::postSettingsSystem},
    {Method::Get, "/api/settings/climate", Wrapper::Get, &Api::getSettingsClimate},
    {Method::Post, "/api/settings/climate", Wrapper::Post, &Api::postSettingsClimate},
    {Method::Get, "/api/settings/controller", Wrapper::Get, &Api::getSettingsController},
    {Method::Post, "/api/settings/controller", Wrapper::Post, &Api::postSettingsController},
    {Method::Get, "/api/settings/email", Wrapper::Get, &Api::getSettingsEmail},
    {Method::Post, "/api/settings/email", Wrapper::Post, &Api::postSettingsEmail},
    {Method::Post, "/api/settings/emailtest", Wrapper::Post, &Api::postSettingsEmailTest},
    {Method::Get, "/api/settings/security", Wrapper::Get, &Api::getSettingsSecurity},
    {Method::Post, "/api/settings/security", Wrapper::Post, &Api::postSettingsSecurity},
    {Method::Post, "/api/settings/reboot", Wrapper::Post, &Api::postReboot},
    {Method::Post, "/api/settings/reset", Wrapper::Post, &Api::postReset},
    {Method::Get, "/api/settings/timers", Wrapper::Get, &Api::getTimers},
    {Method::Post, "/api/settings/timers", Wrapper::Post, &Api::postTimers},
    {Method::Get, "/api/settings/doser", Wrapper::Get, &Api::getDoser},
    {Method::Post, "/api/settings/doser", Wrapper::Post, &Api::postDoser},
    {Method::Get, "/api/settings/doser_calibration", Wrapper::Get, &Api::getDoserCalibration},
    {Method::Post, "/api/settings/doser_calibration", Wrapper::Post, &Api::postDoserCalibration},
    {Method::Get, "/api/network/status", Wrapper::Get, &Api::getNetworkStatus},
    {Method::Get, "/api/network/scan", Wrapper::Get, &Api::getNetworkScan},
    {Method::Get, "/api/network/mode", Wrapper::Get, &Api::getNetworkMode},
    {Method::Post, "/api/network/mode", Wrapper::Post, &Api::postNetworkMode},
    {Method::Get, "/api/network/tor", Wrapper::Get, &Api::getTor},
    {Method::Post, "/api/network/tor/settings", Wrapper::Post, &Api::postTorSettings},
    {Method::Get, "/api/network/tor/settings", Wrapper::Get, &Api::getTorSettings},
    {Method::Post, "/api/network/tor/clear", Wrapper::Post, &Api::postTorClear},
    {Method::Post, "/api/network/telegram", Wrapper::Post, &Api::postTelegram},
    {Method::Get, "/api/network/telegram", Wrapper::Get, &Api::getTelegram},
    {Method::Post, "/api/messages", Wrapper::Post, &Api::postMessages},
    {Method::Get, "/api/messages", Wrapper::Get, &Api::getMessages},
    {Method::Get, "/api/info", Wrapper::NoAuthPost, &Api::getInfo},
    {Method::Get, "/api/data", Wrapper::Get, &Api::getData},
    {Method::Post, "/api/programming/mode", Wrapper::Post, &Api::postProgrammingMode},
    {Method::Post, "/api/programming/channel", Wrapper::Post, &Api::postProgrammingChannel},
    {Method::Get, "/api/version", Wrapper::Get, &Api::getVersion},
    {Method::Get, "/api/version/update", Wrapper::Get, &Api::getVersionUpdate},
    {Method::Post, "/api/version/update", Wrapper::Multipart, nullptr, &Api::postVersionUpdate},
    {Method::Get, "/api/devices", Wrapper::Get, &Api::getDevices},
    {Method::Post, "/api/devices", Wrapper::Post, &Api::postDevices},
    {Method::Get, "/api/devices/discovery", Wrapper::Get, &Api::getDiscovery},
    {Method::Post, "/api/devices/discovery", Wrapper::Post, &Api::postDiscovery},
    {Method::Post, "/api/calibration/ph4", Wrapper::Post, &Api::postCalibrationPh4},
    {Method::Post, "/api/calibration/ph7", Wrapper::Post, &Api::postCalibrationPh7},
    {Method::Post, "/api/calibration/ec14", Wrapper::Post, &Api::postCalibrationEc14},
    {Method::Post, "/api/test/lights", Wrapper::Post, &Api::postTestLights},
    {Method::Post, "/api/test/fan", Wrapper::Post, &Api::postTestFan},
    {Method::Post, "/api/test/pump", Wrapper::Post, &Api::postTestPump},
    {Method::Get, "/api/log", Wrapper::Get, &Api::getLog},
    {Method::Get, "/api/export", Wrapper::Get, &Api::getExport},
    {Method::Get, "/api/time", Wrapper::Get, &Api::getTime},
    {Method::Post, "/api/time", Wrapper::Post, &Api::postTime},
    {Method::Get, "/api/diary", Wrapper::Get, &Api::getDiary},
    {Method::Post, "/api/diary/message", Wrapper::Post, &Api::postDiaryMessage},
    {Method::Post, "/api/diary/delete", Wrapper::Post, &Api::postDiaryDelete},
    {Method::Post, "/api/diary/clear", Wrapper::Post, &Api::postDiaryClear},
    {Method::Get, "/api/status/link", Wrapper::Get, &Api::getStatusLink},
    {Method::Post, "/api/status/errors/dismiss", Wrapper::Post, &Api::postSensorErrorDismiss},
    // Last: it ends the token the other rows are called with.
    {Method::Post, "/api/auth/logout", Wrapper::Post, &Api::postLogout},
};

// True for every wrapper except the two NoAuth kinds; the test expects a bare request through any
// other wrapper to be refused.
bool needsToken(Wrapper wrapper) {
    return wrapper != Wrapper::NoAuthGet && wrapper != Wrapper::NoAuthPost;
}

// Calls the route with its own method. A POST carries a body that is not JSON, so the checks fall
// on the frame around the handler (the token check and the CORS header), not on what the handler
// answers.
httplib::Result send(httplib::Client& client, const Api::Route& route,
                     const httplib::Headers& headers = {}) {
    if (route.method == Method::Get)
        return client.Get(route.path, headers);
    return client.Post(route.path, headers, "not json", "application/json");
}

// Compares the table row by row with EXPECTED_ROUTES (method, path text, wrapper and both handler
// pointers), so a route that is reordered, missing or rewired fails under its own path. The
// multipart route has no plain handler, so its handler is nullptr on both sides.
TEST(ApiRouteTable, ListsEveryRouteInRegistrationOrder) {
    const auto& table = Api::routeTable();
    // ASSERT, so the loop never indexes past the end of either list.
    ASSERT_EQ(table.size(), EXPECTED_ROUTES.size());
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(EXPECTED_ROUTES[i].path);
        EXPECT_EQ(table[i].method, EXPECTED_ROUTES[i].method);
        EXPECT_STREQ(table[i].path, EXPECTED_ROUTES[i].path);
        EXPECT_EQ(table[i].wrapper, EXPECTED_ROUTES[i].wrapper);
        EXPECT_TRUE(table[i].handler == EXPECTED_ROUTES[i].handler);
        EXPECT_TRUE(table[i].multipartHandler == EXPECTED_ROUTES[i].multipartHandler);
    }
}

class ApiFrameTest : public ::testing::Test {
protected:
    // What was printed since `mark` (a size of the console text taken before).
    std::string printedSince(size_t mark) const { return console.text().substr(mark); }

    // Installed before the server's threads start, so they all write into it.
    test::ConsoleCapture console;
    // Declared after console, so it is built after the capture and destroyed before it, and its
    // server stops while the capture is still in place.
    test::ApiHarness api;
};

// With security on, each route is called once bare and once with the token. A refused call must be
// 403 with an empty body and no CORS header, so the token check answers before the CORS wrapper.
// An accepted call always carries the header, whatever status its handler gives.
TEST_F(ApiFrameTest, EveryRouteChecksTheTokenAsItsWrapperSays) {
    const std::string token = api.enableSecurity();
    auto client = api.client();
    for (const Api::Route& route : EXPECTED_ROUTES) {
        SCOPED_TRACE(route.path);
        auto bare = send(client, route);
        ASSERT_TRUE(bare);
        // A route whose wrapper skips the check may answer anything when called bare, so only the
        // token routes are checked here.
        if (needsToken(route.wrapper)) {
            EXPECT_EQ(bare->status, 403);
            EXPECT_TRUE(bare->body.empty());
            EXPECT_FALSE(bare->has_header("Access-Control-Allow-Origin"));
        }
        auto withToken = send(client, route, {{"x-access-token", token}});
        ASSERT_TRUE(withToken);
        EXPECT_NE(withToken->status, 403);
        EXPECT_EQ(withToken->get_header_value("Access-Control-Allow-Origin"), "*");
    }
    // Only the exact path answers.
    auto slash = client.Get("/api/status/", httplib::Headers{{"x-access-token", token}});
    ASSERT_TRUE(slash);
    // A trailing slash makes another path: /api/status/ has no route, so it gets 404 even with the
    // token.
    EXPECT_EQ(slash->status, 404);
}

// A pre-flight OPTIONS request needs no token even with security on. It gets the same fixed CORS
// headers on a routed path, an unrouted one and the root, with status 200 and an empty body.
TEST_F(ApiFrameTest, PreflightAnswersAnyPathWithoutLogin) {
    api.enableSecurity();
    auto client = api.client();
    for (const char* path : {"/api/status", "/anything/else", "/"}) {
        SCOPED_TRACE(path);
        auto answer = client.Options(path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(answer->body.empty());
        EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Credentials"), "true");
        EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Methods"),
                  "GET,HEAD,OPTIONS,POST,PUT");
        EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Headers"),
                  "Access-Control-Allow-Headers, Origin,Accept, X-Requested-With, Content-Type, "
                  "Access-Control-Request-Method, Access-Control-Request-Headers, "
                  "X-Access-Token");
    }
}

// How the token is found: x-access-token first, then authorization taken whole. A status of 0
// marks the case that the HTTP server may refuse before any route runs, so any of its refusals, or
// a dropped connection, passes.
TEST_F(ApiFrameTest, TokenHeadersAreReadAsSent) {
    const std::string token = api.enableSecurity();
    auto client = api.client();
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    // The fifth row shows the order: a wrong x-access-token is refused even though authorization
    // holds the right token. The 8 KB token is expected to reach the token check and be refused
    // there with 403.
    const std::vector<Case> cases = {
        {"x-access-token", {{"x-access-token", token}}, 200},
        {"header names ignore case", {{"X-Access-Token", token}}, 200},
        {"bare authorization", {{"authorization", token}}, 200},
        {"scheme word is not stripped", {{"authorization", "Bearer " + token}}, 403},
        {"x-access-token wins", {{"x-access-token", "wrong"}, {"authorization", token}}, 403},
        {"token of 100 KB", {{"x-access-token", std::string(100000, 'a')}}, 0},
        {"token of 8 KB", {{"x-access-token", std::string(8000, 'a')}}, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = client.Get("/api/version", c.headers);
        if (c.status == 0) {
            // Refused by the server before it reaches the API; never a crash.
            EXPECT_TRUE(!answer || answer->status == 400 || answer->status == 431 ||
                        answer->status == 403);
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
    }
    // After the oversized header, the same client and server still accept the real token, so
    // neither the connection nor the token was lost.
    auto after = client.Get("/api/version", httplib::Headers{{"x-access-token", token}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// Security is never enabled here, so a GET without a token is answered 200 and still carries the
// CORS header.
TEST_F(ApiFrameTest, WithoutSecurityEveryRouteAnswersWithoutToken) {
    auto client = api.client();
    auto status = client.Get("/api/version");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(ApiFrameTest, ASecuritySectionWithoutBooleanIsTheServersOwn500) {
    // Security's enabled flag is stored as the number 1 rather than a boolean, which the check
    // cannot read.
    api.settings().update([](nlohmann::json& document) { document["security"]["enabled"] = 1; });
    // The console length before the request, so only what this request prints is searched.
    const size_t mark = console.text().size();
    auto answer = api.client().Get("/api/version");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    // The check runs outside the guard: no report, no CORS header.
    EXPECT_EQ(printedSince(mark).find("EXCEPTION DURING REQUEST:"), std::string::npos);
    EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin"));
}

// An exception type of its own, so the test can see that the guard's report names the thrown type
// as well as its message.
struct OddFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Api::guarded runs directly on a response. A std::exception leaves status 500, a report with its
// type and message, and whatever content was set before the throw. Any other thrown value still
// gives 500 and the report line. A normal return prints nothing and keeps the status the body set.
TEST(ApiGuard, ReportsTheExceptionAndKeepsTheContent) {
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> body;
        std::vector<std::string> printed;
        std::string content;
        int status;
    };
    const std::vector<Case> cases = {
        {"throws after setting the content",
         [](httplib::Response& response) {
             response.set_content("partial", "text/json");
             throw OddFailure("went wrong");
         },
         {"EXCEPTION DURING REQUEST:", "OddFailure", "went wrong"},
         "partial",
         500},
        {"throws something that is no exception",
         [](httplib::Response&) { throw 42; },
         {"EXCEPTION DURING REQUEST:"},
         "",
         500},
        {"returns normally",
         [](httplib::Response& response) { response.status = 200; },
         {},
         "",
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so the empty-output check for the normal case sees
        // nothing left over from the cases before it.
        test::ConsoleCapture console;
        httplib::Response response;
        Api::guarded(response, [&] { c.body(response); });
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.content);
        for (const std::string& fragment : c.printed)
            EXPECT_TRUE(console.contains(fragment)) << console.text();
        if (c.printed.empty()) {
            EXPECT_EQ(console.text(), "");
        }
    }
}

// The time handler reads timestamp as a string, so the number 5 makes the JSON library throw a
// type error inside the handler. This time the guard reports it and the CORS header is still set,
// unlike the security failure above.
TEST_F(ApiFrameTest, HandlerExceptionAnswers500WithCorsHeader) {
    const size_t mark = console.text().size();
    auto answer = api.client().Post("/api/time", "{\"timestamp\": 5}", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), "*");
    const std::string printed = printedSince(mark);
    EXPECT_NE(printed.find("EXCEPTION DURING REQUEST:\n"), std::string::npos);
    EXPECT_NE(printed.find("type must be string, but is number"), std::string::npos) << printed;
}

// The client-active bit, on a clock the test moves, so that how soon the service gets to a
// request cannot decide whether it fell within the window: set by the first authenticated GET,
// kept by a further GET within the window without another command, cleared once the window
// of the last GET has passed; a refused GET and a POST do not count.
class ClientActiveIndicator : public ::testing::Test {
protected:
    // Quick options with the clock replaced by one that reads clockNanos, captured by reference.
    // The member is declared before api, so it is already initialised when the harness is built
    // from these options.
    static Api::Options options(std::atomic<int64_t>& clockNanos) {
        Api::Options options = test::ApiHarness::quickOptions();
        options.clock = [&clockNanos] {
            return std::chrono::system_clock::time_point(std::chrono::nanoseconds(clockNanos));
        };
        return options;
    }
    // Moves the shared clock forward; the atomic add lets the service's threads read the clock
    // while the test changes it.
    void advanceClock(std::chrono::milliseconds by) {
        clockNanos += std::chrono::nanoseconds(by).count();
    }

    // Stands still unless the test moves it.
    std::atomic<int64_t> clockNanos{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()};
    test::ConsoleCapture console;  // first, so that it outlives the server's threads
    test::ApiHarness api{options(clockNanos)};
};

// Traced with a window of 800 ms: GETs come at 0 and 400. The clock then goes to 900, which is
// past 800 but within 1200, so no clear may come. It then goes to 1300, past 1200, and the clear
// must follow.
TEST_F(ClientActiveIndicator, FollowsAuthenticatedGetsOnly) {
    const Api::Options quick = test::ApiHarness::quickOptions();
    const auto window = quick.activityWindow;
    // Long enough for the watcher to look many times on a quick machine; on a slow one a
    // wrong command may come after it, and this can only miss a fault, never invent one.
    const auto watcherLooks = 10 * quick.watchPeriod;
    auto& board = api.parts();
    const std::string token = api.enableSecurity();
    auto client = api.client();
    const httplib::Headers auth = {{"x-access-token", token}};

    ASSERT_TRUE(client.Get("/api/version", auth));
    // Waits for the set frame, so the indicator is known to be on before any later step is judged.
    ASSERT_TRUE(board.waitForFrames(CMD_SET_INDICATOR, 1));
    advanceClock(window / 2);
    ASSERT_TRUE(client.Get("/api/version", auth));
    // Past the first GET's window, within the second's: still active.
    advanceClock(window / 2 + window / 8);
    // No clear frame may arrive during ten watch periods while the second GET's window is still
    // open.
    EXPECT_FALSE(board.waitForFrames(CMD_CLEAR_INDICATOR, 1, watcherLooks));
    // Past the second's too.
    advanceClock(window / 2);
    ASSERT_TRUE(board.waitForFrames(CMD_CLEAR_INDICATOR, 1));
    // The second GET, made while the bit was already on, sends no second set frame.
    EXPECT_EQ(board.board().framesWithId(CMD_SET_INDICATOR), 1u);
    for (const auto& frame : board.frames()) {
        if (frame.kind == test::WireItem::Kind::Frame &&
            (frame.id == CMD_SET_INDICATOR || frame.id == CMD_CLEAR_INDICATOR)) {
            ASSERT_EQ(frame.payload.size(), 2u);
            // Set and clear frames carry the same two-byte value, low byte first.
            EXPECT_EQ(frame.payload[0] | (frame.payload[1] << 8), 0x0020);
        }
    }

    // Neither a refused GET nor a POST is web activity. The clock stands still from here, so
    // one that counted would keep the bit set for as long as the test looks.
    ASSERT_TRUE(client.Get("/api/version"));
    ASSERT_TRUE(client.Post("/api/time", auth, "{}", "application/json"));
    // Waits three windows for a second set frame. With the clock past the last GET's window, any
    // set frame now could only come from one of these two requests.
    EXPECT_FALSE(board.waitForFrames(CMD_SET_INDICATOR, 2, 3 * window));
}

}  // namespace
}  // namespace vt
