// The routes of the system, climate and mail settings and of the device's identity, through
// HTTP against the components in a sandbox.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/ApiHarness.h"
#include "support/ConsoleCapture.h"

namespace vt {
namespace {

using nlohmann::json;

// A valid climate body with 19 leaf values under 12 top-level keys. Some values have a kind other
// than the stored one (true for daynight.day, 850.9 for co2), and the conversion test checks them.
const json CLIMATE_BODY = json::parse(R"({
    "is_tent": false, "has_lights": true, "has_co2": true, "enable_lights": false,
    "enable_co2": true, "daynight": {"day": true, "night": 72000},
    "day": {"temperature": 23.1, "humidity": 55}, "night": {"temperature": 19, "humidity": 60},
    "lights": {"sunrise": 10, "sunset": 20, "maxtemp": 29.5},
    "fan": {"min_speed": 15, "max_speed_day": 90, "max_speed_night": 60},
    "co2": 850.9, "co2fan": 20})");

class SettingsRoutesTest : public ::testing::Test {
protected:
    httplib::Result post(const std::string& path, const json& body) {
        // Unlike the security tests, the body here goes out as application/json.
        return client.Post(path.c_str(), body.dump(), "application/json");
    }
    // Uses EXPECT, not ASSERT, and returns null when no answer came, so a failed request shows up
    // as a mismatch in the caller and not as a crash.
    json getJson(const std::string& path) {
        auto answer = client.Get(path.c_str());
        EXPECT_TRUE(answer);
        if (!answer)
            return nullptr;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
        return json::parse(answer->body);
    }
    // Counts only entries whose text matches exactly, one per accepted climate post.
    size_t climateLogEntries() {
        size_t count = 0;
        for (const auto& entry : api.parts().messages().getLog())
            count += entry.message == "Climate settings have been changed";
        return count;
    }

    test::ConsoleCapture console;  // first, so that it outlives the server's worker threads
    test::ApiHarness api;
    httplib::Client client = api.client();
};

TEST_F(SettingsRoutesTest, IdentityViewsAndInfoWithoutLogin) {
    // /api/settings/ gives the same object as /api/settings/general.
    const json general = getJson("/api/settings/general");
    EXPECT_EQ(general, getJson("/api/settings/"));
    EXPECT_EQ(
        general,
        (json{{"description", "My grow box"}, {"hwid", "HWID_123456"}, {"name", "Veltrano"}}));

    api.enableSecurity();
    // Once login is on, the general settings need a token, yet /api/info hands out the same object
    // without one.
    EXPECT_EQ(client.Get("/api/settings/general")->status, 403);
    EXPECT_EQ(getJson("/api/info"), general);
    EXPECT_TRUE(console.contains("GET INFO\n"));
}

TEST_F(SettingsRoutesTest, SystemIsStoredAsSentWithNullForMissingKeys) {
    // "advanced_mode" is kept as the text "yes", and keys the body lacks come back as null. hwid
    // comes from the device, not from the body.
    auto answer = post("/api/settings/system", {{"name", "Tent"}, {"advanced_mode", "yes"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "{}");
    EXPECT_EQ(getJson("/api/settings/system"), (json{{"advanced_mode", "yes"},
                                                     {"configured", nullptr},
                                                     {"description", nullptr},
                                                     {"hwid", "HWID_123456"},
                                                     {"name", "Tent"},
                                                     {"webcamrotation", nullptr}}));

    // An array body is answered 500, and the stored name from the post before is unchanged.
    EXPECT_EQ(post("/api/settings/system", json::array({1}))->status, 500);
    EXPECT_EQ(api.settings().section("system")["name"], "Tent");
    // The printed body ends its block: the next console line starts on a line of its own.
    EXPECT_TRUE(console.contains("  \"name\": \"Tent\"\n}\n")) << console.text();
}

TEST_F(SettingsRoutesTest, ClimateIsConvertedStoredLoggedAndEnteredInTheDiary) {
    ASSERT_EQ(post("/api/settings/climate", CLIMATE_BODY)->status, 200);
    const json climate = getJson("/api/settings/climate");
    // Converted on storing: true becomes 1, 850.9 is cut to 850, and 23.1 goes through a float, so
    // it comes back as 23.100000381469727.
    EXPECT_EQ(climate["daynight"]["day"], 1);
    EXPECT_EQ(climate["co2"], 850);
    EXPECT_EQ(climate["day"]["temperature"].dump(), "23.100000381469727");
    EXPECT_EQ(climate["is_tent"], false);
    EXPECT_EQ(climate.size(), 12u);
    EXPECT_EQ(climateLogEntries(), 1u);
    EXPECT_TRUE(console.contains("POSTED CLIMATE settings{"));

    // The same values again: still logged and entered.
    const size_t diaryBefore = api.diary().get().size();
    // Posting identical values still counts as a change: one more log entry and one more diary
    // entry.
    ASSERT_EQ(post("/api/settings/climate", CLIMATE_BODY)->status, 200);
    EXPECT_EQ(climateLogEntries(), 2u);
    EXPECT_EQ(api.diary().get().size(), diaryBefore + 1);
}

TEST_F(SettingsRoutesTest, AClimateBodyThatFailsAnywhereChangesNothing) {
    struct Case {
        const char* name;
        json body;
    };
    // Three failures at different places: a missing key (fan, value 15 of 19), a wrong kind at the
    // first value, and a wrong kind at the last value, so nothing checked earlier may have been
    // stored.
    json lacksFan = CLIMATE_BODY;
    lacksFan.erase("fan");
    json numberForBoolean = CLIMATE_BODY;
    numberForBoolean["is_tent"] = 1;
    json textForNumber = CLIMATE_BODY;
    textForNumber["co2fan"] = "20";
    const Case cases[] = {{"lacks fan (value 15 of 19)", lacksFan},
                          {"is_tent a number", numberForBoolean},
                          {"co2fan, the last value, a text", textForNumber}};
    // Snapshot before any case; after each failure the whole section must still equal it.
    const json before = api.settings().section("climate");
    for (const Case& c : cases) {
        EXPECT_EQ(post("/api/settings/climate", c.body)->status, 500) << c.name;
        EXPECT_EQ(api.settings().section("climate"), before) << c.name;
    }
    // No failed post left a log entry either.
    EXPECT_EQ(climateLogEntries(), 0u);
}

}  // namespace
}  // namespace vt
