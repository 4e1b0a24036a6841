// A save that fails is answered 500 and changes nothing: the service's answers, the board's
// records and both settings files keep the state from before the request, also for a start
// that follows at once, as after a power cut right after the answer. The saves are made to fail
// the way a full /data makes them fail, at either of the two files, by a directory standing
// where a temporary file must be created (which stops root as well).

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "link/BoardProtocol.h"
#include "support/LinkedService.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/TextLines.h"

namespace vt {
namespace {

using nlohmann::json;

const char* const USER = "grower";
const char* const PASSWORD = "first password";

// A route that saves, the view that shows what it keeps, and a body that changes it.
struct SavingRoute {
    const char* path;
    const char* view;
    std::function<json(json view)> changed;
};

json mailBody() {
    return {{"enabled", true},
            {"notifications", true},
            {"statusinterval", 60000},
            {"sender_name", "Box"},
            {"sender_mail", "b@x.org"},
            {"receiver_mail", "me@x.org"},
            {"host", "mail.x.org"},
            {"port", 587},
            {"encryption", "1"},
            {"user", "me"},
            {"password", "Secr3t-in-body"}};
}

const std::vector<SavingRoute>& savingRoutes() {
    static const std::vector<SavingRoute> routes{
        {"/api/settings/system", "/api/settings/system",
         [](json view) {
             view["name"] = "Other tent";
             return view;
         }},
        {"/api/settings/climate", "/api/settings/climate",
         [](json view) {
             view["day"]["temperature"] = view["day"]["temperature"].get<double>() + 1;
             return view;
         }},
        {"/api/settings/controller", "/api/settings/controller",
         [](json view) {
             view["timestamp"] = "1700000000999";
             return view;
         }},
        {"/api/settings/timers", "/api/settings/timers",
         [](json) {
             return json::parse(R"([{"periodic": true, "enabled": true, "day": true,
                 "night": false, "period": 60, "duration": 15, "timepoints": [],
                 "name": "Pump"}])");
         }},
        {"/api/settings/security", "/api/settings/security",
         [](json) {
             return json{{"enabled", true}, {"user", "other"}, {"password", "another password"}};
         }},
        {"/api/settings/email", "/api/settings/email", [](json) { return mailBody(); }},
        {"/api/settings/doser", "/api/settings/doser",
         [](json view) {
             view["interval"] = view["interval"].get<double>() + 5;
             return view;
         }},
        {"/api/settings/doser_calibration", "/api/settings/doser_calibration",
         [](json view) {
             view["module1"]["pump1"] = 2.5;
             return view;
         }},
        {"/api/devices", "/api/devices",
         [](json) {
             return json{{"fan", 1},   {"light", 2}, {"hydrosensor", 3},
                         {"pump1", 4}, {"pump2", 5}, {"pump3", 6}};
         }},
        {"/api/network/tor/settings", "/api/network/tor/settings",
         [](json) {
             return json{{"enabled", false}};
         }},
        // The token is not shown: the files and the restart show that it was not kept.
        {"/api/network/telegram", "/api/network/telegram",
         [](json) {
             return json{{"enabled", false}, {"token", "123:not-kept"}};
         }},
    };
    return routes;
}

class FailedSaveChangesNothingTest : public ::testing::Test {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

    httplib::Result get(const std::string& path) {
        return linked.client()->Get(path.c_str(), headers());
    }
    httplib::Result post(const std::string& path, const json& body) {
        return linked.client()->Post(path.c_str(), headers(), body.dump(), "application/json");
    }
    json view(const std::string& path) {
        auto answer = get(path);
        if (!answer || answer->status != 200) {
            ADD_FAILURE() << path << " answered " << (answer ? answer->status : 0) << "\n"
                          << linked.service().output();
            return json();
        }
        return json::parse(answer->body);
    }
    httplib::Headers headers() const { return {{"x-access-token", token}}; }
    void logIn() {
        auto answer = linked.client()->Post("/api/auth/login",
                                            json{{"user", USER}, {"password", PASSWORD}}.dump(),
                                            "application/json");
        ASSERT_TRUE(answer && answer->status == 200);
        token = json::parse(answer->body).at("token");
    }
    std::string dataFile(const std::string& name) {
        return test::readFile(linked.sandbox().path("/data/" + name));
    }
    // The views of every route that saves.
    json views() {
        json all = json::object();
        for (const SavingRoute& route : savingRoutes())
            all[route.view] = view(route.view);
        return all;
    }
    std::vector<std::string> torScriptCalls() {
        std::istringstream log(linked.sandbox().toolsLog());
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return test::linesStartingWith(lines, "tor.sh ");
    }
    // Checks that the settings and pairing records the board took from `from` on (up to a
    // marker command sent now, after which nothing sent earlier can still be on its way) are
    // the kept ones.
    void expectOnlyKeptRecords(uint64_t from, const std::string& settingsRecord,
                               const std::string& pairingRecord) {
        ASSERT_EQ(post("/api/devices/discovery", {{"enable", false}})->status, 200);
        ASSERT_TRUE(linked.waitForBoardPayload(CMD_DISABLE_DISCOVERY, from));
        for (const std::string& record : linked.boardPayloads(CMD_SETTINGS, from))
            EXPECT_EQ(record, settingsRecord);
        for (const std::string& record : linked.boardPayloads(CMD_PAIRING, from))
            EXPECT_EQ(record, pairingRecord);
    }

    test::LinkedService linked;
    std::string token;
};

TEST_F(FailedSaveChangesNothingTest, EveryRouteThatSavesKeepsTheOldStateAfterA500) {
    // Login and Tor on, so that switching Tor off has something to undo.
    ASSERT_EQ(
        post("/api/settings/security", {{"enabled", true}, {"user", USER}, {"password", PASSWORD}})
            ->status,
        200);
    logIn();
    ASSERT_EQ(post("/api/network/tor/settings", {{"enabled", true}})->status, 200);

    const json before = views();
    const std::string settingsRecord = linked.boardPayloads(CMD_SETTINGS, 0).back();
    const std::string pairingRecord = linked.boardPayloads(CMD_PAIRING, 0).back();
    const uint64_t boardMark = linked.boardLogEnd();
    for (const char* blocked : {"settings.local.json.tmp", "settings.local.json.bak.tmp"}) {
        const std::string blockedPath = linked.sandbox().path(std::string("/data/") + blocked);
        for (const SavingRoute& route : savingRoutes()) {
            SCOPED_TRACE(std::string(route.path) + " with " + blocked + " taken");
            const std::string local = dataFile("settings.local.json");
            const std::string backup = dataFile("settings.local.json.bak");
            std::filesystem::create_directory(blockedPath);
            auto answer = post(route.path, route.changed(before[route.view]));
            std::filesystem::remove(blockedPath);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 500) << answer->body;
            EXPECT_EQ(json::parse(answer->body)
                          .value("error", "")
                          .rfind("Could not save the settings: ", 0),
                      0u)
                << answer->body;
            EXPECT_EQ(view(route.view), before[route.view]);
            EXPECT_EQ(dataFile("settings.local.json"), local);
            EXPECT_EQ(dataFile("settings.local.json.bak"), backup);
        }
    }
    // The board never took a record that was not kept.
    expectOnlyKeptRecords(boardMark, settingsRecord, pairingRecord);
    // The hidden service runs, as the settings say: it was started again after each failed
    // "off", and so login cannot be switched off.
    ASSERT_FALSE(torScriptCalls().empty());
    EXPECT_EQ(torScriptCalls().back(), "tor.sh enable");
    EXPECT_EQ(post("/api/settings/security", {{"enabled", false}, {"user", USER}, {"password", ""}})
                  ->status,
              400);

    // A power cut right after the answers: the next start finds what was answered.
    linked.service().signal(SIGKILL);
    linked.service().waitExit();
    const uint64_t restartMark = linked.boardLogEnd();
    linked.sandbox().start();
    ASSERT_TRUE(test::waitUntil([&] { return static_cast<bool>(linked.get("/api/version")); },
                                test::PATIENT_WAIT_MS))
        << linked.service().output();
    logIn();
    json restarted = views();
    // The bot's confirmation code is drawn anew at every start.
    json expected = before;
    for (json* all : {&restarted, &expected})
        (*all)["/api/network/telegram"].erase("confirmation_code");
    EXPECT_EQ(restarted, expected);
    ASSERT_TRUE(linked.waitForBoardPayload(CMD_SETTINGS, restartMark));
    ASSERT_TRUE(linked.waitForBoardPayload(CMD_PAIRING, restartMark));
    expectOnlyKeptRecords(restartMark, settingsRecord, pairingRecord);
}

}  // namespace
}  // namespace vt
