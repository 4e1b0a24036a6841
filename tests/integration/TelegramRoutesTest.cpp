/*
 * Tests the HTTP route /api/network/telegram of an ApiHarness whose controller builds a
 * TelegramBot aimed at a FakeBotApi. GET reports the bot's state as JSON, and POST switches the
 * bot and stores the token in the harness's settings. The fixture's destructor runs after every
 * test and fails it if the token's secret part appeared in captured console output.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/ApiHarness.h"
#include "support/ConsoleCapture.h"
#include "support/FakeBotApi.h"
#include "telegram/TelegramBot.h"

namespace vt {
namespace {

using nlohmann::json;

constexpr char ROUTE_TOKEN[] = "777:Route_Secret-Token";

class NoNetwork : public NetworkSource {
public:
    NetworkInfo getNetworkInfo() const override { return {}; }
    TorInfo getTorInfo() const override { return {}; }
};

class TelegramRoutesTest : public ::testing::Test {
protected:
    ~TelegramRoutesTest() override {
        EXPECT_EQ(console.text().find("Route_Secret"), std::string::npos) << console.text();
    }

    // The bot gets the harness's own settings, controller and messages, so what it saves is what
    // api.settings() shows; only the network source is the fixture's, which reports empty network
    // and Tor info.
    std::unique_ptr<TelegramBot> makeBot(test::ControllerHarness& parts) {
        TelegramBot::Options options;
        options.apiBaseUrl = fake.baseUrl();
        return std::make_unique<TelegramBot>(parts.settings(), parts.controller(), network,
                                             parts.messages(), options);
    }

    json getTelegram() {
        auto answer = client.Get("/api/network/telegram");
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
        return json::parse(answer->body);
    }

    // Gives -1 when no response arrived at all, a value no HTTP status takes, so a dropped
    // connection fails the status checks.
    int post(const std::string& body) {
        auto answer = client.Post("/api/network/telegram", body, "application/json");
        return answer ? answer->status : -1;
    }

    // Members are built in declaration order: fake and network come before api so they already
    // exist when the harness's factory calls makeBot, and api comes before client, which is taken
    // from it.
    test::ConsoleCapture console;
    test::FakeBotApi fake{ROUTE_TOKEN};
    NoNetwork network;
    test::ApiHarness api{test::ApiHarness::quickOptions(),
                         [this](test::ControllerHarness& parts) { return makeBot(parts); }};
    httplib::Client client = api.client();
};

TEST_F(TelegramRoutesTest, PostSwitchesTheBotAndGetShowsItsState) {
    json state = getTelegram();
    EXPECT_EQ(state.at("enabled"), false);
    EXPECT_EQ(state.at("status"), "offline");
    EXPECT_EQ(state.at("username"), "");
    EXPECT_EQ(state.at("confirmation_code").get<std::string>().size(), 8u);
    EXPECT_EQ(state.at("unconfirmed"), 0);  // subscribed chats that must still confirm

    EXPECT_EQ(post(json{{"enabled", true}, {"token", ROUTE_TOKEN}}.dump()), 200);
    // The logged settings show only the enabled flag, not the token, which keeps the destructor's
    // console check passing.
    EXPECT_TRUE(console.contains("POSTED TELEGRAM settings{\"enabled\":true}\n"));
    state = getTelegram();
    EXPECT_EQ(state.at("status"), "connected");
    EXPECT_EQ(state.at("username"), test::FakeBotApi::USERNAME);
    EXPECT_EQ(api.settings().section("telegram").at("token"), ROUTE_TOKEN);

    // A body that is no object switches the bot off with an empty token.
    EXPECT_EQ(post("[1,2]"), 200);
    state = getTelegram();
    EXPECT_EQ(state.at("enabled"), false);
    EXPECT_EQ(state.at("status"), "offline");
    EXPECT_EQ(api.settings().section("telegram").at("token"), "");
}

TEST_F(TelegramRoutesTest, WrongKindsAnswer500AndChangeNothing) {
    EXPECT_EQ(post(json{{"enabled", true}, {"token", ROUTE_TOKEN}}.dump()), 200);
    // Each body has a wrongly typed field or is not JSON at all; after these, the status and
    // stored token from the first post must still stand.
    for (const char* body :
         {R"({"enabled":"true","token":"x"})", R"({"enabled":false,"token":5})", "not json"}) {
        EXPECT_EQ(post(body), 500) << body;
    }
    EXPECT_EQ(getTelegram().at("status"), "connected");
    EXPECT_EQ(api.settings().section("telegram").at("token"), ROUTE_TOKEN);
}

// A bot that cannot connect when it is switched on says why and stays off, also after a restart.
TEST_F(TelegramRoutesTest, AFailedFirstConnectionAnswersItsReasonAndLeavesTheBotOff) {
    auto answer =
        client.Post("/api/network/telegram", R"({"enabled":true,"token":"1:Route_Secret-Wrong"})",
                    "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
    // The reason must name the failed getMe call and say the bot stays off, yet leave out the
    // posted token.
    const std::string reason = json::parse(answer->body).at("error").get<std::string>();
    EXPECT_NE(reason.find("stays off"), std::string::npos) << reason;
    EXPECT_NE(reason.find("getMe"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("Route_Secret"), std::string::npos) << reason;

    const json state = getTelegram();
    EXPECT_EQ(state.at("enabled"), false);
    EXPECT_EQ(state.at("status"), "offline");
    EXPECT_EQ(api.settings().section("telegram").at("enabled"), false);
}

}  // namespace
}  // namespace vt
