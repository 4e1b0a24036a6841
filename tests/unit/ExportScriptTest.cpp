/*
 * Runs the device's export script and its sandbox counterpart on a sandbox laid out like the
 * device, and checks what the archive each one writes into /tmp/diagnostics holds. exportWith() is
 * the single path: it clears the unpack folder, runs the script from the source tree with its
 * output discarded, keeps the archive's raw bytes in archive, and extracts it. One test checks
 * that the hour CSVs and the JSON records are packed and that a stale archive is replaced. The
 * other writes settings full of secrets and checks that the copy in the archive has every secret
 * blanked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::shellQuote;

// The device's export script and its sandbox stand-in pack the same things from a directory laid
// out like the device; each is called as the service calls it.
struct Script {
    const char* name;
    // The command that packs `dir` with `root` as the device's root.
    std::string (*command)(const std::string& dir, const std::string& root);
};

// The device script takes the export folder and the root as arguments; the sandbox one takes only
// the folder and reads the root from VT_SANDBOX_ROOT.
std::string deviceScript(const std::string& dir, const std::string& root) {
    return "sh " + shellQuote(std::string(VT_SOURCE_DIR) + "/res/scripts/export.sh") + " " +
           shellQuote(dir) + " " + shellQuote(root);
}

std::string sandboxScript(const std::string& dir, const std::string& root) {
    return "VT_SANDBOX_ROOT=" + shellQuote(root) + " sh " +
           shellQuote(std::string(VT_SOURCE_DIR) + "/sim/scripts/export.sh") + " " +
           shellQuote(dir);
}

const std::vector<Script> SCRIPTS{{"device", deviceScript}, {"sandbox", sandboxScript}};

class ExportScriptTest : public ::testing::Test {
protected:
    // Runs `script` on a fresh export directory and unpacks its archive; false when the script
    // wrote none.
    bool exportWith(const Script& script) {
        fs::remove_all(unpacked());
        fs::create_directories(unpacked());
        // The command runs from the source tree, with every path shell-quoted.
        const std::string command = "cd " + shellQuote(VT_SOURCE_DIR) + " && " +
                                    script.command(exportDir(), root.dir()) + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        // A script that exits 0 without writing export.tar makes this return false, and the
        // callers assert true.
        if (!fs::exists(exportDir() + "/export.tar"))
            return false;
        // The raw archive bytes are kept so a test can search the whole tar, not only the files it
        // parses.
        archive = test::readFile(exportDir() + "/export.tar");
        const std::string unpack =
            "tar -xf " + shellQuote(exportDir() + "/export.tar") + " -C " + shellQuote(unpacked());
        EXPECT_EQ(std::system(unpack.c_str()), 0);
        return true;
    }
    std::string exportDir() const { return root.path("/tmp/diagnostics"); }
    std::string unpacked() const { return root.path("/unpacked"); }
    // Null when the archive held no data/settings.json.
    std::optional<json> settingsCopy() const {
        const std::string path = unpacked() + "/data/settings.json";
        if (!fs::exists(path))
            return std::nullopt;
        return json::parse(test::readFile(path));
    }

    test::Sandbox root;
    std::string archive;
};

TEST_F(ExportScriptTest, TheArchiveHoldsTheHourFilesAndTheRecords) {
    // The hour CSVs already sit inside the export folder, while the JSON records come from /data.
    root.writeFile("/tmp/diagnostics/data/csvs/2026-12-14-10.csv", "1,2,3\n");
    root.writeFile("/tmp/diagnostics/data/csvs/2026-12-14-11.csv", "4,5,6\n");
    root.writeFile("/data/messages.json", "[]");
    root.writeFile("/data/log.json", "[{\"message\":\"m\"}]");
    root.writeFile("/data/diary.json", "[]\n");
    for (const Script& script : SCRIPTS) {
        SCOPED_TRACE(script.name);
        // An archive of an earlier export is replaced, never served again.
        root.writeFile("/tmp/diagnostics/export.tar", "stale");
        ASSERT_TRUE(exportWith(script));
        EXPECT_EQ(test::readFile(unpacked() + "/data/csvs/2026-12-14-10.csv"), "1,2,3\n");
        EXPECT_EQ(test::readFile(unpacked() + "/data/csvs/2026-12-14-11.csv"), "4,5,6\n");
        EXPECT_EQ(test::readFile(unpacked() + "/data/log.json"), "[{\"message\":\"m\"}]");
        EXPECT_TRUE(fs::exists(unpacked() + "/data/messages.json"));
        EXPECT_TRUE(fs::exists(unpacked() + "/data/diary.json"));
        // The archive does not contain itself.
        EXPECT_FALSE(fs::exists(unpacked() + "/export.tar"));
    }
}

TEST_F(ExportScriptTest, TheSettingsCopyHoldsNoSecret) {
    // Every secret value holds "SECRET"; the archive must hold that word nowhere.
    struct SettingsCase {
        const char* name;
        std::string document;
        // The copy expected from the device script and from the stand-in; null: left out.
        json device;
        json sandbox;
    };
    // Only the values of the secret keys are emptied: an ssid that reads password and a
    // description quoting "password": text stay as written.
    const json blanked = json::parse(R"({
        "default_ap": {"password": "", "ssid": "box"},
        "email": {"password": "", "user": "me"},
        "network": {"mode": "client", "password": "", "ssid": "password"},
        "security": {"enabled": true, "password": "", "user": "admin"},
        "system": {"description": "say \"password\": \"here\\\\\""},
        "telegram": {"chats": [1, 2], "enabled": true, "token": ""}
    })");
    const std::string plain = R"({
  "default_ap": {"password": "SECRET-ap", "ssid": "box"},
  "email": {"password": "SECRET \"quoted\" \\ back\\\\slash", "user": "me"},
  "network": {"mode": "client", "password": "SECRET-wifi", "ssid": "password"},
  "security": {"enabled": true, "password": "pbkdf2$SECRET$salt", "user": "admin"},
  "system": {"description": "say \"password\": \"here\\\\\""},
  "telegram": {"chats": [1, 2], "enabled": true, "token": "123456:SECRET-token"}
})";
    const std::vector<SettingsCase> cases{
        {"indented, with escapes", plain, blanked, blanked},
        {"compact", json::parse(plain).dump(), blanked, blanked},
        {"values that are no text",
         R"({"default_ap": {"password": 5, "ssid": "box"}, "email": {"password": null},
             "telegram": {"token": true}})",
         json::parse(R"({"default_ap": {"password": "", "ssid": "box"},
                         "email": {"password": ""}, "telegram": {"token": ""}})"),
         json::parse(R"({"default_ap": {"password": "", "ssid": "box"},
                         "email": {"password": ""}, "telegram": {"token": ""}})")},
        {"a secret that is an object",
         R"({"default_ap": {"password": {"SECRET": "SECRET"}, "ssid": "box"}})", json(),
         json::parse(R"({"default_ap": {"password": "", "ssid": "box"}})")},
    };
    for (const Script& script : SCRIPTS) {
        for (const SettingsCase& c : cases) {
            SCOPED_TRACE(std::string(script.name) + ": " + c.name);
            // Rewritten for every case, so each export packs only that case's settings.
            root.writeFile("/data/settings.local.json", c.document);
            ASSERT_TRUE(exportWith(script));
            // Searches the raw tar bytes, so a secret left in any packed file fails the case.
            EXPECT_EQ(archive.find("SECRET"), std::string::npos);
            // When a secret is an object, the device script writes no settings copy, and value_or
            // turns the missing file into null; the sandbox script blanks the value to an empty
            // string.
            const json& expected = std::string(script.name) == "device" ? c.device : c.sandbox;
            EXPECT_EQ(settingsCopy().value_or(json()), expected);
        }
    }
}

}  // namespace
}  // namespace vt
