// A device that still holds a settings file of the earlier layout: the service converts it at
// start, sends the converted control settings to the board, and the next start keeps them.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "controller/ControlSettings.h"
#include "link/BoardProtocol.h"
#include "settings/Settings.h"
#include "support/BoardSimClient.h"
#include "support/LegacyExample.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* const LEGACY_FILE = test::LEGACY_SETTINGS_FILE;

// The record as the board logged it (hexadecimal payload).
ControlSettings recordFromHex(const std::string& hex) {
    ControlSettings record{};
    if (hex.size() != 2 * sizeof record)
        throw std::runtime_error("payload of " + std::to_string(hex.size() / 2) + " bytes");
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    for (size_t i = 0; i < sizeof record; ++i)
        bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return record;
}

uint64_t nextLogIndex(test::BoardSimClient& board) {
    const auto all = board.log();
    return all.empty() ? 0 : all.back()["n"].get<uint64_t>() + 1;
}

// Runs the service until the board has taken its control settings, then stops it; returns the
// logged payload and the service's console.
std::pair<std::string, std::string> runUntilSettingsReachTheBoard(test::ServiceSandbox& box,
                                                                  test::BoardSimClient& board) {
    const uint64_t from = nextLogIndex(board);
    auto& service = box.start();
    std::optional<nlohmann::json> taken;
    // A service that cannot start ends the wait at once.
    box.waitWhileServing(
        [&] {
            taken = board.waitForCommand(CMD_SETTINGS, from, 0ms);
            return taken.has_value();
        },
        test::PATIENT_WAIT_MS);
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(), 0) << service.output();
    if (!taken)
        throw std::runtime_error("no control settings reached the board:\n" + service.output());
    return {(*taken)["payload"].get<std::string>(), service.output()};
}

TEST(LegacySettingsWithBoard, ConvertedSettingsReachTheBoardAndSurviveARestart) {
    test::ServiceSandbox box;
    test::writeFile(box.path("/data/settings.local.json"), LEGACY_FILE);
    test::BoardSimClient board(box.root());

    const auto [firstPayload, firstOutput] = runUntilSettingsReachTheBoard(box, board);
    EXPECT_NE(firstOutput.find("Converting legacy settings"), std::string::npos) << firstOutput;
    const ControlSettings sent = recordFromHex(firstPayload);
    EXPECT_EQ(sent.daynight_day, 25200u);
    EXPECT_EQ(sent.daynight_night, 82800u);
    EXPECT_EQ(sent.heater_day_on, 22.0f);
    EXPECT_EQ(sent.heater_night_on, 16.0f);
    EXPECT_EQ(sent.dehumidifier_day_on, 70.0f);
    EXPECT_EQ(sent.dehumidifier_night_limit, 14.0f);
    EXPECT_EQ(sent.co2_on, 700.0f);
    EXPECT_EQ(sent.co2_interval, 60u);
    EXPECT_EQ(sent.lights_hardlimit, 26.0f);
    EXPECT_EQ(sent.lights_max, 100.0f);
    EXPECT_EQ(sent.fan_mode, 1u);
    EXPECT_EQ(sent.heater_day_powerlevel, 100u);  // from the defaults file
    EXPECT_EQ(sent.ook_code, Settings::makeOokCode("123456"));
    EXPECT_EQ(sent.timestamp, 1700000000u);

    const json converted = json::parse(test::readFile(box.path("/data/settings.local.json")));
    EXPECT_FALSE(converted.contains("control"));
    EXPECT_EQ(converted["system"]["name"], "Old box");
    EXPECT_EQ(test::readFile(box.path("/data/settings.local.json.legacy")), LEGACY_FILE);

    // The next start merges the converted file like any current one and loses nothing.
    const auto [secondPayload, secondOutput] = runUntilSettingsReachTheBoard(box, board);
    EXPECT_EQ(secondOutput.find("TYPE MISMATCH"), std::string::npos) << secondOutput;
    EXPECT_EQ(secondOutput.find("Converting legacy settings"), std::string::npos);
    EXPECT_EQ(secondPayload, firstPayload);
    const json restarted = json::parse(test::readFile(box.path("/data/settings.local.json")));
    // Every converted climate value is kept with its kind; the keys the conversion does not
    // build come back from the defaults.
    const json convertedClimate = converted["climate"].flatten();
    const json restartedClimate = restarted["climate"].flatten();
    for (const auto& [path, value] : convertedClimate.items())
        EXPECT_EQ(restartedClimate.value(path, json()).dump(), value.dump()) << path;
    EXPECT_TRUE(restartedClimate.contains("/co2fan"));
    EXPECT_EQ(restarted["system"], converted["system"]);
}

}  // namespace
}  // namespace vt
