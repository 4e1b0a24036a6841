// System with the real controller on a serial link to board-sim: the board's factory-reset
// request, the clock pushed back after a power cycle, the update indicator, and the clock
// thread that sets the system clock from the board.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "controller/VeltranoController.h"
#include "link/BoardProtocol.h"
#include "platform/CommandRunner.h"
#include "records/Diary.h"
#include "records/MessageService.h"
#include "settings/Settings.h"
#include "support/BoardSimClient.h"
#include "support/ConsoleCapture.h"
#include "support/RecordingRunner.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/WallClockWindow.h"
#include "system/ClockThread.h"
#include "system/System.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::waitUntil;

// Writes each byte as two lowercase hex digits in memory order, e.g. bytes 0x01 0x00 give "0100".
std::string hex(const void* data, size_t size) {
    std::string text;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Uses the mask's in-memory byte order, matching how the board's log records payloads; on a
// little-endian host 0x0001 gives "0100".
std::string maskHex(uint16_t mask) {
    return hex(&mask, sizeof mask);
}

// The components System needs, built in the start-up's order and destroyed in reverse. The
// controller talks to board-sim on the sandbox's serial line, without the firmware check.
struct Components {
    // The firmware check is off, so the link comes up without first querying the board's version.
    static VeltranoController::Options linkOptions() {
        VeltranoController::Options options;
        options.checkFirmware = false;
        return options;
    }
    // Members are built in declaration order: the controller takes settings and messages, so they
    // come before it, and destruction runs in reverse.
    Settings settings;
    MessageService messages;
    VeltranoController controller{settings, messages, linkOptions()};
    Diary diary;
};

class SystemOnBoard : public ::testing::Test {
protected:
    SystemOnBoard() {
        // File commands that act inside the sandbox are let through, so a factory reset's
        // deletions take effect on the sandbox's files; the runner is then installed for the whole
        // process.
        runner->passThrough(test::fileCommandsInside(sandbox.dir()));
        platform::setCommandRunner(runner);
    }
    ~SystemOnBoard() override {
        // System holds references into parts, so it goes first; the runner is unset only once
        // nothing can call it any more.
        system.reset();
        parts.reset();
        board.reset();
        platform::setCommandRunner(nullptr);
    }

    // Builds the service's part of the enclosure as the start-up does: System before connect.
    void start() {
        System::Options options;
        // A short reboot pause keeps the factory-reset test quick.
        options.rebootPause = 100ms;
        system = std::make_unique<System>(parts->controller, parts->messages, parts->diary,
                                          parts->settings, options);
        // connect comes after System exists, as in the start-up, so System's board handlers are in
        // place before the first frame arrives.
        parts->controller.connect();
        ASSERT_TRUE(waitUntil([&] { return parts->controller.isLinkUp(); }, test::PATIENT_WAIT_MS));
    }

    // The number of commands the board has received so far, used as the log index from which later
    // checks read.
    uint64_t logMark() { return board->state()["commands_received"].get<uint64_t>(); }

    // The board's log entries of command `id` from index `from` on.
    std::vector<json> received(uint8_t id, uint64_t from) {
        std::vector<json> found;
        for (const auto& entry : board->log(from)) {
            // value() treats an entry without "duplicate" as false; entries flagged as duplicates
            // are skipped, so each command is counted once.
            if (entry["id"] == id && !entry.value("duplicate", false))
                found.push_back(entry);
        }
        return found;
    }

    bool indicatorArrives(uint16_t mask, uint64_t from) {
        return waitUntil(
            [&] {
                auto sets = received(CMD_SET_INDICATOR, from);
                return std::any_of(sets.begin(), sets.end(), [&](const json& entry) {
                    return entry["payload"] == maskHex(mask);
                });
            },
            test::PATIENT_WAIT_MS);
    }

    // Queues a harmless command and waits until the board has it: every command queued before
    // it has reached the board by then.
    void flushCommands() {
        // The board takes commands in the order they were queued, so once this marker arrives,
        // everything queued before it has arrived too.
        const uint64_t from = logMark();
        parts->controller.clearIndicator(0x0001);
        ASSERT_TRUE(board->waitForCommand(CMD_CLEAR_INDICATOR, from).has_value());
    }

    // Compares whole commands, so "reboot" does not match a longer command that begins with it.
    bool ranExactly(const std::string& command) {
        auto all = runner->commands();
        return std::find(all.begin(), all.end(), command) != all.end();
    }

    test::Sandbox sandbox;
    std::shared_ptr<test::RecordingRunner> runner = std::make_shared<test::RecordingRunner>();
    test::ConsoleCapture console;
    std::unique_ptr<test::BoardSimClient> board =
        std::make_unique<test::BoardSimClient>(sandbox.dir());
    std::unique_ptr<Components> parts = std::make_unique<Components>();
    std::unique_ptr<System> system;
};

TEST_F(SystemOnBoard, BoardRequestedFactoryResetWipesTheStateAndNothingComesBack) {
    // A CSV, a diary entry and a message are in place before the start, so the reset has something
    // to remove.
    sandbox.writeFile("/data/csvs/2023-11-14-22.csv", "1\n");
    parts->diary.addMessage("first week");
    parts->messages.addMessage("warn_co2_low", VERBOSITY_WARNING);
    start();
    ASSERT_TRUE(sandbox.exists("/data/settings.local.json"));
    ASSERT_TRUE(sandbox.exists("/data/messages.json"));
    ASSERT_TRUE(sandbox.exists("/data/diary.json"));

    const uint64_t from = logMark();
    board->command("factory-reset");
    ASSERT_TRUE(waitUntil([&] { return ranExactly("reboot"); }, test::PATIENT_WAIT_MS));
    EXPECT_TRUE(indicatorArrives(INDICATOR_REBOOT, from));
    EXPECT_FALSE(sandbox.exists("/data/settings.local.json"));
    EXPECT_FALSE(sandbox.exists("/data/settings.local.json.bak"));
    EXPECT_FALSE(sandbox.exists("/data/messages.json"));
    EXPECT_FALSE(sandbox.exists("/data/csvs/2023-11-14-22.csv"));
    // The diary is emptied to an empty array, not deleted.
    EXPECT_EQ(json::parse(sandbox.readFile("/data/diary.json")), json::array());
    EXPECT_EQ(parts->messages.getLog().front().message, "Factory reset issued!");

    // The reboot ends the service through its orderly shutdown.
    system.reset();
    parts.reset();
    EXPECT_FALSE(sandbox.exists("/data/settings.local.json"));
    EXPECT_FALSE(sandbox.exists("/data/settings.local.json.bak"));
    EXPECT_FALSE(sandbox.exists("/data/messages.json"));
    EXPECT_FALSE(sandbox.exists("/data/csvs/2023-11-14-22.csv"));
    EXPECT_EQ(sandbox.readFile("/data/diary.json"), "[]\n");
    EXPECT_TRUE(sandbox.exists("/data/log.json"));
}

TEST_F(SystemOnBoard, TheClockIsPushedAfterAPowerCycleOnlyOnceItHasBeenSet) {
    start();
    uint64_t from = logMark();
    board->command("power-cycle");
    ASSERT_TRUE(console.waitFor("POWERCYCLE EXECUTED!")) << console.text();
    flushCommands();
    // Before any setTime, a power cycle pushes no time to the board.
    EXPECT_TRUE(received(CMD_SET_TIME, from).empty());

    // 1700000000999 ms becomes the seconds value 1700000000; the milliseconds are dropped.
    system->setTime(1700000000999ULL);
    EXPECT_TRUE(runner->ran("date +%s -s @1700000000"));
    from = logMark();
    // The window brackets the wall clock around the second power cycle; the pushed time must fall
    // inside it.
    test::WallClockWindow window;
    board->command("power-cycle");
    ASSERT_TRUE(waitUntil([&] { return console.count("POWERCYCLE EXECUTED!") == 2; },
                          test::PATIENT_WAIT_MS));
    window.close();
    auto pushed = board->waitForCommand(CMD_SET_TIME, from);
    ASSERT_TRUE(pushed.has_value()) << console.text();
    Time sent{};
    const std::string payload = (*pushed)["payload"];
    // The hex payload is two characters per byte; it is decoded pair by pair into the Time struct.
    ASSERT_EQ(payload.size(), 2 * sizeof sent);
    for (size_t i = 0; i < sizeof sent; ++i)
        reinterpret_cast<uint8_t*>(&sent)[i] =
            static_cast<uint8_t>(std::stoi(payload.substr(2 * i, 2), nullptr, 16));
    // A time outside the window was read in a cycle the test did not ask for: the board's log
    // and both consoles show which.
    auto story = [&] {
        std::string text = window.describe() + "\nboard's log:\n";
        for (const auto& entry : board->log(0))
            text += entry.dump() + "\n";
        return text + "service:\n" + console.text() + "board-sim:\n" + board->consoleLog();
    };
    EXPECT_GE(sent.time, window.earliest()) << story();
    EXPECT_LE(sent.time, window.latest()) << story();
    flushCommands();
    // Exactly one SET_TIME since the mark: the push happened once.
    EXPECT_EQ(received(CMD_SET_TIME, from).size(), 1u);
    // One cycle for each request: a cycle the board did not ask for would push a time of its own.
    EXPECT_EQ(console.count("POWERCYCLE REQUESTED!"), 2u) << console.text();
}

TEST_F(SystemOnBoard, TheUpdateIndicatorIsSetOnlyOnceTheImageHasPassedItsCheck) {
    start();
    {
        SCOPED_TRACE("check fails");
        // The check step returns a non-zero status, so the update ends in "error" and no UPDATE
        // indicator may be sent.
        runner->answer("swupdate.sh check", "", 256);
        const uint64_t from = logMark();
        ASSERT_TRUE(system->update("/tmp/upload/update.swu"));
        ASSERT_TRUE(waitUntil([&] { return system->getUpdateStatus().state == "error"; },
                              test::PATIENT_WAIT_MS));
        flushCommands();
        for (const auto& entry : received(CMD_SET_INDICATOR, from))
            EXPECT_NE(entry["payload"], maskHex(INDICATOR_UPDATE));
    }
    {
        SCOPED_TRACE("apply fails");
        // A fresh runner fails only the apply step; the check passes, so the indicator is set
        // before the failure, and the image is unmounted afterwards.
        auto failing = std::make_shared<test::RecordingRunner>();
        failing->answer("swupdate.sh apply", "", 256);
        platform::setCommandRunner(failing);
        const uint64_t from = logMark();
        ASSERT_TRUE(system->update("/tmp/upload/update.swu"));
        ASSERT_TRUE(waitUntil([&] { return failing->ran("umount "); }, test::PATIENT_WAIT_MS));
        EXPECT_TRUE(indicatorArrives(INDICATOR_UPDATE, from));
        ASSERT_TRUE(waitUntil([&] { return system->getUpdateStatus().state == "error"; },
                              test::PATIENT_WAIT_MS));
        // The sandbox runner is restored so the fixture's teardown and later steps use it again.
        platform::setCommandRunner(runner);
    }
}

TEST_F(SystemOnBoard, NeitherBoardEventReachesADestroyedSystem) {
    start();
    system->setTime(1700000000000ULL);
    // Once System is destroyed, the board's factory-reset and power-cycle events must reach
    // nothing; the runner is cleared so only commands after this point count.
    system.reset();
    runner->clear();
    sandbox.writeFile("/data/csvs/2023-11-14-22.csv", "1\n");

    const uint64_t from = logMark();
    // Waiting until frames_acknowledged grows shows the reset request was handled, not merely
    // sent.
    const uint64_t acknowledged = board->state()["frames_acknowledged"].get<uint64_t>();
    board->command("factory-reset");
    // The controller acknowledges the request once its handler has returned.
    ASSERT_TRUE(board->waitForState([&](const json& state) {
        return state["frames_acknowledged"].get<uint64_t>() > acknowledged;
    }));
    board->command("power-cycle");
    ASSERT_TRUE(console.waitFor("POWERCYCLE EXECUTED!"));
    flushCommands();
    EXPECT_TRUE(received(CMD_SET_TIME, from).empty());
    EXPECT_FALSE(runner->ran("rm "));
    EXPECT_FALSE(ranExactly("reboot"));
    EXPECT_TRUE(sandbox.exists("/data/csvs/2023-11-14-22.csv"));
}

TEST_F(SystemOnBoard, TheClockThreadSetsTheSystemClockFromTheBoard) {
    // The board's clock starts at 1700000000123 ms.
    board->command("time 1700000000123");
    start();
    {
        ClockThread clock(parts->controller, *system);
        ASSERT_TRUE(console.waitFor("Set system time from rtc\n"));
    }
    std::optional<uint64_t> seconds;
    for (const auto& command : runner->commands()) {
        // The last date command wins; substr(13) skips the 13 characters of "date +%s -s @".
        if (command.rfind("date +%s -s @", 0) == 0)
            seconds = std::stoull(command.substr(13));
    }
    ASSERT_TRUE(seconds.has_value());
    EXPECT_GE(*seconds, 1700000000u);
    // The board's clock runs on while the test runs, so up to 60 seconds past the set value is
    // accepted.
    EXPECT_LE(*seconds, 1700000000u + 60);
}

TEST_F(SystemOnBoard, AClosedClockThreadLeavesTheSystemAlone) {
    board->command("silence on");
    System::Options options;
    system = std::make_unique<System>(parts->controller, parts->messages, parts->diary,
                                      parts->settings, options);
    parts->controller.connect();
    { ClockThread clock(parts->controller, *system); }
    board->command("silence off");
    // The closed thread has stopped waiting; the controller's own callers still get the answer.
    ASSERT_TRUE(parts->controller.getTime().has_value());
    system.reset();
    parts.reset();
    EXPECT_FALSE(runner->ran("date "));
    EXPECT_FALSE(console.contains("Set system time from rtc"));
}

}  // namespace
}  // namespace vt
