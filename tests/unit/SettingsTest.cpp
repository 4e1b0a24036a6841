#include "settings/Settings.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/SaveFailed.h"
#include "support/ConsoleCapture.h"
#include "support/FileSizeLimit.h"
#include "support/RecordingRunner.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/WorkingDirectory.h"

namespace vt {
namespace {

using nlohmann::json;
using test::ConsoleCapture;

const json FIXTURE_DEFAULTS = json::parse(R"({
  "system": {"hwid": "", "name": "Grow box"},
  "default_ap": {"ssid": "", "password": ""},
  "network": {"ssid": "", "password": "net-secret"},
  "security": {"enabled": false, "password": "sec-secret"},
  "email": {"port": 25, "password": "mail-secret"},
  "telegram": {"token": "telegram-secret"},
  "controller": {"ook_code": 0, "temperature": 20, "timestamp": "0"},
  "timers": [{"name": "A"}]
})");

// A sandbox with a working directory holding a small defaults file; mv and cp of the save
// really run, inside the sandbox only.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox = std::make_unique<test::Sandbox>();
        runner = std::make_unique<test::ScopedRecordingRunner>();
        (*runner)->passThrough(test::fileCommandsInside(sandbox->dir()));
        workdir = std::make_unique<test::WorkingDirectory>(sandbox->dir() + "/work");
        writeDefaults(FIXTURE_DEFAULTS.dump());
        test::writeFile("res/ap-password-prefix", "abcde\n");
    }
    void TearDown() override {
        workdir.reset();
        runner.reset();
        sandbox.reset();
    }

    void writeDefaults(const std::string& text) {
        test::writeFile("res/settings.default.json", text);
    }
    json savedLocal() const { return json::parse(sandbox->readFile("/data/settings.local.json")); }

    std::unique_ptr<test::Sandbox> sandbox;
    std::unique_ptr<test::ScopedRecordingRunner> runner;
    std::unique_ptr<test::WorkingDirectory> workdir;
};

TEST(SettingsMerge, FollowsTheKindRules) {
    struct Case {
        const char* name;
        const char* target;
        const char* source;
        const char* expected;
        const char* printed;
    };
    const Case cases[] = {
        {"same kind taken", R"({"a":1,"b":"x"})", R"({"a":7,"b":"y"})", R"({"a":7,"b":"y"})", ""},
        {"float where default is integer", R"({"t":20})", R"({"t":20.5})", R"({"t":20})",
         "TYPE MISMATCH:t TYPEA:7 TYPEB:6\n"},
        {"integer where default is float", R"({"t":20.0})", R"({"t":20})", R"({"t":20.0})",
         "TYPE MISMATCH:t TYPEA:6 TYPEB:7\n"},
        {"text where default is number", R"({"port":25})", R"({"port":"25"})", R"({"port":25})",
         "TYPE MISMATCH:port TYPEA:3 TYPEB:6\n"},
        {"negative where default is unsigned", R"({"n":1})", R"({"n":-1})", R"({"n":1})",
         "TYPE MISMATCH:n TYPEA:5 TYPEB:6\n"},
        {"arrays taken whole", R"({"l":[1,2,3,4]})", R"({"l":["a",{"b":1}]})",
         R"({"l":["a",{"b":1}]})", ""},
        {"objects merged key by key", R"({"o":{"a":1,"b":true,"c":"k"}})",
         R"({"o":{"a":2,"b":"no","x":5}})", R"({"o":{"a":2,"b":true,"c":"k"}})",
         "TYPE MISMATCH:b TYPEA:3 TYPEB:4\n"},
        {"keys only in the source dropped", R"({"a":1})", R"({"a":2,"old":3})", R"({"a":2})", ""},
        {"source not an object", R"({"a":1})", R"([1,2])", R"({"a":1})", ""},
        {"nulls copied", R"({"n":null})", R"({"n":null})", R"({"n":null})", ""},
    };
    for (const auto& c : cases) {
        json target = json::parse(c.target);
        ConsoleCapture console;
        Settings::merge(target, json::parse(c.source));
        EXPECT_EQ(target, json::parse(c.expected)) << c.name;
        EXPECT_EQ(target.dump(), json::parse(c.expected).dump()) << c.name << " (kinds)";
        EXPECT_EQ(console.text(), c.printed) << c.name;
    }
}

TEST(SettingsDerivedValues, FollowTheMacSuffix) {
    EXPECT_EQ(Settings::makeOokCode("123456"), 0x1343536u);
    EXPECT_EQ(Settings::makeOokCode("ABCDEF"), 0x1444546u);  // "414243444546", low 25 bits
    EXPECT_EQ(Settings::makeHwid("123456"), "HWID_123456");
    EXPECT_EQ(Settings::makeDefaultSsid("123456"), "SSID_123456");

    test::Sandbox sandbox("b8:27:eb:ab:cd:ef");
    EXPECT_EQ(Settings::macSuffix(), "ABCDEF");
    sandbox.writeFile("/sys/class/net/wlan0/address", "b8:27:eb:1");
    EXPECT_EQ(Settings::macSuffix(), "1");
    sandbox.writeFile("/sys/class/net/wlan0/address", "b8:27:eb:");
    EXPECT_THROW(Settings::macSuffix(), std::runtime_error);
}

TEST_F(SettingsTest, FirstStartSavesDefaultsWithDerivedValuesAndWarns) {
    ConsoleCapture console;
    { Settings settings; }
    EXPECT_TRUE(console.contains("WARNING: Failed to load settings from harddrive."));
    EXPECT_TRUE(console.contains("WARNING: Device is not provisioned."));
    json saved = savedLocal();
    EXPECT_EQ(saved["system"]["hwid"], "HWID_123456");
    EXPECT_EQ(saved["default_ap"]["ssid"], "SSID_123456");
    EXPECT_EQ(saved["default_ap"]["password"], "abcde123456");
    EXPECT_EQ(saved["controller"]["ook_code"], 0x1343536u);
    EXPECT_TRUE(saved["controller"]["ook_code"].is_number_unsigned());
    EXPECT_EQ(saved["system"]["name"], "Grow box");
    EXPECT_EQ(sandbox->readFile("/data/settings.local.json.bak"),
              sandbox->readFile("/data/settings.local.json"));
    EXPECT_FALSE(sandbox->exists("/data/settings.local.json.tmp"));
    // Indented by two blanks, no line end after the last brace.
    const std::string text = sandbox->readFile("/data/settings.local.json");
    EXPECT_EQ(text, saved.dump(2));
}

TEST_F(SettingsTest, SettingsPrintLeavesSecretsOut) {
    ConsoleCapture console;
    { Settings settings; }
    EXPECT_TRUE(console.contains("SETTINGS:{"));
    for (const char* secret :
         {"net-secret", "sec-secret", "mail-secret", "telegram-secret", "abcde123456"}) {
        EXPECT_FALSE(console.contains(secret)) << secret;
    }
    EXPECT_EQ(savedLocal()["email"]["password"], "mail-secret");
}

TEST_F(SettingsTest, ProvisioningFileCases) {
    struct Case {
        const char* file;  // nullptr: no file
        const char* ssid;
        const char* password;
        bool notProvisioned;
    };
    const Case cases[] = {
        {nullptr, "SSID_123456", "abcde123456", true},
        {"not json", "SSID_123456", "abcde123456", true},
        {"[1,2]", "SSID_123456", "abcde123456", true},
        {"\"text\"", "SSID_123456", "abcde123456", true},
        {R"({"ssid":"FactoryNet","password":"factory-pw"})", "FactoryNet", "factory-pw", false},
        {R"({"ssid":"FactoryNet"})", "FactoryNet", "abcde123456", false},
        {R"({"ssid":7,"password":"factory-pw"})", "SSID_123456", "factory-pw", false},
    };
    for (const auto& c : cases) {
        std::remove(sandbox->path("/data/settings.local.json").c_str());
        std::remove(sandbox->path("/data/settings.local.json.bak").c_str());
        std::remove(sandbox->path("/data/provisioning.json").c_str());
        if (c.file)
            sandbox->writeFile("/data/provisioning.json", c.file);
        ConsoleCapture console;
        Settings settings;
        json ap = settings.section("default_ap");
        EXPECT_EQ(ap["ssid"], c.ssid) << (c.file ? c.file : "(none)");
        EXPECT_EQ(ap["password"], c.password) << (c.file ? c.file : "(none)");
        EXPECT_EQ(console.contains("WARNING: Device is not provisioned."), c.notProvisioned)
            << (c.file ? c.file : "(none)");
        settings.holdBackSaves();
    }
}

TEST_F(SettingsTest, LocalAndBackupFallBacks) {
    struct Case {
        const char* name;
        const char* local;   // nullptr: missing
        const char* backup;  // nullptr: missing
        const char* expectedName;
        bool warned;
    };
    const Case cases[] = {
        {"local used", R"({"system":{"name":"Local"}})", R"({"system":{"name":"Backup"}})", "Local",
         false},
        {"corrupt local, good backup", R"({"system":{"name":)", R"({"system":{"name":"Backup"}})",
         "Backup", false},
        {"missing local, good backup", nullptr, R"({"system":{"name":"Backup"}})", "Backup", false},
        // Valid JSON of the wrong shape is as unusable as invalid JSON: counted as loaded, it
        // kept the backup unread and the start-up save overwrote both with the defaults.
        {"local an array, good backup", "[1,2,3]", R"({"system":{"name":"Backup"}})", "Backup",
         false},
        {"local a text, good backup", R"("Tent")", R"({"system":{"name":"Backup"}})", "Backup",
         false},
        {"local an array, backup an array", "[1,2,3]", "[4]", "Grow box", true},
        {"both unusable", "{", "", "Grow box", true},
    };
    for (const auto& c : cases) {
        std::remove(sandbox->path("/data/settings.local.json").c_str());
        std::remove(sandbox->path("/data/settings.local.json.bak").c_str());
        if (c.local)
            sandbox->writeFile("/data/settings.local.json", c.local);
        if (c.backup)
            sandbox->writeFile("/data/settings.local.json.bak", c.backup);
        ConsoleCapture console;
        Settings settings;
        EXPECT_EQ(settings.section("system")["name"], c.expectedName) << c.name;
        EXPECT_EQ(console.contains("WARNING: Failed to load settings from harddrive."), c.warned)
            << c.name;
        settings.holdBackSaves();
    }
}

TEST_F(SettingsTest, ASaveThatCannotCompleteSaysSoAndReplacesNothing) {
    namespace fs = std::filesystem;
    const std::string local = sandbox->path("/data/settings.local.json");
    const std::string backup = sandbox->path("/data/settings.local.json.bak");
    const std::string temporary = sandbox->path("/data/settings.local.json.tmp");
    const std::string backupTemporary = sandbox->path("/data/settings.local.json.bak.tmp");
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* reason;
        // What must still hold after the failed save, besides the local file.
        std::function<void()> kept = [] {};
        bool fullDisk = false;  // every file write stops at a few bytes
    };
    const Case cases[] = {
        {"the local file's place is a directory", [&] { fs::create_directory(local); },
         "/data/settings.local.json is a directory"},
        {"the backup's place is a directory", [&] { fs::create_directory(backup); },
         "/data/settings.local.json.bak is a directory"},
        // Neither file is ever cut: a write that fails leaves both as they were, and no
        // temporary file behind.
        {"a full disk",
         [&] {
             sandbox->writeFile("/data/settings.local.json", R"({"system":{"name":"Kept"}})");
             sandbox->writeFile("/data/settings.local.json.bak", R"({"system":{"name":"Old"}})");
         },
         "cannot write /data/settings.local.json.tmp (File too large)",
         [&] {
             EXPECT_EQ(sandbox->readFile("/data/settings.local.json.bak"),
                       R"({"system":{"name":"Old"}})");
             EXPECT_FALSE(fs::exists(temporary));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& file : {local, backup, temporary, backupTemporary})
            fs::remove_all(file);
        c.spoil();
        ConsoleCapture console;
        auto fullDisk = c.fullDisk ? std::make_unique<test::FileSizeLimit>(16) : nullptr;
        Settings settings;
        fullDisk.reset();
        settings.holdBackSaves();
        EXPECT_TRUE(console.contains(std::string("ERROR: Failed to save settings: ") + c.reason))
            << console.text();
        // Nothing was moved or copied into a directory standing in a file's place.
        for (const std::string& file : {local, backup}) {
            if (fs::is_directory(file)) {
                EXPECT_TRUE(fs::is_empty(file));
            }
        }
        c.kept();
    }
    EXPECT_EQ(savedLocal()["system"]["name"], "Kept");
}

// A save that fails at any step leaves both files as they were and takes its change back, so
// that neither the running service nor the next start holds what was answered as not kept.
TEST_F(SettingsTest, AFailedSaveReplacesNeitherFileAndTakesItsChangeBack) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"the local file's temporary place is taken",
         [&] { fs::create_directory(sandbox->path("/data/settings.local.json.tmp")); },
         "cannot create /data/settings.local.json.tmp (File exists)"},
        // The local file was replaced before the backup was written: the change was in the file
        // that the next start reads.
        {"the backup's temporary place is taken",
         [&] { fs::create_directory(sandbox->path("/data/settings.local.json.bak.tmp")); },
         "cannot create /data/settings.local.json.bak.tmp (File exists)"},
        // The backup was moved in first: it goes back to a copy of the local file.
        {"the local file cannot be moved",
         [&] { (*runner)->answer("settings.local.json.tmp' ", "", 1 << 8); },
         "cannot move /data/settings.local.json.tmp to /data/settings.local.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One runner at a time: the one that goes restores the shell runner.
        runner.reset();
        runner = std::make_unique<test::ScopedRecordingRunner>();
        (*runner)->passThrough(test::fileCommandsInside(sandbox->dir()));
        for (const char* file :
             {"/data/settings.local.json", "/data/settings.local.json.bak",
              "/data/settings.local.json.tmp", "/data/settings.local.json.bak.tmp"})
            fs::remove_all(sandbox->path(file));
        Settings settings;
        const std::string local = sandbox->readFile("/data/settings.local.json");
        c.spoil();
        ConsoleCapture console;
        EXPECT_THROW(
            settings.saveChange([](json& document) { document["system"]["name"] = "New"; }),
            SaveFailed);
        EXPECT_TRUE(console.contains(std::string("ERROR: Failed to save settings: ") + c.reason))
            << console.text();
        EXPECT_EQ(settings.section("system")["name"], "Grow box");
        EXPECT_EQ(sandbox->readFile("/data/settings.local.json"), local);
        EXPECT_EQ(sandbox->readFile("/data/settings.local.json.bak"), local);
        EXPECT_FALSE(fs::is_regular_file(sandbox->path("/data/settings.local.json.tmp")));
        settings.holdBackSaves();
    }
}

// Taking a change back puts back only what it set: a value another thread changed while the
// save ran stays, and a change that throws half way is taken back whole.
TEST_F(SettingsTest, TakingAChangeBackKeepsWhatOthersChangedMeanwhile) {
    Settings settings;
    // Fails after the one-second wait, while others may change the document.
    (*runner)->answer("settings.local.json.tmp' ", "", 1 << 8);
    auto failed = std::async(std::launch::async, [&] {
        try {
            settings.saveChange([](json& document) {
                document["system"]["name"] = "New";
                document["timers"] = json::array();
                document["added"] = 1;
            });
        } catch (const SaveFailed&) {
            return true;
        }
        return false;
    });
    // The change is in the document once the save has begun.
    ASSERT_TRUE(test::waitUntil([&] { return settings.section("system")["name"] == "New"; },
                                test::PATIENT_WAIT_MS));
    settings.update([](json& document) { document["network"]["ssid"] = "Other"; });
    ASSERT_TRUE(failed.get());
    const json document = settings.document();
    EXPECT_EQ(document["system"]["name"], "Grow box");
    EXPECT_EQ(document["timers"], FIXTURE_DEFAULTS["timers"]);
    EXPECT_FALSE(document.contains("added"));
    EXPECT_EQ(document["network"]["ssid"], "Other");

    EXPECT_THROW(settings.saveChange([](json& document) {
        document["system"]["name"] = "Half";
        throw std::runtime_error("refused");
    }),
                 std::runtime_error);
    EXPECT_EQ(settings.section("system")["name"], "Grow box");
    settings.holdBackSaves();
}

// The files hold the Wi-Fi and mail passwords and the bot token: the service's user alone reads
// them, and a link planted at a temporary path never redirects the document elsewhere.
TEST_F(SettingsTest, TheFilesAreThePrivateAndAPlantedLinkIsNeverFollowed) {
    namespace fs = std::filesystem;
    const std::string victim = sandbox->path("/victim");
    sandbox->writeFile("/victim", "untouched");
    // Files of an earlier version, readable by all.
    sandbox->writeFile("/data/settings.local.json", R"({"system":{"name":"Before"}})");
    sandbox->writeFile("/data/settings.local.json.bak", R"({"system":{"name":"Before"}})");
    fs::permissions(sandbox->path("/data/settings.local.json"), fs::perms(0644));
    for (const char* temporary :
         {"/data/settings.local.json.tmp", "/data/settings.local.json.bak.tmp"})
        fs::create_symlink(victim, sandbox->path(temporary));
    ConsoleCapture console;
    {
        Settings settings;
        settings.update([](json& document) { document["system"]["name"] = "After"; });
        settings.save();
    }
    EXPECT_FALSE(console.contains("ERROR")) << console.text();
    EXPECT_EQ(sandbox->readFile("/victim"), "untouched");
    for (const char* file : {"/data/settings.local.json", "/data/settings.local.json.bak"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(fs::status(sandbox->path(file)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(json::parse(sandbox->readFile(file))["system"]["name"], "After");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox->path("/data/settings.local.json.tmp"))));
}

TEST_F(SettingsTest, AChangeThatCallsBackIntoTheSettingsFailsLoudly) {
    // The change runs under the document lock: a call back used to wait on it for ever. It runs
    // on a thread of its own so that a deadlock fails the test instead of hanging it.
    auto settings = std::make_shared<Settings>();
    const std::function<void(Settings&)> callsBack[] = {
        [](Settings& s) { s.update([](json& d) { d["system"]["name"] = "Inner"; }); },
        [](Settings& s) { s.section("system"); },
        [](Settings& s) { s.setSection("climate", json::object()); },
        [](Settings& s) { s.save(); },
        [](Settings& s) { s.holdBackSaves(); },
    };
    for (const auto& callBack : callsBack) {
        auto outcome = std::async(std::launch::async, [settings, callBack] {
            try {
                settings->update([&](json&) { callBack(*settings); });
            } catch (const std::logic_error&) {
                return true;
            }
            return false;
        });
        if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // The blocked thread can never be joined: end the test process as failed.
            std::cerr << "a call back from inside Settings::update deadlocked" << std::endl;
            std::_Exit(1);
        }
        EXPECT_TRUE(outcome.get());
    }
    // The lock was given back: the settings go on working on this thread.
    settings->update([](json& d) { d["system"]["name"] = "After"; });
    EXPECT_EQ(settings->section("system")["name"], "After");
    settings->holdBackSaves();
}

// The scheduler's state of a thread of this process: 'R' running, 'S' asleep (on a lock, say).
char threadState(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    const size_t name = text.rfind(')');
    return name == std::string::npos || name + 2 >= text.size() ? '?' : text[name + 2];
}

// A save takes the save lock, then the document lock. A change runs under the document lock:
// holding saves back from there took the save lock second, and with a save waiting for the
// document lock meanwhile the two threads waited for each other for ever.
TEST_F(SettingsTest, HoldingBackSavesInsideAChangeIsRefusedWhileASaveWaits) {
    auto settings = std::make_shared<Settings>();
    std::thread saver;
    std::atomic<pid_t> saverThread{0};
    auto outcome = std::async(std::launch::async, [settings, &saver, &saverThread] {
        try {
            settings->update([&](json&) {
                saver = std::thread([settings, &saverThread] {
                    saverThread = ::gettid();
                    settings->save();
                });
                // The saver's first wait is for the document lock, which this change holds.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while ((saverThread == 0 || threadState(saverThread) != 'S') &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                settings->holdBackSaves();
            });
        } catch (const std::logic_error&) {
            return true;
        }
        return false;
    });
    if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The blocked threads can never be joined: end the test process as failed.
        std::cerr << "holding back saves inside a change deadlocked against a save" << std::endl;
        std::_Exit(1);
    }
    EXPECT_TRUE(outcome.get());
    saver.join();
    // The refused call held nothing back; outside a change it works.
    EXPECT_FALSE(settings->savesHeldBack());
    settings->holdBackSaves();
    EXPECT_TRUE(settings->savesHeldBack());
}

TEST_F(SettingsTest, MacChangeMovesHwidAndCodeButNotTheSavedAccessPoint) {
    { Settings first; }
    sandbox->writeFile("/sys/class/net/wlan0/address", "b8:27:eb:ab:cd:ef\n");
    Settings second;
    json document = second.document();
    EXPECT_EQ(document["system"]["hwid"], "HWID_ABCDEF");
    EXPECT_EQ(document["controller"]["ook_code"], Settings::makeOokCode("ABCDEF"));
    EXPECT_EQ(document["default_ap"]["ssid"], "SSID_123456");
    EXPECT_EQ(document["default_ap"]["password"], "abcde123456");
}

TEST_F(SettingsTest, SavedTimersArrayReplacesTheDefaultWholeAndStaleKeysGo) {
    sandbox->writeFile("/data/settings.local.json",
                       R"({"timers":[{"name":"x"},{"name":"y"},{"name":"z"}],"gone":{"a":1},
                           "system":{"name":"Tent","legacy":true}})");
    { Settings settings; }
    json saved = savedLocal();
    EXPECT_EQ(saved["timers"].size(), 3u);
    EXPECT_FALSE(saved.contains("gone"));
    EXPECT_FALSE(saved["system"].contains("legacy"));
    EXPECT_EQ(saved["system"]["name"], "Tent");
}

TEST_F(SettingsTest, ConcurrentSavesRunOneAfterTheOther) {
    Settings settings;
    settings.update([](json& document) { document["system"]["name"] = "Changed"; });
    auto started = std::chrono::steady_clock::now();
    std::thread other([&] { settings.save(); });
    settings.save();
    other.join();
    // Each save holds the lock through its one-second wait, so two take at least two seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // Three saves (construction and the two here), each moving its file and its backup in.
    EXPECT_EQ((*runner)->count("mv "), 6u);
    EXPECT_EQ(savedLocal()["system"]["name"], "Changed");
}

TEST_F(SettingsTest, HeldBackSavesWriteNothing) {
    Settings settings;
    std::remove(sandbox->path("/data/settings.local.json").c_str());
    std::remove(sandbox->path("/data/settings.local.json.bak").c_str());
    settings.holdBackSaves();
    settings.save();
    EXPECT_FALSE(sandbox->exists("/data/settings.local.json"));
    EXPECT_FALSE(sandbox->exists("/data/settings.local.json.tmp"));
}

TEST_F(SettingsTest, UnusableDefaultsOrMacStopTheStart) {
    writeDefaults("{ not json");
    EXPECT_THROW(Settings(), std::runtime_error);
    std::remove("res/settings.default.json");
    EXPECT_THROW(Settings(), std::runtime_error);
    writeDefaults(FIXTURE_DEFAULTS.dump());
    sandbox->writeFile("/sys/class/net/wlan0/address", "short");
    EXPECT_THROW(Settings(), std::runtime_error);
}

}  // namespace
}  // namespace vt
