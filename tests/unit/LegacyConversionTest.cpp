// A local settings file of the earlier layout (one section "control") is turned into the current
// "climate" and "controller" sections once, at start; anything it cannot read falls back to the
// backup like any unusable local file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "controller/ControlSettings.h"
#include "settings/Settings.h"
#include "support/ConsoleCapture.h"
#include "support/LegacyExample.h"
#include "support/RecordingRunner.h"
#include "support/Sandbox.h"
#include "support/WorkingDirectory.h"

namespace vt {
namespace {

using nlohmann::json;
using test::ConsoleCapture;

// Parsed once, on first use, from res/settings.default.json under VT_SOURCE_DIR. The
// function-local static is initialised a single time and handed out by const reference, so every
// test that changes the defaults first takes a copy with `json document = shippedDefaults()`.
const json& shippedDefaults() {
    static const json document = [] {
        std::ifstream in(std::string(VT_SOURCE_DIR) + "/res/settings.default.json");
        return json::parse(in);
    }();
    return document;
}

// A fresh parse on each call, so each case can edit its own copy of the legacy fixture without
// touching the others.
json legacyLocal() {
    return json::parse(test::LEGACY_SETTINGS_FILE);
}

// The value at `path` as the saved file would write it, so that 22 and 22.0 differ.
std::string textAt(const json& document, const char* path) {
    // at() with a JSON pointer throws when the path is absent, so a value the conversion never
    // wrote fails the test by exception instead of comparing against null.
    return document.at(json::json_pointer(path)).dump();
}

TEST(LegacyConversion, BuildsTheWorkedExampleInF32) {
    json document = shippedDefaults();
    // A known secret in the document lets the check on the printed output below prove that the
    // password is left out.
    document["security"]["password"] = "sec-secret";
    ConsoleCapture console;
    Settings::convertLegacy(document, legacyLocal());

    // Each expected text is what dump() writes. Floating values carry a decimal point and integers
    // do not. The timestamp stays a quoted string, which the record built further down reads as
    // the number 1700000000.
    const std::pair<const char*, const char*> expected[] = {
        {"/controller/heater/day/on", "22.0"},
        {"/controller/heater/day/off", "24.0"},
        {"/controller/heater/night/on", "16.0"},
        {"/controller/dehumidifier/day/on", "70.0"},
        {"/controller/dehumidifier/day/off", "50.0"},
        {"/controller/dehumidifier/day/limit", "20.0"},
        {"/controller/dehumidifier/night/on", "65.0"},
        {"/controller/dehumidifier/night/limit", "14.0"},
        {"/controller/co2/on", "700.0"},
        {"/controller/co2/off", "900.0"},
        {"/controller/lights/softlimit", "24.0"},
        {"/controller/lights/hardlimit", "26.0"},
        {"/controller/heater/powerlevel", "250.0"},
        {"/controller/daynight/day", "25200"},
        {"/controller/timestamp", "\"1700000000\""},
        {"/controller/ook_code", "4242"},
        {"/controller/disable_leds", "true"},
        // Constants in the kinds of the defaults file, so the next start keeps them.
        {"/controller/co2/interval", "60"},
        {"/controller/lights/max", "100.0"},
        {"/controller/fan/mode", "1"},
        // Not derived by the conversion: the values the document held before.
        {"/controller/heater/day/powerlevel", "100"},
        {"/controller/zkt_ook", "false"},
        {"/climate/daynight/night", "82800"},
        {"/climate/day/temperature", "24.0"},
        {"/climate/co2", "800"},
        {"/climate/is_tent", "false"},
        {"/climate/fan/max_speed_night", "100.0"},
        {"/system/configured", "true"},
        {"/system/advanced_mode", "false"},
    };
    for (const auto& [path, text] : expected)
        EXPECT_EQ(textAt(document, path), text) << path;
    // Whatever the defaults file also holds has its kind, so the next start keeps it.
    for (const char* section : {"climate", "controller"}) {
        // flatten() turns each section into one object keyed by JSON pointer, so a nested
        // converted value can be looked up under the same key among the defaults. Keys that only
        // the conversion writes have no default and are not checked for kind.
        const json flatDefaults = shippedDefaults()[section].flatten();
        const json flat = document[section].flatten();
        for (const auto& [path, value] : flat.items()) {
            if (flatDefaults.contains(path)) {
                EXPECT_EQ(value.type(), flatDefaults[path].type()) << section << path;
            }
        }
    }
    EXPECT_EQ(document["climate"].size(), 11u);
    EXPECT_FALSE(document["climate"].contains("co2fan"));

    // One line announcing it, then the document without its secrets.
    EXPECT_EQ(console.text(),
              "Converting legacy settings\n" + Settings::printable(document) + "\n");
    EXPECT_FALSE(console.contains("sec-secret"));

    // The controller can be built from the converted section at the same start.
    const ControlSettings record = controlSettingsFromSection(document["controller"]);
    // 100 is the untouched default day power level. Both it and the parsed timestamp show that the
    // converted section is readable by the controller at the same start.
    EXPECT_EQ(record.heater_day_powerlevel, 100u);
    EXPECT_EQ(record.timestamp, 1700000000u);

    // A second conversion over the already converted document overwrites the derived values. With
    // a day temperature of 22.3, the climate section keeps the double 22.3. The heater's switch-on
    // value is computed in single precision: the float nearest 20.3, printed as a double, reads
    // 20.299999237060547.
    json local = legacyLocal();
    local["control"]["day"]["temp"] = 22.3;
    Settings::convertLegacy(document, local);
    EXPECT_EQ(textAt(document, "/controller/heater/day/on"), "20.299999237060547");
    EXPECT_EQ(textAt(document, "/climate/day/temperature"), "22.3");
}

TEST(LegacyConversion, LeavesOtherFilesAlone) {
    json stoppedByZero = legacyLocal();
    stoppedByZero["control"]["timestamp"] = "0";
    // A file already in the current layout, a legacy file whose timestamp text is "0", a JSON
    // array and a null value: none of them may change the document or print anything.
    const json cases[] = {
        json::parse(R"({"system": {"name": "Current"}, "controller": {"timestamp": "5"}})"),
        stoppedByZero,
        json::parse("[1, 2]"),
        json(),
    };
    for (const auto& local : cases) {
        json document = shippedDefaults();
        ConsoleCapture console;
        Settings::convertLegacy(document, local);
        EXPECT_EQ(document, shippedDefaults()) << local;
        EXPECT_EQ(console.text(), "") << local;
    }
}

TEST(LegacyConversion, ThrowsOnAMissingValueOrOneOfTheWrongKind) {
    const std::pair<const char*, json> broken[] = {
        {"", 5},
        {"/timestamp", nullptr},
        {"/timestamp", 1700000000},
        {"/day/temp", "24"},
        {"/night/humidity", true},
        {"/co2", json::array()},
        {"/heater/duty_on", "4"},
        {"/lights", 0},
    };
    for (const auto& [path, value] : broken) {
        json local = legacyLocal();
        // operator[] with a JSON pointer replaces the value at that path. The empty pointer names
        // the whole control object, so the first case replaces it with the number 5.
        local["control"][json::json_pointer(path)] = value;
        json document = shippedDefaults();
        ConsoleCapture console;
        // EXPECT_THROW names json::exception, so an error of any other type fails the case as
        // well.
        EXPECT_THROW(Settings::convertLegacy(document, local), json::exception) << path;
    }
    for (const char* missing :
         {"/timestamp", "/lights/on", "/lights/off", "/day/temp", "/day/humidity", "/night/temp",
          "/night/humidity", "/co2", "/heater/duty_total", "/heater/duty_on", "/ook_code"}) {
        json local = legacyLocal();
        // at() on the parent pointer throws if the parent is absent, so every listed path must
        // exist in the legacy fixture. erase then drops only the last key; for example
        // "/lights/on" removes on from the lights object.
        local["control"]
            .at(json::json_pointer(missing).parent_pointer())
            .erase(json::json_pointer(missing).back());
        json document = shippedDefaults();
        ConsoleCapture console;
        EXPECT_THROW(Settings::convertLegacy(document, local), json::exception) << missing;
    }
}

// The settings object with the shipped defaults in a sandbox; mv and cp of the save really run.
class LegacySettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        (*runner)->passThrough(test::fileCommandsInside(sandbox->dir()));
        // Relative paths, resolved in the sandbox's work folder that the workdir member has
        // already made current.
        test::writeFile("res/settings.default.json", shippedDefaults().dump());
        test::writeFile("res/ap-password-prefix", "abcde\n");
    }

    json saved(const std::string& file) const { return json::parse(sandbox->readFile(file)); }

    // Members are built in declaration order. The sandbox comes first because workdir's
    // initializer reads sandbox->dir(). They are destroyed in reverse, so the working directory is
    // restored before the sandbox goes.
    std::unique_ptr<test::Sandbox> sandbox = std::make_unique<test::Sandbox>();
    std::unique_ptr<test::ScopedRecordingRunner> runner =
        std::make_unique<test::ScopedRecordingRunner>();
    std::unique_ptr<test::WorkingDirectory> workdir =
        std::make_unique<test::WorkingDirectory>(sandbox->dir() + "/work");
};

TEST_F(LegacySettingsFile, ConvertsOnceKeepsTheOriginalAndSurvivesTheNextStart) {
    // Pretty-printed with a four-space indent, so the .legacy copy can be compared byte for byte
    // against the exact text that was written.
    const std::string original = legacyLocal().dump(4);
    sandbox->writeFile("/data/settings.local.json", original);
    json converted;
    {
        // The block ends the first Settings object before its files are examined; exactly one
        // conversion message must have appeared and no load-failure warning.
        ConsoleCapture console;
        Settings settings;
        converted = settings.document();
        EXPECT_EQ(console.count("Converting legacy settings"), 1u);
        EXPECT_FALSE(console.contains("WARNING: Failed to load settings"));
    }
    EXPECT_EQ(sandbox->readFile("/data/settings.local.json.legacy"), original);
    // It holds the old file's secrets: the service's alone.
    EXPECT_EQ(
        std::filesystem::status(sandbox->path("/data/settings.local.json.legacy")).permissions() &
            std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(converted["system"]["name"], "Old box");
    EXPECT_EQ(converted["controller"]["ook_code"], Settings::makeOokCode("123456"));
    EXPECT_EQ(textAt(converted, "/controller/heater/day/on"), "22.0");
    // Both the local file and its backup are rewritten with the converted document, so neither
    // still holds the old control section.
    for (const char* file : {"/data/settings.local.json", "/data/settings.local.json.bak"}) {
        EXPECT_EQ(saved(file), converted) << file;
        EXPECT_FALSE(saved(file).contains("control")) << file;
    }

    // The next start merges the converted file like any current one: no value is lost.
    ConsoleCapture console;
    Settings next;
    EXPECT_FALSE(console.contains("Converting legacy settings"));
    EXPECT_FALSE(console.contains("TYPE MISMATCH"));
    json defaults = shippedDefaults();
    for (const char* section : {"climate", "controller"}) {
        const json flat = converted[section].flatten();
        const json flatDefaults = defaults[section].flatten();
        const json now = next.section(section);
        for (const auto& [path, value] : flat.items()) {
            if (!flatDefaults.contains(path))
                continue;  // only stored by the conversion; nothing reads it
            // Comparing dump() texts also catches a change of kind, such as 22.0 read back as 22.
            EXPECT_EQ(now.at(json::json_pointer(path)).dump(), value.dump()) << section << path;
        }
    }
    next.holdBackSaves();
}

TEST_F(LegacySettingsFile, AnUnreadableLegacyFileFallsBackToTheBackup) {
    json missing = legacyLocal();
    missing["control"]["day"].erase("temp");
    json wrongKind = legacyLocal();
    wrongKind["control"]["co2"] = "800";
    // Both files make the conversion throw: one lacks the day temperature, the other holds the CO2
    // value as text. Each time the load takes the backup without the load-failure warning. It
    // still keeps the unreadable text verbatim as .legacy and rewrites the local file without a
    // control section.
    for (const json& local : {missing, wrongKind}) {
        sandbox->writeFile("/data/settings.local.json", local.dump());
        sandbox->writeFile("/data/settings.local.json.bak", R"({"system": {"name": "Backup"}})");
        ConsoleCapture console;
        Settings settings;
        EXPECT_EQ(settings.section("system")["name"], "Backup") << local;
        EXPECT_FALSE(console.contains("WARNING: Failed to load settings")) << local;
        EXPECT_EQ(sandbox->readFile("/data/settings.local.json.legacy"), local.dump());
        EXPECT_FALSE(saved("/data/settings.local.json").contains("control"));
        settings.holdBackSaves();
    }
}

}  // namespace
}  // namespace vt
