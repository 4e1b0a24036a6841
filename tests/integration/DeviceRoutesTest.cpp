// Pairing, discovery, doser, calibration, output tests and socket programming through the HTTP
// API of the running service against board-sim: what each request stores in the settings file
// and what it sends to the board, as board-sim logs it.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "link/BoardProtocol.h"
#include "support/LinkedService.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using nlohmann::json;

json settingsFile(test::LinkedService& service) {
    return json::parse(test::readFile(service.sandbox().path("/data/settings.local.json")));
}

// The six words of a pairing record as board-sim logs its payload.
std::string pairingHex(const std::vector<uint32_t>& words) {
    std::string hex;
    char byte[3];
    for (uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) {
            std::snprintf(byte, sizeof byte, "%02x", (word >> shift) & 0xff);
            hex += byte;
        }
    }
    return hex;
}

TEST(DeviceRoutes, ThePairingRoundTripsThroughTheSettingsAndTheBoard) {
    test::LinkedService service;
    const json before = json::parse(service.get("/api/devices")->body);
    EXPECT_EQ(before, (json{{"fan", 0},
                            {"hydrosensor", 0},
                            {"light", 0},
                            {"pump1", 0},
                            {"pump2", 0},
                            {"pump3", 0}}));

    const uint64_t from = service.boardLogEnd();
    const auto answer = service.post(
        "/api/devices",
        R"({"fan": 5.9, "light": 7, "hydrosensor": 8, "pump1": -1, "pump2": 10, "pump3": true})");
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
    const json stored = {{"fan", 5},    {"hydrosensor", 8}, {"light", 7}, {"pump1", 4294967295},
                         {"pump2", 10}, {"pump3", 1}};
    EXPECT_EQ(json::parse(service.get("/api/devices")->body), stored);
    EXPECT_EQ(settingsFile(service)["pairing"], stored);
    EXPECT_TRUE(service.boardTook(CMD_PAIRING, pairingHex({5, 7, 8, 4294967295u, 10, 1}), from))
        << json(service.boardPayloads(CMD_PAIRING, from));
}

TEST(DeviceRoutes, DiscoveryListsTheBoardsDevicesUntilItIsSwitchedOff) {
    test::LinkedService service({"--device", "7:0x1234", "--device", "8:0x5678"});
    EXPECT_EQ(service.get("/api/devices/discovery")->body, "[]");

    uint64_t from = service.boardLogEnd();
    EXPECT_EQ(service.post("/api/devices/discovery", R"({"enable": true})")->body, "{}");
    EXPECT_TRUE(service.waitForBoardPayload(CMD_ENABLE_DISCOVERY, from));
    json found;
    // For as long as the service keeps taking the board's frames: a busy machine slows both
    // down, but a link that stands still for ten seconds will not bring the reports.
    const auto framesTaken = [&] {
        return service.board().state()["frames_acknowledged"].get<uint64_t>();
    };
    ASSERT_TRUE(test::waitWhileProgressing(
        [&] {
            found = json::parse(service.get("/api/devices/discovery")->body);
            return found.size() == 2;
        },
        framesTaken, 10000))
        << found;
    // In the order the board reported them, which the test does not fix.
    EXPECT_TRUE(
        found == json::parse(R"([{"address": 4660, "type": 7}, {"address": 22136, "type": 8}])") ||
        found == json::parse(R"([{"address": 22136, "type": 8}, {"address": 4660, "type": 7}])"))
        << found;

    from = service.boardLogEnd();
    EXPECT_EQ(service.post("/api/devices/discovery", R"({"enable": false})")->body, "{}");
    EXPECT_TRUE(service.waitForBoardPayload(CMD_DISABLE_DISCOVERY, from));
    // A report the board queued before it took the switch-off may still land and be listed, as
    // any report after the list was emptied is. Once the board has stopped and everything it
    // sent has been taken, switching off leaves the list empty for good.
    ASSERT_TRUE(service.board().waitForState(
        [](const json& state) { return !state["discovery"] && state["queued_frames"] == 0; }));
    EXPECT_EQ(service.post("/api/devices/discovery", R"({"enable": false})")->body, "{}");
    EXPECT_EQ(service.get("/api/devices/discovery")->body, "[]");
}

TEST(DeviceRoutes, DoserSettingsAndCalibrationRoundTripThroughTheSettingsFile) {
    test::LinkedService service;
    struct DoserCase {
        const char* path;
        const char* section;
        std::function<void(json&)> change;
    };
    const std::vector<DoserCase> cases{
        {"/api/settings/doser", "doser",
         [](json& doser) {
             doser["interval"] = 45.5;
             doser["ecup"]["enabled"] = true;
             doser["ecup"]["dose"].push_back({{"dosage", 2.5}, {"module_num", 3}, {"pump_num", 4}});
         }},
        {"/api/settings/doser_calibration", "doser_calibration",
         [](json& calibration) { calibration["module2"]["pump3"] = 1.25; }},
    };
    for (const DoserCase& c : cases) {
        SCOPED_TRACE(c.path);
        const auto read = service.get(c.path);
        EXPECT_EQ(read->get_header_value("Content-Type"), "text/json");
        json value = json::parse(read->body);
        EXPECT_EQ(value, settingsFile(service)[c.section]);
        c.change(value);
        EXPECT_EQ(service.post(c.path, value.dump())->body, "{}");
        EXPECT_EQ(json::parse(service.get(c.path)->body), value);
        EXPECT_EQ(settingsFile(service)[c.section], value);
    }
}

TEST(DeviceRoutes, CalibrationTestAndProgrammingRequestsReachTheBoardAsConverted) {
    test::LinkedService service;
    struct BoardCase {
        const char* path;
        const char* body;
        uint8_t command;
        const char* payload;
    };
    // Neighbouring rows send different commands: a second command with the id of one the board
    // has not yet acknowledged would be dropped by the link.
    const std::vector<BoardCase> cases{
        {"/api/test/lights", R"({"pwm": 300})", CMD_TEST_LIGHTS, "2c"},
        {"/api/test/fan", R"({"pwm": 5.9})", CMD_TEST_FAN, "05"},
        {"/api/test/lights", R"({"pwm": true})", CMD_TEST_LIGHTS, "01"},
        {"/api/test/fan", R"({"pwm": -1})", CMD_TEST_FAN, "ff"},
        {"/api/test/pump", R"({"module": 2, "pump": 3, "duration": 2.55})", CMD_DOSE,
         "000000000000000000000000190000000000000000000000"},
        {"/api/programming/mode", R"({"enabled": true, "zkt_mode": 0})", CMD_PROGRAMMING_MODE,
         "0100"},
        {"/api/test/pump", R"({"module": 4, "pump": 1, "duration": 9})", CMD_DOSE,
         "000000000000000000000000000000000000000000000000"},
        {"/api/programming/mode", R"({"enabled": 7, "zkt_mode": 0.5})", CMD_PROGRAMMING_MODE,
         "0100"},
        {"/api/programming/channel", R"({"channel": 258, "value": 1})", CMD_PROGRAMMING_CHANNEL,
         "0201"},
    };
    for (const BoardCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        const uint64_t from = service.boardLogEnd();
        const auto answer = service.post(c.path, c.body);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "{}");
        EXPECT_EQ(service.waitForBoardPayload(c.command, from), std::string(c.payload));
    }

    const std::vector<std::pair<const char*, uint8_t>> calibrations{
        {"/api/calibration/ph4", CMD_CALIBRATE_PH4},
        {"/api/calibration/ph7", CMD_CALIBRATE_PH7},
        {"/api/calibration/ec14", CMD_CALIBRATE_EC14},
    };
    for (const auto& [path, command] : calibrations) {
        SCOPED_TRACE(path);
        const uint64_t from = service.boardLogEnd();
        // The body is not read: anything goes.
        const auto answer = service.post(path, "not json at all");
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "");
        EXPECT_FALSE(answer->has_header("Content-Type"));
        EXPECT_EQ(service.waitForBoardPayload(command, from), std::string(""));
    }
}

}  // namespace
}  // namespace vt
