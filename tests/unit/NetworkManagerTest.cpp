/*
 * Checks NetworkManager inside a harness that simulates the controller board, settings, messages
 * and a command runner, with the Wi-Fi commands passed through to sandbox scripts. Each test
 * builds a manager with a 5 ms check period and drives it through connect, setTor, clearTor or
 * scanWifi. It then reads back the spawned commands, console text, log, indicator frames and saved
 * settings. The cases cover bringing up the own access point and committing or rolling back a
 * connection. They also cover passing names to the script unchanged, keeping Tor in step with its
 * saved switch when saving fails, scanning, and retrying a failed interface read.
 */
#include "network/NetworkManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/BoardProtocol.h"
#include "platform/CommandRunner.h"
#include "platform/Platform.h"
#include "platform/SaveFailed.h"
#include "support/ConsoleCapture.h"
#include "support/ControllerHarness.h"
#include "support/PortClaim.h"
#include "support/ServiceProcess.h"
#include "support/UdpClient.h"
#include "support/WorkingDirectory.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::waitUntil;
using Argv = std::vector<std::string>;

namespace fs = std::filesystem;

// The simulated enclosure's Wi-Fi, laid out as the run command does it: a working directory
// whose res/scripts hold the sandbox's wireless.sh and tor.sh, and the fake iw and ifconfig
// first on PATH, which show what the stand-in wireless.sh applied to the simulated air.
class SimulatedWifi {
public:
    explicit SimulatedWifi(const std::string& sandboxRoot) {
        // mkdtemp replaces the trailing X characters in place, so afterwards the pattern holds the
        // new directory's name.
        std::string pattern = (fs::temp_directory_path() / "vt-wifi-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        base = pattern;
        // Every path is quoted for the shell because the temporary directory's name is not known
        // in advance.
        const std::string prepare =
            "sh " + platform::shellQuote(VT_SOURCE_DIR "/sim/prepare-workdir.sh") + " " +
            platform::shellQuote(workdir()) + " " + platform::shellQuote(base + "/bin");
        if (std::system(prepare.c_str()) != 0)
            throw std::runtime_error("cannot prepare " + base);
        previousPath = std::getenv("PATH");
        // PATH changes for the whole process, so every command run afterwards finds the fake tools
        // before the system's; the destructor puts the old value back.
        setenv("PATH", (base + "/bin:" + previousPath).c_str(), 1);
        setenv("VT_SANDBOX_ROOT", sandboxRoot.c_str(), 1);
    }
    ~SimulatedWifi() {
        setenv("PATH", previousPath.c_str(), 1);
        unsetenv("VT_SANDBOX_ROOT");
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    std::string workdir() const { return base + "/work"; }

    // The commands the stand-ins answer.
    static bool handles(const std::string& command) {
        // These are prefix matches via rfind at position 0: the wireless script matches with its
        // path quoted, the Tor script without quotes.
        for (const char* start : {"sh 'res/scripts/wireless.sh' ", "sh res/scripts/tor.sh "}) {
            if (command.rfind(start, 0) == 0)
                return true;
        }
        return command == "ifconfig wlan0" || command == "iw wlan0 info" ||
               command == "iw wlan0 scan";
    }

private:
    std::string base;
    std::string previousPath;
};

// Lets a number of interface reads fail as a pipe that cannot be opened does.
class FailingReads : public platform::CommandRunner {
public:
    explicit FailingReads(platform::CommandRunner& inner) : inner(inner) {}
    int run(const std::string& command) override { return inner.run(command); }
    int spawn(const Argv& argv) override { return inner.spawn(argv); }
    std::string read(const std::string& command) override {
        // Only this interface read counts down. Every other command, and every read once the
        // failures are used up, goes straight to the wrapped runner.
        if (command == "ifconfig wlan0" && failures > 0) {
            --failures;
            throw std::runtime_error("popen() failed!");
        }
        return inner.read(command);
    }
    // The counter is atomic because the test sets it while reads may come from the manager's own
    // thread.
    std::atomic<int> failures{0};

private:
    platform::CommandRunner& inner;
};

class NetworkManagerTest : public ::testing::Test {
protected:
    // The body runs after all members are built. The runner learns which commands reach the
    // simulated Wi-Fi before the harness starts, and the discovery UDP port is moved to the port
    // claimed for this test.
    NetworkManagerTest() {
        harness.runner().passThrough(SimulatedWifi::handles);
        harness.start();
        const json accessPoint = harness.settings().section("default_ap");
        apSsid = accessPoint["ssid"].get<std::string>();
        apPassword = accessPoint["password"].get<std::string>();
        platform::Ports ports = platform::ports();
        ports.udp = static_cast<uint16_t>(discoveryPort.port());
        platform::setPorts(ports);
    }
    ~NetworkManagerTest() override {
        // The manager is destroyed first, so its workers stop before the port setting is reset and
        // before the members it uses are torn down.
        network.reset();
        platform::setPorts(platform::Ports{});
    }

    NetworkManager& build() {
        NetworkManager::Options options;
        // A short check period lets the sixty-one checks of a rollback finish within a test's
        // wait.
        options.checkPeriod = 5ms;
        network = std::make_unique<NetworkManager>(harness.settings(), harness.controller(),
                                                   harness.messages(), options);
        return *network;
    }

    Argv wirelessArgs(const std::string& mode, const std::string& ssid,
                      const std::string& password) const {
        return {"sh", "res/scripts/wireless.sh", mode, ssid, password};
    }
    Argv lastSpawn() {
        auto spawned = harness.runner().spawned();
        // Returns an empty argv when nothing has been spawned yet.
        return spawned.empty() ? Argv{} : spawned.back();
    }
    // The masks of the indicator frames with `id` the board has received so far.
    std::vector<uint16_t> indicatorMasks(uint8_t id) {
        std::vector<uint16_t> masks;
        for (const auto& frame : harness.frames()) {
            if (frame.id == id)
                masks.push_back(test::recordOf<uint16_t>(frame.payload));
        }
        return masks;
    }
    size_t logCount(const std::string& message, Verbosity verbosity) {
        auto log = harness.messages().getLog();
        return static_cast<size_t>(
            std::count_if(log.begin(), log.end(), [&](const LogEntry& entry) {
                return entry.message == message && entry.verbosity == verbosity;
            }));
    }
    bool logged(const std::string& message, Verbosity verbosity) {
        return logCount(message, verbosity) > 0;
    }
    // Commits are complete once they are logged.
    bool waitForCommits(size_t count) {
        // Polls the log until the success entry appears exactly count times, for up to
        // PATIENT_WAIT_MS.
        return waitUntil(
            [&] {
                return logCount("Connection to new wifi network established.", VERBOSITY_INFO) ==
                       count;
            },
            test::PATIENT_WAIT_MS);
    }
    json savedNetwork() {
        return json::parse(harness.sandbox().readFile("/data/settings.local.json"))["network"];
    }

    // Declaration order is build order: wifi needs the harness's sandbox directory, and the
    // working directory is the one wifi prepared, so relative paths such as res/scripts resolve
    // inside it.
    test::PortClaim discoveryPort;
    test::ControllerHarness harness;
    SimulatedWifi wifi{harness.sandbox().dir()};
    test::WorkingDirectory workdir{wifi.workdir()};
    test::ConsoleCapture console;
    std::string apSsid;
    std::string apPassword;
    std::unique_ptr<NetworkManager> network;
};

TEST_F(NetworkManagerTest, StartBringsUpTheOwnAccessPointTorAndDiscovery) {
    ASSERT_FALSE(apSsid.empty());
    build();
    const WifiConfig config = network->getWifiConfig();
    EXPECT_EQ(config.mode, "ap");
    EXPECT_EQ(config.ssid, apSsid);
    EXPECT_EQ(config.password, apPassword);
    // Exactly one spawn: the wireless script for the access point at start.
    ASSERT_EQ(harness.runner().spawned().size(), 1u);
    EXPECT_EQ(lastSpawn(), wirelessArgs("ap", apSsid, apPassword));
    EXPECT_EQ(harness.runner().count("sh res/scripts/tor.sh disable"), 1u);

    ASSERT_TRUE(waitUntil([&] { return network->getNetworkInfo().ip == "192.168.4.1"; },
                          test::PATIENT_WAIT_MS));
    const NetworkInfo info = network->getNetworkInfo();
    EXPECT_EQ(info.subnet, "255.255.255.0");
    EXPECT_EQ(info.ssid, apSsid);

    test::UdpClient client(platform::ports().udp);
    // The ping is sent again on every poll because the discovery worker may not be listening yet.
    ASSERT_TRUE(waitUntil(
        [&] {
            client.send(test::UdpClient::widePing());
            return client.receive(100ms) == std::optional<std::string>("_QZRPONG");
        },
        test::PATIENT_WAIT_MS));

    network.reset();
    const std::string text = console.text();
    EXPECT_FALSE(console.contains("CONNECTION PENDING"));
    // The network worker must be joined before the UDP worker: the second search starts where the
    // first match was found.
    const size_t workerJoined = text.find("joined network worker\n");
    ASSERT_NE(workerJoined, std::string::npos);
    EXPECT_NE(text.find("joined udp worker\n", workerJoined), std::string::npos);
    EXPECT_EQ(text.find(apPassword), std::string::npos)
        << "the access point's password was printed";
}

TEST_F(NetworkManagerTest, AConfirmedConnectIsCommitted) {
    build();
    network->connect({"client", "GrowRoom", "growroom-pass"});
    EXPECT_EQ(lastSpawn(), wirelessArgs("client", "GrowRoom", "growroom-pass"));
    ASSERT_TRUE(console.waitFor("\n\n\n\nWIFI CONNECTION SUCCESSFUL!\n"));
    EXPECT_TRUE(console.contains("CONNECTION PENDING\n"));
    ASSERT_TRUE(waitForCommits(1));

    const WifiConfig config = network->getWifiConfig();
    EXPECT_EQ(config.mode, "client");
    EXPECT_EQ(config.ssid, "GrowRoom");
    EXPECT_EQ(config.password, "growroom-pass");
    EXPECT_EQ(savedNetwork(),
              (json{{"mode", "client"}, {"ssid", "GrowRoom"}, {"password", "growroom-pass"}}));
    EXPECT_EQ(network->getNetworkInfo().ip, "192.168.1.57");
    EXPECT_EQ(network->getNetworkInfo().ssid, "GrowRoom");

    // The test waits for the clear frame before reading the masks, so both lists are complete: the
    // connecting indicator is set once and cleared once.
    ASSERT_TRUE(harness.waitForFrames(CMD_CLEAR_INDICATOR, 1));
    EXPECT_EQ(indicatorMasks(CMD_SET_INDICATOR), std::vector<uint16_t>{INDICATOR_WIFI_CONNECTING});
    EXPECT_EQ(indicatorMasks(CMD_CLEAR_INDICATOR),
              std::vector<uint16_t>{INDICATOR_WIFI_CONNECTING});
    EXPECT_FALSE(console.contains("growroom-pass"));
    EXPECT_FALSE(console.contains("FAILED"));
}

TEST_F(NetworkManagerTest, AnUnconfirmedConnectIsRolledBackOnThe61stFailedCheck) {
    build();
    network->connect({"client", "Upstairs", "wrong-pass"});
    // Sixty-one checks: on a loaded machine the wait lasts for as long as checks go on.
    ASSERT_TRUE(test::waitWhileProgressing(
        [&] { return console.contains("\n\n\n\nWIFI CONNECTION FAILED!\n"); },
        [&] { return static_cast<uint64_t>(console.count("CONNECTION PENDING\n")); }, 20000));
    network.reset();  // no check after the rollback may count

    EXPECT_EQ(console.count("CONNECTION PENDING\n"), 61u);
    EXPECT_FALSE(console.contains("SUCCESSFUL"));
    // The configuration in force before the change is put back and stays in force.
    EXPECT_EQ(lastSpawn(), wirelessArgs("ap", apSsid, apPassword));
    // Three spawns: the access point at start, the client attempt, and the access point again at
    // rollback.
    EXPECT_EQ(harness.runner().spawned().size(), 3u);
    EXPECT_TRUE(logged("Error connecting to wifi network!", VERBOSITY_WARNING));
    auto messages = harness.messages().getMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].lang_ref, "err_wifi_connect");
    EXPECT_EQ(messages[0].verbosity, VERBOSITY_WARNING);
    // The saved network mode is back to default, the mode of the access point.
    EXPECT_EQ(harness.settings().section("network")["mode"], "default");
    ASSERT_TRUE(harness.waitForFrames(CMD_CLEAR_INDICATOR, 1));
    EXPECT_EQ(indicatorMasks(CMD_CLEAR_INDICATOR),
              std::vector<uint16_t>{INDICATOR_WIFI_CONNECTING});
    EXPECT_FALSE(console.contains("wrong-pass"));
}

TEST_F(NetworkManagerTest, ConnectToDefaultIsConfirmedByTheAccessPointsName) {
    build();
    // This connect is waited on until committed, so the later switch to default starts from a
    // committed client configuration.
    network->connect({"client", "Neighbour Cafe", ""});
    ASSERT_TRUE(waitForCommits(1));

    // The request's own name and password are kept, the access point's are applied.
    network->connect({"default", "as sent", "sent password"});
    EXPECT_EQ(lastSpawn(), wirelessArgs("ap", apSsid, apPassword));
    ASSERT_TRUE(waitForCommits(2));
    EXPECT_EQ(console.count("WIFI CONNECTION SUCCESSFUL!"), 2u);
    const WifiConfig config = network->getWifiConfig();
    EXPECT_EQ(config.mode, "default");
    EXPECT_EQ(config.ssid, "as sent");
    EXPECT_EQ(config.password, "sent password");
    EXPECT_EQ(savedNetwork(),
              (json{{"mode", "default"}, {"ssid", "as sent"}, {"password", "sent password"}}));
}

TEST_F(NetworkManagerTest, HostileNamesAndPasswordsReachTheScriptUnchangedAsSingleArguments) {
    // The script records every argument it receives, NUL-terminated, one call after another.
    const std::string record = harness.sandbox().path("/argv.log");
    // The path is relative to the working directory the fixture set, so this overwrites the
    // sandbox's copy of the script before the manager is built.
    test::writeFile("res/scripts/wireless.sh",
                    "printf '%s\\0' \"$#\" \"$@\" >> \"$VT_SANDBOX_ROOT/argv.log\"\n");
    build();
    const std::vector<std::pair<std::string, std::string>> values = {
        {"two words", "pass word"},
        {"it's \"quoted\"", "'; reboot; '"},
        {"$HOME $(reboot) `reboot`", "${PATH}\\$"},
        {"semi;colon|pipe&amp>file<in", "*"},
        {"new\nline", "tab\there\r\n"},
        {"-n", "--"},
        {"", ""},
        {std::string(300, 'x') + " \xe2\x9c\x93", "\x01\x7f"},
    };
    for (const auto& [ssid, password] : values)
        network->connect({"client", ssid, password});
    // A NUL byte could not reach the script unchanged: refused before anything is applied.
    EXPECT_THROW(network->connect({"client", std::string("nul\0inside", 10), "x"}),
                 std::invalid_argument);
    // The length 10 given above keeps the embedded NUL inside the string. The manager is destroyed
    // before the record is read, so every call has finished writing.
    network.reset();

    std::vector<Argv> calls;
    const std::string recorded = test::readFile(record);
    size_t at = 0;
    // Each call is a count followed by that many fields, each ended by a NUL, so an empty argument
    // still takes one field.
    while (at < recorded.size()) {
        auto next = [&] {
            size_t end = recorded.find('\0', at);
            std::string field = recorded.substr(at, end - at);
            at = end + 1;
            return field;
        };
        const int count = std::stoi(next());
        Argv call;
        for (int i = 0; i < count; ++i)
            call.push_back(next());
        calls.push_back(call);
    }
    // The refused connect adds no call, which is why the count is the values plus one.
    ASSERT_EQ(calls.size(), values.size() + 1);  // the access point at start, then each connect
    EXPECT_EQ(calls[0], (Argv{"ap", apSsid, apPassword}));
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(calls[i + 1], (Argv{"client", values[i].first, values[i].second}));

    // The hostile password is never echoed to the console.
    EXPECT_FALSE(console.contains("'; reboot; '"));
}

// The hidden service never runs while the settings say it is off, whatever fails: "on" starts
// it only once kept, and an "off" that cannot be kept starts it again.
TEST_F(NetworkManagerTest, TorAndItsSwitchAgreeWhenTheSaveFails) {
    build();
    struct Case {
        bool from;
        bool to;
        std::vector<std::string> scriptCalls;
    };
    // Turning off runs disable before saving. When the save fails, enable runs again if Tor was
    // on, or disable again if it was off. Turning on saves before any script runs, so a failed
    // save runs nothing.
    const Case cases[] = {
        {true, false, {"sh res/scripts/tor.sh disable", "sh res/scripts/tor.sh enable"}},
        {false, false, {"sh res/scripts/tor.sh disable", "sh res/scripts/tor.sh disable"}},
        {false, true, {}},
        {true, true, {}},
    };
    // A directory at the settings file's temporary path makes the save fail; it is removed right
    // after each attempt.
    const std::string blocked = harness.sandbox().path("/data/settings.local.json.tmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from ? "on" : "off") + " to " + (c.to ? "on" : "off"));
        network->setTor(c.from);
        // Clearing after the first setTor leaves only the commands of the failing call.
        harness.runner().clear();
        const size_t logsBefore =
            logCount(c.to ? "TOR was enabled." : "TOR was disabled.", VERBOSITY_INFO);
        fs::create_directory(blocked);
        EXPECT_THROW(network->setTor(c.to), SaveFailed);
        fs::remove(blocked);
        // The switch keeps its old value when the save fails, and no success is logged.
        EXPECT_EQ(network->isTorEnabled(), c.from);
        std::vector<std::string> calls;
        for (const std::string& command : harness.runner().commands()) {
            if (command.rfind("sh res/scripts/tor.sh ", 0) == 0)
                calls.push_back(command);
        }
        EXPECT_EQ(calls, c.scriptCalls);
        EXPECT_EQ(logCount(c.to ? "TOR was enabled." : "TOR was disabled.", VERBOSITY_INFO),
                  logsBefore);
    }
}

TEST_F(NetworkManagerTest, TorSwitchHostNameAndClear) {
    build();
    EXPECT_FALSE(network->isTorEnabled());
    EXPECT_EQ(network->getTorInfo().hostname, "");

    network->setTor(true);
    // Enabling twice is not skipped: the script runs and the log entry is written each time.
    network->setTor(true);
    EXPECT_EQ(harness.runner().count("sh res/scripts/tor.sh enable"), 2u);
    EXPECT_EQ(logCount("TOR was enabled.", VERBOSITY_INFO), 2u);
    EXPECT_TRUE(network->isTorEnabled());
    EXPECT_EQ(json::parse(harness.sandbox().readFile("/data/settings.local.json"))["tor"],
              (json{{"enabled", true}}));
    TorInfo tor = network->getTorInfo();
    EXPECT_TRUE(tor.enabled);
    // The name comes from the Tor hostname file the simulated script provides in the sandbox.
    EXPECT_EQ(tor.hostname, "vtcsandboxonionaddressforthesimulatedenclosure2u4dyd.onion");

    network->clearTor();
    EXPECT_EQ(harness.runner().count("sh res/scripts/tor.sh clear"), 1u);
    EXPECT_EQ(network->getTorInfo().hostname, "");

    network->setTor(false);
    EXPECT_TRUE(logged("TOR was disabled.", VERBOSITY_INFO));
    EXPECT_FALSE(network->getTorInfo().enabled);

    // The host name is the file's first word.
    struct Case {
        std::string content;
        std::string hostname;
    };
    // Leading blanks are skipped and anything after the first word is dropped; an empty or blank
    // file gives an empty name.
    const Case cases[] = {{"abc.onion\n", "abc.onion"},
                          {"", ""},
                          {"  \n\t xyz.onion trailing words\n", "xyz.onion"},
                          {"\n\n", ""}};
    for (const auto& c : cases) {
        // The file is rewritten through the sandbox, so the next getTorInfo reads the new text.
        harness.sandbox().writeFile(NetworkManager::TOR_HOSTNAME_FILE, c.content);
        EXPECT_EQ(network->getTorInfo().hostname, c.hostname) << c.content;
    }
}

TEST_F(NetworkManagerTest, ScanListsTheAirStrongestFirst) {
    build();
    const auto networks = network->scanWifi();
    // Sorted from strongest to weakest signal: -48 comes first and -83.5 last.
    ASSERT_EQ(networks.size(), 3u);
    EXPECT_EQ(networks[0].ssid, "GrowRoom");
    EXPECT_EQ(networks[0].signal, -48.0f);
    EXPECT_EQ(networks[1].ssid, "Neighbour Cafe");
    EXPECT_EQ(networks[2].ssid, "Upstairs");
    EXPECT_EQ(networks[2].signal, -83.5f);
    EXPECT_TRUE(console.contains("WIFI:Neighbour Cafe\n"));
}

TEST_F(NetworkManagerTest, AFailedLookAtTheInterfaceIsTriedAgain) {
    // The wrapper is installed before build, so the manager's first three interface reads throw.
    auto failing = std::make_shared<FailingReads>(harness.runner());
    failing->failures = 3;
    platform::setCommandRunner(failing);
    build();
    ASSERT_TRUE(waitUntil([&] { return network->getNetworkInfo().ip == "192.168.4.1"; },
                          test::PATIENT_WAIT_MS));
    // Each failure is printed once and the next check reads again, so the address appears after
    // three errors.
    EXPECT_EQ(console.count("ERROR: network check failed: popen() failed!\n"), 3u);
    network.reset();
    // The runner is restored only after the manager is gone, so no worker can still call the
    // wrapper.
    platform::setCommandRunner(nullptr);
}

}  // namespace
}  // namespace vt
