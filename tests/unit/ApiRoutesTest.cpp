// The routes of status, version and time, the controller settings, the timers and security,
// through HTTP against the components in a sandbox.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/Api.h"
#include "api/PasswordHash.h"
#include "link/BoardProtocol.h"
#include "records/Diary.h"
#include "records/MessageService.h"
#include "support/ApiHarness.h"
#include "support/ConsoleCapture.h"
#include "support/WallClockWindow.h"
#include "support/WorkingDirectory.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The keys of a JSON object text in the order they are written.
std::vector<std::string> keysInOrder(const std::string& text) {
    std::vector<std::string> keys;
    // A key is a quoted run of lowercase letters, digits and underscores followed by a colon,
    // taken in the order the regex meets them, keys of nested objects included. A string value
    // shaped like a key would be taken too.
    const std::regex key("\"([a-z_0-9]+)\":");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key);
         it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    return keys;
}

class ApiRoutesTest : public ::testing::Test {
protected:
    // Posts the body with a JSON content type whatever the body holds, so malformed bodies reach
    // the handler too.
    httplib::Result post(const std::string& path, const std::string& body) {
        return client.Post(path.c_str(), body, "application/json");
    }
    // Checks for a 200 text/json answer and returns its body parsed.
    json getJson(const std::string& path) {
        auto answer = client.Get(path.c_str());
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
        return json::parse(answer->body);
    }
    // Counts the frames with this id that the fake board has received so far; tests take this
    // count before acting and then wait for one more.
    size_t framesWith(uint8_t id) { return api.parts().board().framesWithId(id); }
    // The payload of the latest frame with `id` the link has sent.
    test::Bytes lastPayload(uint8_t id) {
        // Empty if no frame with the id was sent; each later frame overwrites the one before, so
        // the last one wins.
        test::Bytes payload;
        for (const auto& frame : api.parts().frames())
            if (frame.kind == test::WireItem::Kind::Frame && frame.id == id)
                payload = frame.payload;
        return payload;
    }

    // What was printed since `mark` (a size of the console text taken before).
    std::string printedSince(size_t mark) const { return console.text().substr(mark); }
    bool printed(size_t mark, const std::string& fragment) const {
        return printedSince(mark).find(fragment) != std::string::npos;
    }

    // Installed before the server's threads start, so they all write into it.
    test::ConsoleCapture console;
    test::ApiHarness api;
    // Built from api, which is declared just before it and so is already running when the client
    // is made.
    httplib::Client client = api.client();
};

// The first answer, before any report, checks the shape: 22 keys in sorted order, compact with no
// spaces, a zero temperature still written with a decimal point, and version 2.0.0.
TEST_F(ApiRoutesTest, StatusHasTwentyTwoSortedKeysWithWidenedFloats) {
    auto first = client.Get("/api/status");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get_header_value("Content-Type"), "text/json");
    const std::vector<std::string> order = {
        "chiller",     "co2",           "co2_vent",    "cooler",   "dehumidify",
        "dosing_ec",   "dosing_phdown", "dosing_phup", "ec",       "fan_out",
        "fan_rpm",     "heating",       "humidify",    "humidity", "is_day",
        "light",       "light_percent", "nl_temp",     "ph",       "settings_timestamp",
        "temperature", "version"};
    EXPECT_EQ(keysInOrder(first->body), order);
    EXPECT_NE(first->body.find("\"temperature\":0.0,"), std::string::npos) << first->body;
    EXPECT_NE(first->body.find("\"settings_timestamp\":0,"), std::string::npos);
    EXPECT_NE(first->body.find("\"version\":\"2.0.0\""), std::string::npos);
    EXPECT_EQ(first->body.find(' '), std::string::npos);

    // A report whose values show the encoding: 0.1f widens to 0.10000000149011612 as a double, NaN
    // and infinity become null, a whole float keeps its .0, and the 64-bit settings timestamp
    // stays an exact integer.
    ControlStatus status{};
    status.temperature = 0.1f;
    status.humidity = std::numeric_limits<float>::quiet_NaN();
    status.co2 = std::numeric_limits<float>::infinity();
    status.is_day = 1.0f;
    status.settings_timestamp = 1700000000123;
    api.parts().sendRecord(CMD_CONTROL_STATUS, status);
    // Waits until the service has taken in the record, so the next GET sees it.
    ASSERT_TRUE(api.parts().sync());
    auto second = client.Get("/api/status");
    ASSERT_TRUE(second);
    for (const char* part :
         {"\"temperature\":0.10000000149011612", "\"humidity\":null", "\"co2\":null",
          "\"is_day\":1.0", "\"settings_timestamp\":1700000000123"}) {
        EXPECT_NE(second->body.find(part), std::string::npos) << part << " in " << second->body;
    }
    EXPECT_EQ(getJson("/api/version"), json({{"version", "2.0.0"}}));
}

// The answer is kept between requests; each of these changes must still reach the next one.
TEST_F(ApiRoutesTest, StatusAnswerFollowsEveryNewReportAndVersionFile) {
    // The version is read from res/mwversion.json under the working directory, so the test moves
    // the process into a sandbox folder that holds its own file.
    const std::string dir = api.parts().sandbox().path("/work");
    const std::string file = dir + "/res/mwversion.json";
    test::writeFile(file, R"({"version": "3.0.0"})");
    test::WorkingDirectory working(dir);
    auto answer = [&] { return getJson("/api/status"); };
    auto report = [&](float temperature, uint64_t settingsTimestamp) {
        ControlStatus status{};
        status.temperature = temperature;
        status.settings_timestamp = settingsTimestamp;
        api.parts().sendRecord(CMD_CONTROL_STATUS, status);
        ASSERT_TRUE(api.parts().sync());
    };

    EXPECT_EQ(answer().at("version"), "3.0.0");
    EXPECT_EQ(answer().at("temperature"), 0.0);
    // Each report changes what the cached answer must show: first the temperature, then only the
    // settings timestamp.
    report(21.5f, 7);
    EXPECT_EQ(answer().at("temperature"), 21.5);
    // A report equal to the one before but for one field.
    report(21.5f, 8);
    EXPECT_EQ(answer().at("settings_timestamp"), 8u);
    EXPECT_EQ(answer().size(), 22u);

    struct Change {
        const char* how;
        const char* content;
        bool replace;  // written beside and moved over the file, as an update does
    };
    const std::vector<Change> changes = {
        {"rewritten longer", R"({"version": "3.0.10"})", false},
        {"replaced, same size", R"({"version": "3.0.11"})", true},
        {"rewritten shorter", R"({"version": "4"})", false},
    };
    // Each change must show its new version on the next GET while the last reported temperature
    // stays, so reading a new file does not drop the report's values.
    for (const Change& change : changes) {
        SCOPED_TRACE(change.how);
        if (change.replace) {
            test::writeFile(file + ".new", change.content);
            ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
        } else {
            test::writeFile(file, change.content);
        }
        const json status = answer();
        EXPECT_EQ(status.at("version"), json::parse(change.content).at("version"));
        EXPECT_EQ(status.at("temperature"), 21.5);
    }
    // With the version file gone, the status route fails with 500.
    std::filesystem::remove(file);
    auto missing = client.Get("/api/status");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500);
}

TEST_F(ApiRoutesTest, StatusLinkTellsTheAgeOfTheLatestReport) {
    // Before any report, the age is null and both lists are empty.
    EXPECT_EQ(getJson("/api/status/link"), json({{"report_age_ms", nullptr},
                                                 {"sensor_errors", json::array()},
                                                 {"timers", json::array()}}));

    auto age = [&] { return getJson("/api/status/link").at("report_age_ms").get<int64_t>(); };
    // Takes the steady time before sending, so the age the service reports can never exceed the
    // time measured since then.
    auto sendReport = [&] {
        const auto sent = std::chrono::steady_clock::now();
        api.parts().sendRecord(CMD_CONTROL_STATUS, ControlStatus{});
        EXPECT_TRUE(api.parts().sync());
        return sent;
    };
    auto since = [](std::chrono::steady_clock::time_point then) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - then)
            .count();
    };

    const auto firstSent = sendReport();
    const int64_t first = age();
    EXPECT_GE(first, 0);
    EXPECT_LE(first, since(firstSent));
    // After sleeping 30 ms with no new report, the age must have grown by at least that much.
    std::this_thread::sleep_for(30ms);
    const int64_t later = age();
    EXPECT_GE(later, first + 30);
    EXPECT_LE(later, since(firstSent));

    // A new report restarts the age: it is now bounded by the time since the second send, not the
    // first.
    const auto secondSent = sendReport();
    EXPECT_LE(age(), since(secondSent));
}

// A sensor failure the board reports stands beside its reading until the board reports the
// reading again after it was absent, or until it is dismissed.
TEST_F(ApiRoutesTest, StatusLinkTellsTheSensorFailuresThatStand) {
    auto errors = [&] { return getJson("/api/status/link").at("sensor_errors"); };
    auto readings = [&] {
        std::vector<std::string> names;
        for (const auto& error : errors())
            names.push_back(error.at("reading").get<std::string>());
        return names;
    };
    auto report = [&](float temperature) {
        ControlStatus status{};
        status.temperature = temperature;
        status.humidity = 50.0f;
        status.co2 = 600.0f;
        api.parts().sendRecord(CMD_CONTROL_STATUS, status);
        ASSERT_TRUE(api.parts().sync());
    };

    // since_ms is wall-clock milliseconds taken while the record was handled, so it must fall
    // inside the window opened before sending and closed after sync.
    test::WallClockWindow window;
    api.parts().sendRecord(
        CMD_MESSAGES, Messages{static_cast<uint16_t>(MSG_TEMP_SENSOR_ERROR | MSG_CO2_SENSOR_ERROR |
                                                     MSG_CO2_LOW)});
    ASSERT_TRUE(api.parts().sync());
    window.close();
    const json standing = errors();
    // Three flags are sent, but only the two sensor failures stand, temperature before co2; the
    // low-CO2 flag is not one of them.
    ASSERT_EQ(standing.size(), 2u) << standing;
    EXPECT_EQ(standing[0].at("reading"), "temperature");
    EXPECT_EQ(standing[1].at("reading"), "co2");
    for (const auto& error : standing) {
        EXPECT_GE(error.at("since_ms").get<uint64_t>(), window.earliest()) << window.describe();
        EXPECT_LE(error.at("since_ms").get<uint64_t>(), window.latest()) << window.describe();
    }

    // A number reported all along may be a stale one: the failures stand.
    report(21.0f);
    EXPECT_EQ(readings(), (std::vector<std::string>{"temperature", "co2"}));
    // NaN marks the reading as absent, which lets the next number clear the failure.
    report(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(readings(), (std::vector<std::string>{"temperature", "co2"}));
    // Back after it was absent: the temperature sensor works again.
    report(21.5f);
    EXPECT_EQ(readings(), (std::vector<std::string>{"co2"}));

    struct Dismissal {
        std::string body;
        int status;
    };
    // ph, a number and a missing reading are refused with 400. humidity answers 200 although no
    // humidity failure stands, and co2 clears the last failure.
    const std::vector<Dismissal> dismissals = {
        {R"({"reading": "ph"})", 400},       {R"({"reading": 3})", 400},     {R"({})", 400},
        {R"({"reading": "humidity"})", 200}, {R"({"reading": "co2"})", 200},
    };
    for (const Dismissal& dismissal : dismissals) {
        SCOPED_TRACE(dismissal.body);
        auto answer = post("/api/status/errors/dismiss", dismissal.body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, dismissal.status);
        if (dismissal.status == 200)
            EXPECT_EQ(answer->body, "{}");
        else
            EXPECT_NE(answer->body.find("error"), std::string::npos);
    }
    EXPECT_EQ(errors(), json::array());
}

// Each timer with whether it is on now, as the states the board is sent: timers chosen to be
// on or off at every time of day.
TEST_F(ApiRoutesTest, StatusLinkTellsWhichTimersAreOnNow) {
    // One timer that is periodic, enabled, for both phases, with period and duration 1; each case
    // changes one field of a copy of it.
    Timer always;
    always.periodic = true;
    always.enabled = true;
    always.day = true;
    always.night = true;
    always.period = 1;
    always.duration = 1;
    struct Case {
        std::string name;
        Timer timer;
        bool on;
    };
    std::vector<Case> cases = {
        {"Air pump", always, true},
        {"Mister", always, false},
        {"Lamp", always, false},
        {"Night only", always, true},
    };
    // Mister differs from Air pump only by being disabled, and must be off.
    cases[1].timer.enabled = false;
    cases[2].timer.periodic = false;  // windows, and none
    cases[3].timer.day = false;       // the day phase set empty below: night at all times
    std::vector<Timer> timers;
    json expected = json::array();
    for (auto& c : cases) {
        c.timer.name = c.name;
        timers.push_back(c.timer);
        expected.push_back({{"name", c.name}, {"enabled", c.timer.enabled}, {"on", c.on}});
    }
    ControlSettings settings = api.controller().getSettings();
    settings.daynight_day = 0;
    settings.daynight_night = 0;
    api.controller().setSettings(settings);
    api.controller().setTimers(timers);

    EXPECT_EQ(getJson("/api/status/link").at("timers"), expected);
    // The frame count before the explicit send, so the wait below is for this frame and not an
    // earlier one.
    const size_t sent = framesWith(CMD_TIMER_STATES);
    api.controller().sendTimerStates();
    ASSERT_TRUE(api.parts().waitForFrames(CMD_TIMER_STATES, sent + 1));
    const test::Bytes states = lastPayload(CMD_TIMER_STATES);
    ASSERT_EQ(states.size(), 2u);
    // The two state bytes are compared with fixed values that these four timers must give.
    EXPECT_EQ(states[0], 0x0F);
    EXPECT_EQ(states[1], 0x09);
}

// The lists are written element by element into the answer: it must still be one JSON array
// equal to the records, in their order.
TEST_F(ApiRoutesTest, MessagesAndDiaryAnswerTheirWholeListsCompact) {
    EXPECT_EQ(client.Get("/api/messages")->body, "[]");
    EXPECT_EQ(client.Get("/api/diary")->body, "[]");
    api.parts().messages().addMessage("warn_co2_low", VERBOSITY_WARNING);
    api.parts().messages().addMessage("err_wifi_connect", VERBOSITY_WARNING);
    api.diary().addMessage("first");
    api.diary().addMessage("second");

    auto messages = client.Get("/api/messages");
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->get_header_value("Content-Type"), "text/json");
    json expected = json::array();
    // The expected text is the messages serialised through their own JSON conversion and dumped
    // compact, so the streamed answer must match it byte for byte.
    for (const Message& message : api.parts().messages().getMessages())
        expected.push_back(message);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(messages->body, expected.dump());

    auto diary = client.Get("/api/diary");
    ASSERT_TRUE(diary);
    EXPECT_EQ(diary->get_header_value("Content-Type"), "text/json");
    // The diary is compared with a compact dump that replaces invalid UTF-8, so the streamed text
    // must match that dump exactly.
    EXPECT_EQ(diary->body, api.diary().get().dump(-1, ' ', false, json::error_handler_t::replace));
    const json entries = json::parse(diary->body);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].at("data"), "first");
    EXPECT_EQ(entries[1].at("data"), "second");
}

TEST_F(ApiRoutesTest, TimeIsReadInMillisecondsAndSetFromALeadingDigitText) {
    test::WallClockWindow window;
    // The GET returns wall-clock milliseconds, which must fall in the window around the request.
    const uint64_t reported = getJson("/api/time").at("timestamp").get<uint64_t>();
    window.close();
    EXPECT_GE(reported, window.earliest()) << window.describe();
    EXPECT_LE(reported, window.latest()) << window.describe();

    struct Case {
        const char* body;
        uint64_t set;  // 0: refused with 500
    };
    // The text is read as an unsigned decimal after leading spaces and stops at the first
    // non-digit, so "  42abc" gives 42. The largest 64-bit value is kept and one more overflows
    // and is refused. A sign, no digits, a JSON number, a missing key, an array and unparsable
    // text are refused too.
    const std::vector<Case> cases = {
        {R"({"timestamp":"1700000000123"})", 1700000000123},
        {R"({"timestamp":"  42abc"})", 42},
        {R"({"timestamp":"18446744073709551615"})", 18446744073709551615u},
        {R"({"timestamp":1700000000123})", 0},
        {R"({"timestamp":"abc"})", 0},
        {R"({"timestamp":"-5"})", 0},
        {R"({"timestamp":""})", 0},
        {R"({"timestamp":"18446744073709551616"})", 0},
        {R"({"other":"1"})", 0},
        {R"(["1"])", 0},
        {"not json", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Cleared for each case, so ran() sees only the commands this case started.
        api.parts().runner().clear();
        const size_t setTimes = framesWith(CMD_SET_TIME);
        const size_t mark = console.text().size();
        auto answer = post("/api/time", c.body);
        ASSERT_TRUE(answer);
        // A refused value prints nothing, runs no date command and sends the board no time frame
        // within 200 ms.
        if (c.set == 0) {
            EXPECT_EQ(answer->status, 500);
            EXPECT_FALSE(printed(mark, "POSTED TIME"));
            EXPECT_FALSE(api.parts().runner().ran("date"));
            EXPECT_FALSE(api.parts().waitForFrames(CMD_SET_TIME, setTimes + 1, 200ms));
            continue;
        }
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "");
        EXPECT_FALSE(answer->has_header("Content-Type"));
        EXPECT_TRUE(printed(mark, "POSTED TIME" + std::to_string(c.set) + "\n"));
        EXPECT_TRUE(printed(mark, "SYSTEM TIME"));
        // The system clock is set in whole seconds: 1700000000123 ms runs date with @1700000000,
        // while the board gets the full milliseconds.
        EXPECT_TRUE(api.parts().runner().ran("date +%s -s @" + std::to_string(c.set / 1000)));
        ASSERT_TRUE(api.parts().waitForFrames(CMD_SET_TIME, setTimes + 1));
        uint64_t sent = 0;
        const auto payload = lastPayload(CMD_SET_TIME);
        ASSERT_EQ(payload.size(), sizeof(sent));
        // The frame's payload is the 8-byte value copied as it is, compared with the milliseconds
        // posted.
        std::memcpy(&sent, payload.data(), sizeof(sent));
        EXPECT_EQ(sent, c.set);
    }
}

TEST_F(ApiRoutesTest, ControllerViewPostedBackNeedsATextTimestamp) {
    // The view as GET gives it: no ook_code, a numeric timestamp, and typed flags and numbers.
    json view = getJson("/api/settings/controller");
    EXPECT_FALSE(view.contains("ook_code"));
    EXPECT_EQ(view.at("timers"), json::array());
    EXPECT_TRUE(view.at("timestamp").is_number_unsigned());
    EXPECT_EQ(view.at("heater").at("enabled").type(), json::value_t::boolean);
    EXPECT_TRUE(view.at("lights").at("max").is_number_float());
    EXPECT_TRUE(view.at("daynight").at("day").is_number_unsigned());

    const json sectionBefore = api.settings().section("controller");
    const size_t diaryBefore = api.diary().get().size();
    const size_t settingsFrames = framesWith(CMD_SETTINGS);

    struct Refused {
        const char* name;
        json body;
    };
    // Each refused body has exactly one fault. flagAsNumber first turns the timestamp into text,
    // then breaks heater.enabled. missingKey mends the flag and drops fan.day.max_speed.
    // textNumber puts that key back as the text "5".
    json flagAsNumber = view;
    flagAsNumber["timestamp"] = std::to_string(view["timestamp"].get<uint64_t>());
    flagAsNumber["heater"]["enabled"] = 1;
    json missingKey = flagAsNumber;
    missingKey["heater"]["enabled"] = true;
    missingKey["fan"]["day"].erase("max_speed");
    json textNumber = missingKey;
    textNumber["fan"]["day"]["max_speed"] = "5";
    for (const Refused& c :
         {Refused{"the view as it is", view}, Refused{"a flag given as 1", flagAsNumber},
          Refused{"a missing key", missingKey}, Refused{"a number as text", textNumber},
          Refused{"an array", json::array()}}) {
        SCOPED_TRACE(c.name);
        auto answer = post("/api/settings/controller", c.body.dump());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
    }
    // After the refusals nothing has changed: the stored section, the diary length, and no
    // settings frame within 300 ms.
    EXPECT_EQ(api.settings().section("controller"), sectionBefore);
    EXPECT_EQ(api.diary().get().size(), diaryBefore);
    EXPECT_FALSE(api.parts().waitForFrames(CMD_SETTINGS, settingsFrames + 1, 300ms));
}

TEST_F(ApiRoutesTest, AChangedControllerValueReachesBoardSectionAndDiary) {
    json body = getJson("/api/settings/controller");
    // The timestamp text is read up to its first non-digit after the spaces, giving 1700000000999.
    body["timestamp"] = "  1700000000999 and more";
    body["lights"]["max"] = 0.1;
    // An ook_code in the body is not taken: the board and the section keep the value read from the
    // section before.
    body["ook_code"] = 12345;
    const uint32_t ookCode = api.settings().section("controller").at("ook_code");
    const size_t settingsFrames = framesWith(CMD_SETTINGS);

    const size_t mark = console.text().size();
    auto answer = post("/api/settings/controller", body.dump());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
    // The posted settings are printed indented by two spaces, with chiller as the first key.
    EXPECT_TRUE(printed(mark, "POSTED settings{\n  \"chiller\""));

    ASSERT_TRUE(api.parts().waitForFrames(CMD_SETTINGS, settingsFrames + 1));
    ControlSettings sent = test::recordOf<ControlSettings>(lastPayload(CMD_SETTINGS));
    EXPECT_EQ(sent.lights_max, 0.1f);
    EXPECT_EQ(sent.ook_code, ookCode);
    EXPECT_EQ(sent.timestamp, 1700000000999u);

    const json section = api.settings().section("controller");
    // The section stores the float the board got, widened to double, not the 0.1 that was posted.
    EXPECT_EQ(section.at("lights").at("max"), json(static_cast<double>(0.1f)));
    EXPECT_EQ(section.at("ook_code"), ookCode);
    const json entries = api.diary().get();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().at("type"), "control");
    EXPECT_TRUE(entries.back().at("data").dump().find("max") != std::string::npos)
        << entries.back().dump();
    bool logged = false;
    for (const auto& entry : api.parts().messages().getLog())
        logged = logged || entry.message == "Controll settings have been changed";
    EXPECT_TRUE(logged);

    auto view = client.Get("/api/settings/controller");
    ASSERT_TRUE(view);
    // The view after the change shows that widened value too.
    EXPECT_NE(view->body.find("\"max\":0.10000000149011612"), std::string::npos) << view->body;
}

TEST_F(ApiRoutesTest, TimersRoundTrip) {
    EXPECT_EQ(getJson("/api/settings/timers"), json::array());
    const json timers = json::parse(R"([
        {"periodic": true, "enabled": true, "day": true, "night": false, "period": 60,
         "duration": 15, "timepoints": [], "name": "Pump"},
        {"periodic": false, "enabled": true, "day": false, "night": false, "period": 0,
         "duration": 0, "timepoints": [{"on": 3600, "off": 7200}]}
    ])");
    const size_t mark = console.text().size();
    auto answer = post("/api/settings/timers", timers.dump());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}");
    EXPECT_TRUE(printed(mark, timers.dump() + "\n"));
    json expected = timers;
    // The second timer had no name, so it is stored and answered as "Timer".
    expected[1]["name"] = "Timer";
    EXPECT_EQ(getJson("/api/settings/timers"), expected);
    EXPECT_EQ(api.settings().section("timers"), expected);

    // An object, a mistyped flag, truncated JSON and a bare number are each refused with 500 and
    // leave the stored list as it was.
    for (const char* refused : {R"({"periodic": true})", R"([{"periodic": 1}])", "[", "7"}) {
        SCOPED_TRACE(refused);
        auto failed = post("/api/settings/timers", refused);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, 500);
    }
    EXPECT_EQ(getJson("/api/settings/timers"), expected);

    // An empty array is accepted and clears every timer.
    ASSERT_TRUE(post("/api/settings/timers", "[]"));
    EXPECT_EQ(getJson("/api/settings/timers"), json::array());
}

TEST_F(ApiRoutesTest, SecuritySettingsNeverShowThePassword) {
    // The default view: security off, user admin, and an empty password field.
    EXPECT_EQ(getJson("/api/settings/security"),
              json({{"enabled", false}, {"password", ""}, {"user", "admin"}}));

    // Turning security on without a password would let anyone in with the user name alone
    // (the length rule, SecurityRoutesTest); bodies of the wrong kind fail.
    for (const char* refused : {R"({"enabled": "yes", "user": "admin", "password": "p"})",
                                R"({"enabled": true, "user": "admin"})", "{"}) {
        SCOPED_TRACE(refused);
        auto answer = post("/api/settings/security", refused);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
    }
    // The refused posts left the token check off and stored no password.
    EXPECT_FALSE(api.api().tokens().enabled());
    EXPECT_EQ(api.settings().section("security").at("password"), "");

    const size_t mark = console.text().size();
    auto answer = post("/api/settings/security",
                       R"({"enabled": true, "user": "grower", "password": "hunter2-long"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}");
    // The posted settings are printed with the password left out.
    EXPECT_TRUE(printed(mark, "POSTED settings{\"enabled\":true,\"user\":\"grower\"}\n"))
        << printedSince(mark);
    // Mark 0 searches everything printed since the fixture began, so the plain password appeared
    // nowhere.
    EXPECT_FALSE(printed(0, "hunter2-long"));
    // Only a hash of the password is stored.
    EXPECT_TRUE(PasswordHash::isHash(api.settings().section("security").at("password")));

    // Security is on from the next request: a login, then the view with the token.
    auto refusedLogin = post("/api/auth/login", R"({"user": "grower", "password": "wrong"})");
    ASSERT_TRUE(refusedLogin);
    EXPECT_EQ(refusedLogin->status, 403);
    // A wrong password gets 403 with an empty body, yet the CORS header is still set.
    EXPECT_EQ(refusedLogin->body, "");
    EXPECT_EQ(refusedLogin->get_header_value("Access-Control-Allow-Origin"), "*");
    auto login = post("/api/auth/login", R"({"user": "grower", "password": "hunter2-long"})");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200);
    EXPECT_EQ(login->get_header_value("Content-Type"), "text/json");
    const json token = json::parse(login->body);
    // The login answer writes status before token, and the token is 36 characters long.
    EXPECT_EQ(keysInOrder(login->body), (std::vector<std::string>{"status", "token"}));
    EXPECT_EQ(token.at("status"), "ok");
    EXPECT_EQ(token.at("token").get<std::string>().size(), 36u);
    auto view =
        client.Get("/api/settings/security",
                   httplib::Headers{{"x-access-token", token.at("token").get<std::string>()}});
    ASSERT_TRUE(view);
    // With the token, the view shows the new user and enabled, and still an empty password.
    EXPECT_EQ(json::parse(view->body),
              json({{"enabled", true}, {"password", ""}, {"user", "grower"}}));
}

}  // namespace
}  // namespace vt
