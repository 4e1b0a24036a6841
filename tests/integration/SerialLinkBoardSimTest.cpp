// The serial link against board-sim, the climate-board simulator, over its pseudo-terminal:
// a peer with its own framing and parser, whose log tells what the board took and whose
// control channel withholds acknowledgements, renumbers and repeats its frames.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "controller/ControlSettings.h"
#include "link/CommandInterface.h"
#include "support/BoardSimClient.h"
#include "support/ConsoleCapture.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

template <typename T>
std::string hexOf(const T& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    std::string text;
    for (size_t i = 0; i < sizeof(T); ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

// Clock values handed to the CMD_TIME handler on the reader thread.
class TimesHandled {
public:
    void add(uint64_t value) {
        std::lock_guard<std::mutex> guard(lock);
        values.push_back(value);
    }
    std::vector<uint64_t> all() const {
        std::lock_guard<std::mutex> guard(lock);
        return values;
    }

private:
    mutable std::mutex lock;
    std::vector<uint64_t> values;
};

// (id, sequence number, payload as hex, taken as a duplicate) of each command in the log.
using Taken = std::tuple<unsigned, unsigned, std::string, bool>;

class SerialLinkBoardSim : public ::testing::Test {
protected:
    // A quiet board: no boot report and no status, so that its only frames are the ones a
    // test has it send, numbered from 0.
    void SetUp() override {
        board.emplace(sandbox.dir(),
                      std::vector<std::string>{"--no-boot-report", "--status-interval", "3600000"});
        // The device's port and its one-second resend period.
        link = std::make_unique<CommandInterface>();
        link->on<Time>(CMD_TIME, [this](const Time& t) { times.add(t.time); });
    }

    void TearDown() override {
        link.reset();
        // A clean exit also means no sanitizer finding in the simulator.
        EXPECT_EQ(board->stop(), 0) << board->consoleLog();
    }

    template <typename T>
    void send(COMMAND_IDS id, const T& record) {
        link->send(id, &record, sizeof record);
    }

    void boardSends(COMMAND_IDS id, const Time& time) {
        board->command("send " + std::to_string(id) + " " + hexOf(time));
    }

    std::vector<Taken> taken() {
        std::vector<Taken> result;
        for (const auto& entry : board->log()) {
            result.emplace_back(entry["id"], entry["seq"], entry["payload"], entry["duplicate"]);
        }
        return result;
    }

    bool boardState(const std::function<bool(const nlohmann::json&)>& predicate) {
        return board->waitForState(predicate);
    }

    // Declared first, so that it outlives the link's reader thread.
    test::ConsoleCapture console;
    test::Sandbox sandbox;
    std::optional<test::BoardSimClient> board;
    TimesHandled times;
    std::unique_ptr<CommandInterface> link;
};

TEST_F(SerialLinkBoardSim, BoardTakesEachCommandOnceInOrderAndNoneThatWasDropped) {
    ControlSettings settings{};
    settings.daynight_day = 6 * 3600;
    settings.daynight_night = 22 * 3600;
    settings.timestamp = 1717000000123ULL;
    ControlSettings newer = settings;
    newer.timestamp = 1717000999999ULL;
    const Pairing pairing{0x1001, 0x2002, 0x3003, 0x4004, 0x5005, 0x6006};

    // As at start: the record and the pairing wait in the queue for the port; a newer record
    // queued while the first still waits is dropped and takes no sequence number.
    send(CMD_SETTINGS, settings);
    send(CMD_PAIRING, pairing);
    send(CMD_SETTINGS, newer);
    link->open();
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"DROPPING COMMAND ID:4", "SERIAL OPEN",
                                        "DROPPING COMMAND ID:10", "DROPPING COMMAND ID:10",
                                        "DROPPING COMMAND ID:10", "DROPPING COMMAND ID:10"}));

    const Time clock{1600000000000ULL};
    const uint16_t indicators = INDICATOR_WARNING | INDICATOR_CLIENT_ACTIVE;
    const TimerStates timers{0x7F, 0x05};
    DosePacket dose{};
    dose.slots[1] = 25;
    dose.slots[10] = 600;
    const uint8_t pwm = 200;
    send(CMD_SET_TIME, clock);
    send(CMD_SET_INDICATOR, indicators);
    send(CMD_TIMER_STATES, timers);
    send(CMD_DOSE, dose);
    send(CMD_TEST_LIGHTS, pwm);
    ASSERT_TRUE(board->waitForCommand(CMD_TEST_LIGHTS));

    EXPECT_EQ(taken(), (std::vector<Taken>{
                           {CMD_SETTINGS, 0, hexOf(settings), false},
                           {CMD_PAIRING, 1, hexOf(pairing), false},
                           {CMD_POLL_A, 2, "", false},
                           {CMD_SET_TIME, 3, hexOf(clock), false},
                           {CMD_SET_INDICATOR, 4, hexOf(indicators), false},
                           {CMD_TIMER_STATES, 5, hexOf(timers), false},
                           {CMD_DOSE, 6, hexOf(dose), false},
                           {CMD_TEST_LIGHTS, 7, hexOf(pwm), false},
                       }));
    // What the board did with them: the first record's timestamp, never the dropped one's.
    const auto state = board->state();
    EXPECT_EQ(state["settings_timestamp"], settings.timestamp);
    EXPECT_EQ(state["pairing_checksum"], 0x1001 ^ 0x2002 ^ 0x3003 ^ 0x4004 ^ 0x5005 ^ 0x6006);
    EXPECT_EQ(state["polls_a"], 1);
    EXPECT_EQ(state["indicators"], indicators);
    EXPECT_EQ(state["dose"], hexOf(dose));
    EXPECT_GE(state["clock_ms"].get<uint64_t>(), clock.time);
    EXPECT_LT(state["clock_ms"].get<uint64_t>(), clock.time + 60000);
    EXPECT_EQ(state["ignored_commands"], 0);
    EXPECT_EQ(console.count("RESENDING"), 0u);
}

TEST_F(SerialLinkBoardSim, ResendsAnUnacknowledgedCommandWhileTheOnesBehindItWait) {
    board->command("withhold-acks on");
    const uint16_t warning = INDICATOR_WARNING;
    const uint8_t fan = 77;
    send(CMD_SET_INDICATOR, warning);
    send(CMD_TEST_FAN, fan);
    link->open();

    // The board hears the same frame again after a second, and nothing behind it.
    ASSERT_TRUE(console.waitFor("RESENDING COMMAND:11 (SEQ:0)"));
    ASSERT_TRUE(boardState([](const nlohmann::json& s) { return s["commands_received"] >= 2; }));
    const Taken first{CMD_SET_INDICATOR, 0, hexOf(warning), false};
    const Taken again{CMD_SET_INDICATOR, 0, hexOf(warning), true};
    auto log = taken();
    EXPECT_EQ(log[0], first);
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_EQ(log[i], again) << i;

    board->command("withhold-acks off");
    ASSERT_TRUE(board->waitForCommand(CMD_POLL_A));
    log = taken();
    const size_t copies = log.size() - 2;
    ASSERT_GE(copies, 2u);
    EXPECT_EQ(log[0], first);
    for (size_t i = 1; i < copies; ++i)
        EXPECT_EQ(log[i], again) << i;
    EXPECT_EQ(log[copies], (Taken{CMD_TEST_FAN, 1, hexOf(fan), false}));
    EXPECT_EQ(log[copies + 1], (Taken{CMD_POLL_A, 2, "", false}));
    EXPECT_EQ(console.count("RESENDING COMMAND:11 (SEQ:0)"), copies - 1) << "one line per resend";
    EXPECT_EQ(console.count("RESENDING"), copies - 1);
    EXPECT_EQ(board->state()["indicators"], warning);
}

TEST_F(SerialLinkBoardSim, RepeatedBoardFrameIsReportedAcknowledgedAndNotHandledTwice) {
    link->open();
    boardSends(CMD_TIME, Time{111});
    ASSERT_TRUE(boardState([](const nlohmann::json& s) { return s["frames_acknowledged"] == 1; }));
    EXPECT_EQ(times.all(), std::vector<uint64_t>{111});

    // The board sends its acknowledged frame 0 once more, as when it missed the
    // acknowledgement: the service acknowledges it again, which the board finds stray.
    board->command("repeat-last");
    ASSERT_TRUE(boardState([](const nlohmann::json& s) { return s["stray_acks"] == 1; }));
    EXPECT_EQ(console.count("INVALID COMMAND SEQUENCE:"), 1u);
    EXPECT_TRUE(console.contains("INVALID COMMAND SEQUENCE:0\n"));
    EXPECT_EQ(times.all(), std::vector<uint64_t>{111});

    boardSends(CMD_TIME, Time{222});
    ASSERT_TRUE(boardState([](const nlohmann::json& s) { return s["frames_acknowledged"] == 2; }));
    EXPECT_EQ(times.all(), (std::vector<uint64_t>{111, 222}));
    EXPECT_EQ(console.count("INVALID COMMAND SEQUENCE:"), 1u);
}

TEST_F(SerialLinkBoardSim, BoardFramesAreHandledAcrossTheSequenceWrap) {
    // The board's first frame carries 254 where the service expects 0: reported, acknowledged
    // and not handled; the service then follows the board's numbers through 255 to 0 and 1.
    board->command("seq 254");
    link->open();
    for (uint64_t value = 1; value <= 4; ++value)
        boardSends(CMD_TIME, Time{value});
    ASSERT_TRUE(boardState([](const nlohmann::json& s) { return s["frames_acknowledged"] == 4; }));
    EXPECT_EQ(board->state()["next_seq"], 2);
    EXPECT_EQ(times.all(), (std::vector<uint64_t>{2, 3, 4}));
    EXPECT_EQ(console.count("INVALID COMMAND SEQUENCE:"), 1u);
    EXPECT_TRUE(console.contains("INVALID COMMAND SEQUENCE:254\n"));
    EXPECT_EQ(board->state()["resends"], 0) << "every frame was acknowledged the first time";
}

}  // namespace
}  // namespace vt
