// The controller's control link over a pseudo-terminal: the cycle, the indicators, the restart
// of a silent board, the power cycle over the sandbox's GPIO files, and the link's lifecycle.
// Cycles are held at their start by the test, so every case counts them exactly.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/VeltranoController.h"
#include "controller/gpio.h"
#include "support/ConsoleCapture.h"
#include "support/ControllerHarness.h"
#include "support/CycleGate.h"
#include "support/GpioWatch.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::recordOf;

constexpr const char* RESTART = "systemctl restart middleware";
constexpr float LOW_EC = 1.0f;  // below the EC target of the defaults (1.5)

// The byte that completes a power-cycle request is never answered (the port it came from is
// closed by then), so a board step waits out its bound; this one outlasts the power cycle.
constexpr auto POWER_CYCLE_STEP = 1500ms;

using test::CycleGate;

// Records commands, lets the settings saves run inside the sandbox, and tells the test about
// the restart command as it runs; `block` keeps the restart waiting, as the init system keeps
// it until the service has stopped.
class RestartProbe : public test::RecordingRunner {
public:
    bool block = false;

    // A silent board is asked to restart again on every cycle until the controller is gone,
    // and a restart runs on a thread the controller does not wait for: the report is taken
    // back (waiting for one under way) before what it writes to goes away.
    void reportRestarts(std::function<void()> report) {
        std::lock_guard<std::mutex> guard(mutex);
        onRestart = std::move(report);
    }
    void stopReporting() { reportRestarts({}); }

    int run(const std::string& command) override {
        if (command != RESTART)
            return RecordingRunner::run(command);
        RecordingRunner::run(command);
        std::unique_lock<std::mutex> lock(mutex);
        if (onRestart)
            onRestart();
        ++started;
        changed.notify_all();
        changed.wait(lock, [this] { return !block || released; });
        ++finished;
        changed.notify_all();
        return 0;
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }
    bool waitStarted(unsigned n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, test::PATIENT_WAIT, [&] { return started >= n; });
    }
    bool waitFinished(unsigned n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, test::PATIENT_WAIT, [&] { return finished >= n; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> onRestart;
    unsigned started = 0;
    unsigned finished = 0;
    bool released = false;
};

class ControlLinkTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (probe)
            probe->stopReporting();
        gate.openForGood();
        harness.destroyController();
        if (probe) {
            probe->release();
            platform::setCommandRunner(nullptr);
        }
    }

    VeltranoController::Options gatedOptions() {
        auto options = test::ControllerHarness::quietOptions();
        options.cyclePeriod = 5ms;
        options.beforeCycle = gate.hook();
        return options;
    }

    void installProbe() {
        probe = std::make_shared<RestartProbe>();
        probe->passThrough(test::fileCommandsInside(harness.sandbox().dir()));
        platform::setCommandRunner(probe);
    }

    // Notes the cycle in which each restart is asked for, in restartCycles.
    void recordRestartCycles() {
        probe->reportRestarts([this] {
            std::lock_guard<std::mutex> guard(restartsLock);
            restartCycles.push_back(gate.latest());
        });
    }
    std::vector<unsigned> recordedRestartCycles() {
        std::lock_guard<std::mutex> guard(restartsLock);
        return restartCycles;
    }

    // Steps the board until cycle `n` has begun (and is held there).
    bool reachCycle(unsigned n) {
        return harness.board().runUntil([&] { return gate.latest() >= n; });
    }

    // Lets one cycle run and returns the frames it sent.
    std::vector<uint8_t> runOneCycle() {
        const unsigned next = gate.latest() + 1;
        const size_t mark = harness.frames().size();
        gate.allow(1);
        EXPECT_TRUE(reachCycle(next));
        EXPECT_TRUE(harness.sync());
        auto ids = harness.frameIdsSince(mark);
        ids.pop_back();  // the sync's answer
        return ids;
    }

    // The board reports a status that matches the controller's records, with `ec` (pH in
    // range), and the controller has handled it.
    void reportStatus(float ec) {
        ControlStatus status{};
        status.settings_timestamp = harness.controller().getSettings().timestamp;
        const Pairing p = harness.controller().getPairing();
        status.pairing_checksum = p.fan ^ p.light ^ p.hydrosensor ^ p.pump1 ^ p.pump2 ^ p.pump3;
        status.ec = ec;
        status.ph = 6.0f;
        harness.sendRecord(CMD_CONTROL_STATUS, status);
        EXPECT_TRUE(harness.sync());
    }

    std::vector<test::WireItem> framesWithId(uint8_t id) const {
        std::vector<test::WireItem> found;
        for (const auto& frame : harness.frames()) {
            if (frame.id == id)
                found.push_back(frame);
        }
        return found;
    }

    test::ConsoleCapture console;
    test::ControllerHarness harness;
    CycleGate gate;
    std::shared_ptr<RestartProbe> probe;
    std::mutex restartsLock;
    std::vector<unsigned> restartCycles;  // guarded by restartsLock
};

TEST_F(ControlLinkTest, EachCycleSendsTimerStatesDoserPollsInOrder) {
    harness.settings().update([](nlohmann::json& d) {
        d["doser"]["ecup"]["enabled"] = true;
        d["doser"]["interval"] = 0.0;
    });
    harness.start(gatedOptions());
    ASSERT_TRUE(reachCycle(1));

    const std::vector<uint8_t> plain = {CMD_TIMER_STATES, CMD_POLL_A, CMD_POLL_B};
    for (int cycle = 1; cycle <= 12; ++cycle) {
        SCOPED_TRACE(cycle);
        reportStatus(LOW_EC);
        EXPECT_EQ(runOneCycle(), plain);
    }
    // The thirteenth decision with the EC below its target doses.
    reportStatus(LOW_EC);
    EXPECT_EQ(runOneCycle(),
              (std::vector<uint8_t>{CMD_TIMER_STATES, CMD_DOSE, CMD_POLL_A, CMD_POLL_B}));
    const auto states = recordOf<TimerStates>(framesWithId(CMD_TIMER_STATES).back().payload);
    EXPECT_EQ(states.configured, 0);
    EXPECT_EQ(states.active, 0);
}

// The doser decides only on readings the board has reported lately: not on the zeros stored
// before its first report (a board whose reports are all refused never sends one), nor on the
// last readings of a board that stopped reporting.
TEST_F(ControlLinkTest, TheDoserNeedsARecentStatusReport) {
    harness.settings().update([](nlohmann::json& d) {
        d["doser"]["ecup"]["enabled"] = true;
        d["doser"]["interval"] = 0.0;
    });
    harness.start(gatedOptions());
    ASSERT_TRUE(reachCycle(1));
    auto cyclesWithADose = [&](unsigned cycles) {
        unsigned doses = 0;
        for (unsigned i = 0; i < cycles; ++i) {
            const auto ids = runOneCycle();
            doses += static_cast<unsigned>(std::count(ids.begin(), ids.end(), CMD_DOSE));
        }
        return doses;
    };

    // No report yet: twenty cycles, no count and no dose.
    EXPECT_EQ(cyclesWithADose(20), 0u);
    EXPECT_EQ(console.count("EC:"), 0u);

    // One report, then silence: the doser counts while the report is recent (the cycle of the
    // report and the two after it), then the readings count as absent and the count ends.
    reportStatus(LOW_EC);
    EXPECT_EQ(cyclesWithADose(18), 0u);
    EXPECT_EQ(console.count("EC:"), 3u);
    EXPECT_TRUE(console.contains("EC:2\n"));
}

TEST_F(ControlLinkTest, IndicatorsFollowTheHighestMessageLevel) {
    auto& messages = harness.messages();
    harness.start(gatedOptions());
    ASSERT_TRUE(reachCycle(1));
    const std::vector<uint8_t> plain = {CMD_TIMER_STATES, CMD_POLL_A, CMD_POLL_B};
    const std::vector<uint8_t> set = {CMD_TIMER_STATES, CMD_POLL_A, CMD_POLL_B, CMD_SET_INDICATOR};
    const std::vector<uint8_t> clear = {CMD_TIMER_STATES, CMD_POLL_A, CMD_POLL_B,
                                        CMD_CLEAR_INDICATOR};
    auto lastMask = [&](uint8_t id) { return recordOf<uint16_t>(framesWithId(id).back().payload); };
    auto onlyMessageId = [&] { return messages.getMessages().at(0).id; };

    EXPECT_EQ(runOneCycle(), plain);

    // Level 1 to 2: followed, nothing to clear.
    messages.addMessage("warn_co2_low", VERBOSITY_DEBUG);
    EXPECT_EQ(runOneCycle(), plain);
    messages.deleteMessage(onlyMessageId());
    EXPECT_EQ(runOneCycle(), plain);

    // Level 3: the warning light once, then nothing while the level stays.
    messages.addMessage("warn_co2_low", VERBOSITY_WARNING);
    EXPECT_EQ(runOneCycle(), set);
    EXPECT_EQ(lastMask(CMD_SET_INDICATOR), INDICATOR_WARNING);
    EXPECT_EQ(runOneCycle(), plain);
    EXPECT_EQ(runOneCycle(), plain);
    messages.deleteMessage(onlyMessageId());
    EXPECT_EQ(runOneCycle(), clear);
    EXPECT_EQ(lastMask(CMD_CLEAR_INDICATOR), INDICATOR_WARNING);

    // Level 4, then 1: the error light is set, and only the warning bit is cleared.
    messages.addMessage("err_wifi_connect", VERBOSITY_ERROR);
    EXPECT_EQ(runOneCycle(), set);
    EXPECT_EQ(lastMask(CMD_SET_INDICATOR), INDICATOR_ERROR);
    messages.deleteMessage(onlyMessageId());
    EXPECT_EQ(runOneCycle(), clear);
    EXPECT_EQ(lastMask(CMD_CLEAR_INDICATOR), INDICATOR_WARNING);
    EXPECT_EQ(runOneCycle(), plain);
    EXPECT_EQ(framesWithId(CMD_SET_INDICATOR).size(), 2u);
    EXPECT_EQ(framesWithId(CMD_CLEAR_INDICATOR).size(), 2u);
}

TEST_F(ControlLinkTest, SilentBoardRestartsTheServiceFromThe22ndCycleOn) {
    installProbe();
    recordRestartCycles();
    const size_t mark = harness.messages().getLog().size();
    harness.start(gatedOptions());
    gate.openForGood();

    // Nobody steps the board any more: it is silent.
    ASSERT_TRUE(probe->waitStarted(2));
    const std::vector<unsigned> cycles = recordedRestartCycles();
    ASSERT_GE(cycles.size(), 2u);
    EXPECT_EQ(cycles[0], 22u);
    EXPECT_EQ(cycles[1], 23u) << "a restart without effect is asked for again";
    const auto log = harness.messages().getLog();
    ASSERT_GE(log.size(), mark + 2);
    const LogEntry& first = log[log.size() - mark - 1];
    EXPECT_EQ(first.message, "No response from AVR controller! Restarting middleware!");
    EXPECT_EQ(first.verbosity, VERBOSITY_WARNING);
    EXPECT_EQ(first.detail, "");
}

TEST_F(ControlLinkTest, AStatusReportPutsTheRestartOff) {
    installProbe();
    recordRestartCycles();
    auto& controller = harness.start(gatedOptions());
    ASSERT_TRUE(reachCycle(1));
    gate.allow(14);
    ASSERT_TRUE(reachCycle(15));  // fourteen silent cycles have run

    harness.sendRecord(CMD_CONTROL_STATUS, ControlStatus{});
    ASSERT_TRUE(harness.board().runUntil([&] { return controller.isLinkUp(); }));
    gate.openForGood();
    ASSERT_TRUE(probe->waitStarted(1));
    EXPECT_EQ(recordedRestartCycles().front(), 15u + 21u)
        << "cycle 15 is the first after the report";
}

// The init system stops the service before the restart command returns; the controller must
// not wait for the command while it is being destroyed.
TEST_F(ControlLinkTest, DestructionDoesNotWaitForAPendingRestart) {
    installProbe();
    probe->block = true;
    harness.start(gatedOptions());
    gate.openForGood();
    ASSERT_TRUE(probe->waitStarted(1));

    auto destroyed = std::async(std::launch::async, [&] { harness.destroyController(); });
    ASSERT_EQ(destroyed.wait_for(test::PATIENT_WAIT), std::future_status::ready);
    EXPECT_TRUE(console.contains("joined api controller"));
    probe->release();
    EXPECT_TRUE(probe->waitFinished(1));
    EXPECT_EQ(probe->count(RESTART), 1u);
}

TEST_F(ControlLinkTest, PowerCycleRequestsWithinTheBudgetCycleTheBoard) {
    const auto& box = harness.sandbox();
    std::atomic<int> callbacks{0};
    auto& controller = harness.build(gatedOptions());
    controller.setPowerCycleCallback([&] { ++callbacks; });
    controller.connect();
    ASSERT_TRUE(harness.waitForFrames(CMD_POLL_A, 1));
    ASSERT_TRUE(reachCycle(1));  // held: no budget decay until the test lets cycles run
    // Watched from here: the start has given back the lines, which the sandbox's files always
    // show as exported.
    test::SysfsWrites exports(box.path("/sys/class/gpio/export"));
    test::SysfsWrites unexports(box.path("/sys/class/gpio/unexport"));
    const size_t mark = harness.messages().getLog().size();

    // The UART lines start as plain inputs, so only the power cycles can put them in ALT5.
    volatile uint32_t* registers = gpio::mapRegisters();
    registers[1] = registers[1] & ~((7u << 12) | (7u << 15));

    auto sampler = std::make_unique<test::PowerLineSampler>(box);
    auto request = [&] {
        const size_t answers = console.count("POWERCYCLE EXECUTED!") +
                               console.count("POWERCYCLE DENIED!") +
                               console.count("POWERCYCLE FAILED");
        harness.sendFrame(CMD_POWER_CYCLE);
        return harness.board().runUntil(
            [&] {
                return console.count("POWERCYCLE EXECUTED!") + console.count("POWERCYCLE DENIED!") +
                           console.count("POWERCYCLE FAILED") >
                       answers;
            },
            test::PATIENT_WAIT, POWER_CYCLE_STEP);
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(request());
    const auto powerOffs = sampler->powerOffs();
    sampler.reset();
    EXPECT_EQ(console.count("POWERCYCLE REQUESTED!"), 4u);
    EXPECT_EQ(console.count("POWERCYCLE EXECUTED!"), 3u);
    EXPECT_EQ(console.count("POWERCYCLE DENIED!"), 1u);
    EXPECT_EQ(console.count("SERIAL OPEN"), 4u);
    EXPECT_EQ(callbacks, 3);

    const auto log = harness.messages().getLog();
    ASSERT_EQ(log.size(), mark + 4);
    for (size_t i = 0; i < 3; ++i) {
        const LogEntry& entry = log[3 - i];
        EXPECT_EQ(entry.message, "AVR controller requested a powercycle!");
        EXPECT_EQ(entry.verbosity, VERBOSITY_WARNING);
    }
    EXPECT_EQ(log[0].message, "AVR controller powercycle limit reached!");
    EXPECT_EQ(log[0].verbosity, VERBOSITY_ERROR);

    // Every line exported was given back, in the order of the sequence.
    EXPECT_EQ(exports.text(), "191415721191415721191415721");
    EXPECT_EQ(unexports.text(), "191415721191415721191415721");
    for (int line : {19, 14, 15, 7, 21}) {
        const std::string gpio = "/sys/class/gpio/gpio" + std::to_string(line);
        EXPECT_EQ(box.readFile(gpio + "/direction").substr(0, 3), "out");
        EXPECT_EQ(box.readFile(gpio + "/value")[0], line == 19 ? '0' : '1') << line;
    }

    // The UART lines are back with the mini-UART. The register block is mapped once per process,
    // perhaps by an earlier case in a sandbox of its own: the mapping is looked at, not the file.
    const uint32_t selectRegister = registers[1];
    EXPECT_EQ((selectRegister >> 12) & 7u, 2u) << "line 14 in ALT5";
    EXPECT_EQ((selectRegister >> 15) & 7u, 2u) << "line 15 in ALT5";

    // Power off for a second each time, with the UART and reset lines held low meanwhile.
    ASSERT_EQ(powerOffs.size(), 3u);
    for (const auto& off : powerOffs) {
        EXPECT_GE(off.longest, 1000ms);
        EXPECT_LT(off.shortest, 3000ms);
        EXPECT_TRUE(off.othersLow);
    }
}

TEST_F(ControlLinkTest, TheBudgetDecaysOnePerCycle) {
    auto& controller = harness.build(gatedOptions());
    controller.connect();
    ASSERT_TRUE(harness.waitForFrames(CMD_POLL_A, 1));
    ASSERT_TRUE(reachCycle(1));
    auto request = [&](const std::string& outcome) {
        const size_t before = console.count(outcome);
        harness.sendFrame(CMD_POWER_CYCLE);
        return harness.board().runUntil([&] { return console.count(outcome) > before; },
                                        test::PATIENT_WAIT, POWER_CYCLE_STEP);
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(request("POWERCYCLE EXECUTED!"));  // budget 60

    // Cycle 1 decayed nothing yet: it was held before its steps. Ten cycles bring 50.
    gate.allow(10);
    ASSERT_TRUE(reachCycle(11));
    ASSERT_TRUE(request("POWERCYCLE DENIED!"));
    gate.allow(1);
    ASSERT_TRUE(reachCycle(12));
    ASSERT_TRUE(request("POWERCYCLE EXECUTED!"));  // 49 is below the limit
    EXPECT_EQ(console.count("POWERCYCLE EXECUTED!"), 4u);
}

// What a run killed at some step of a power cycle or of the bootloader reset leaves: the lines
// it had exported (a line's sysfs folder exists only while it is exported) at the levels it had
// set, the UART lines as GPIO outputs. The next run puts each exported line as a finished power
// cycle leaves it before it opens the link (power on, reset and boot-select released, every
// line unexported, the UART lines back in ALT5) and leaves every other line and its function
// alone.
struct LeftLines {
    const char* name;
    std::vector<int> exported;
    // The direction "out" and this level on each exported line (19, 14, 15, 7, 21).
    const char* levels;
    const char* unexported;  // what the start writes to the unexport file
};

// The word a line's direction file holds: the sandbox's files are plain files, so a write of
// "low" over "out\n" leaves "low\n".
std::string directionOf(const test::Sandbox& box, int line) {
    const std::string text =
        box.readFile("/sys/class/gpio/gpio" + std::to_string(line) + "/direction");
    return text.substr(0, text.find('\n'));
}

void PrintTo(const LeftLines& left, std::ostream* out) {
    *out << left.name;
}

class LinesLeftByAKilledRunTest : public ControlLinkTest,
                                  public ::testing::WithParamInterface<LeftLines> {};

TEST_P(LinesLeftByAKilledRunTest, AreRestoredBeforeTheLinkOpens) {
    const LeftLines& left = GetParam();
    auto& box = harness.sandbox();
    const int lines[] = {19, 14, 15, 7, 21};
    for (size_t i = 0; i < 5; ++i) {
        const std::string folder = "/sys/class/gpio/gpio" + std::to_string(lines[i]);
        if (std::find(left.exported.begin(), left.exported.end(), lines[i]) ==
            left.exported.end()) {
            std::filesystem::remove_all(box.path(folder));
            continue;
        }
        box.writeFile(folder + "/direction", "out\n");
        box.writeFile(folder + "/value", std::string(1, left.levels[i]) + "\n");
    }
    // Lines 14 and 15 as GPIO outputs (001), their neighbours 13 and 16 with functions of their
    // own. The register block is mapped once per process, perhaps by an earlier case in a
    // sandbox of its own: the mapping is written and looked at, not the file.
    const uint32_t neighbours = (4u << 9) | (3u << 18);
    const uint32_t asOutputs = neighbours | (1u << 12) | (1u << 15);
    volatile uint32_t* registers = gpio::mapRegisters();
    registers[1] = asOutputs;
    test::SysfsWrites unexports(box.path("/sys/class/gpio/unexport"));

    harness.build(gatedOptions()).connect();
    ASSERT_TRUE(harness.waitForFrames(CMD_POLL_A, 1));
    EXPECT_TRUE(
        test::waitUntil([&] { return unexports.text() == left.unexported; }, test::PATIENT_WAIT_MS))
        << "unexported " << unexports.text();
    // Each line is an output at its resting level, set in one write.
    for (int line : left.exported)
        EXPECT_EQ(directionOf(box, line), line == 19 ? "low" : "high") << line;
    const bool uartExported =
        std::find(left.exported.begin(), left.exported.end(), 14) != left.exported.end();
    EXPECT_EQ(registers[1], uartExported ? neighbours | (2u << 12) | (2u << 15) : asOutputs);
    EXPECT_FALSE(console.contains("ERROR: GPIO")) << console.text();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LinesLeftByAKilledRunTest,
    ::testing::Values(
        // Inside the power-off second: no power, the UART and reset lines low.
        LeftLines{"DuringThePowerOff", {19, 14, 15, 7, 21}, "10000", "191415721"},
        // Power back, the lines not yet given back.
        LeftLines{"AfterThePowerOn", {19, 14, 15, 7, 21}, "01111", "191415721"},
        // The bootloader reset before an upload, the reset still held.
        LeftLines{"DuringTheBootloaderReset", {7, 21}, "___00", "721"},
        // A run that ended cleanly: nothing to do, and the registers are not touched.
        LeftLines{"NothingLeft", {}, "_____", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Setting a found line with the direction "out" drives it low until its value follows: a reset
// pulse on line 7, the bootloader selected on 21, a break on the UART lines 14 and 15. Every
// write to the lines' files is recorded: each line gets its level with its direction, in one
// write, and no value is written after it.
TEST_F(ControlLinkTest, LinesLeftExportedAreSetWithoutAPulse) {
    auto& box = harness.sandbox();
    volatile uint32_t* registers = gpio::mapRegisters();
    registers[1] = (1u << 12) | (1u << 15);
    test::SysfsWrites unexports(box.path("/sys/class/gpio/unexport"));
    struct Line {
        int number;
        const char* direction;  // all that is written to its direction file
    };
    const Line lines[] = {{19, "low"}, {14, "high"}, {15, "high"}, {7, "high"}, {21, "high"}};
    std::vector<std::unique_ptr<test::SysfsWrites>> directions;
    std::vector<std::unique_ptr<test::SysfsWrites>> values;
    for (const Line& line : lines) {
        const std::string folder = "/sys/class/gpio/gpio" + std::to_string(line.number);
        directions.push_back(std::make_unique<test::SysfsWrites>(box.path(folder + "/direction")));
        values.push_back(std::make_unique<test::SysfsWrites>(box.path(folder + "/value")));
    }

    harness.build(gatedOptions()).connect();
    ASSERT_TRUE(harness.waitForFrames(CMD_POLL_A, 1));
    ASSERT_TRUE(
        test::waitUntil([&] { return unexports.text() == "191415721"; }, test::PATIENT_WAIT_MS))
        << "unexported " << unexports.text();
    // Each pipe is read by a thread of its own: wait for every direction's.
    test::waitUntil(
        [&] {
            for (size_t i = 0; i < std::size(lines); ++i) {
                if (directions[i]->text() != lines[i].direction)
                    return false;
            }
            return true;
        },
        test::PATIENT_WAIT_MS);
    for (size_t i = 0; i < std::size(lines); ++i) {
        SCOPED_TRACE(lines[i].number);
        EXPECT_EQ(directions[i]->text(), lines[i].direction);
        EXPECT_EQ(values[i]->text(), "");
    }
    EXPECT_FALSE(console.contains("ERROR: GPIO")) << console.text();
}

// A run killed in the middle of a power cycle leaves the lines exported, the power line high.
// The next run switches the board on before it opens the link, and takes the exported lines
// over as they are, although the kernel refuses to export them again.
TEST_F(ControlLinkTest, LinesLeftExportedByAKilledRunAreTakenOver) {
    auto& box = harness.sandbox();
    box.writeFile("/sys/class/gpio/gpio19/direction", "out\n");
    box.writeFile("/sys/class/gpio/gpio19/value", "1\n");
    const std::string exportFile = box.path("/sys/class/gpio/export");
    ASSERT_EQ(::unlink(exportFile.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/full", exportFile.c_str()), 0);

    harness.build(gatedOptions()).connect();
    ASSERT_TRUE(harness.waitForFrames(CMD_POLL_A, 1));
    EXPECT_EQ(directionOf(box, 19), "low") << "the board is on";
    ASSERT_TRUE(reachCycle(1));

    harness.sendFrame(CMD_POWER_CYCLE);
    ASSERT_TRUE(harness.board().runUntil(
        [&] {
            return console.contains("POWERCYCLE EXECUTED!") ||
                   console.contains("POWERCYCLE FAILED");
        },
        test::PATIENT_WAIT, POWER_CYCLE_STEP));
    EXPECT_TRUE(console.contains("POWERCYCLE EXECUTED!")) << console.text();
    EXPECT_EQ(box.readFile("/sys/class/gpio/gpio19/value")[0], '0');
}

// A cycle that fails costs the budget like one that runs: a board that keeps asking while the
// lines fail gets three attempts, then the denial, as it would with working lines.
TEST_F(ControlLinkTest, FailedPowerCyclesAreChargedToTheBudget) {
    std::filesystem::remove_all(harness.sandbox().path("/sys/class/gpio/gpio15"));
    harness.start();
    const size_t mark = harness.messages().getLog().size();
    auto request = [&] {
        const size_t answers =
            console.count("POWERCYCLE DENIED!") + console.count("POWERCYCLE FAILED");
        harness.sendFrame(CMD_POWER_CYCLE);
        return harness.board().runUntil(
            [&] {
                return console.count("POWERCYCLE DENIED!") + console.count("POWERCYCLE FAILED") >
                       answers;
            },
            test::PATIENT_WAIT, POWER_CYCLE_STEP);
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(request()) << i;
    EXPECT_EQ(console.count("POWERCYCLE FAILED: "), 3u);
    EXPECT_EQ(console.count("POWERCYCLE DENIED!"), 1u);

    const auto log = harness.messages().getLog();  // newest first
    ASSERT_EQ(log.size(), mark + 4);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(log[i].message, "AVR controller powercycle failed!");
        EXPECT_EQ(log[i].detail, "Failed to open /sys/class/gpio/gpio15/direction");
        EXPECT_EQ(log[i].verbosity, VERBOSITY_ERROR);
    }
    EXPECT_EQ(log[0].message, "AVR controller powercycle limit reached!");
}

// A GPIO step that fails, before the power-off and while the board is without power: the lines
// are released as far as they go, nothing stays exported, the UART lines are back in ALT5 and
// the link is open again.
struct FailingStep {
    const char* name;
    std::function<void(const test::Sandbox&)> breakIt;
    const char* failure;
};

void PrintTo(const FailingStep& step, std::ostream* out) {
    *out << step.name;
}

class PowerCycleFailureTest : public ControlLinkTest,
                              public ::testing::WithParamInterface<FailingStep> {};

TEST_P(PowerCycleFailureTest, LinesAreReleasedAndTheLinkReopens) {
    const auto& box = harness.sandbox();
    auto& controller = harness.start();
    std::atomic<int> callbacks{0};
    controller.setPowerCycleCallback([&] { ++callbacks; });
    test::SysfsWrites exports(box.path("/sys/class/gpio/export"));
    test::SysfsWrites unexports(box.path("/sys/class/gpio/unexport"));
    GetParam().breakIt(box);
    // The register block is mapped once per process; its UART lines start as plain inputs here,
    // so only the release can put them back in ALT5.
    volatile uint32_t* registers = gpio::mapRegisters();
    registers[1] = registers[1] & ~((7u << 12) | (7u << 15));
    const size_t pollsBefore = framesWithId(CMD_POLL_A).size();

    harness.sendFrame(CMD_POWER_CYCLE);
    ASSERT_TRUE(harness.board().runUntil([&] { return console.contains("POWERCYCLE FAILED"); },
                                         test::PATIENT_WAIT, POWER_CYCLE_STEP));
    EXPECT_TRUE(console.contains(std::string("POWERCYCLE FAILED: ") + GetParam().failure))
        << console.text();
    EXPECT_FALSE(console.contains("POWERCYCLE EXECUTED!"));
    EXPECT_EQ(callbacks, 0);

    // The board has its power, every line exported was given back.
    EXPECT_EQ(box.readFile("/sys/class/gpio/gpio19/value")[0], '0');
    // Each pipe is read by a thread of its own: wait for both.
    EXPECT_TRUE(test::waitUntil(
        [&] { return exports.text() == "191415721" && unexports.text() == "191415721"; },
        test::PATIENT_WAIT_MS))
        << "exported " << exports.text() << ", unexported " << unexports.text();
    const uint32_t selectRegister = registers[1];
    EXPECT_EQ((selectRegister >> 12) & 7u, 2u) << "line 14 in ALT5";
    EXPECT_EQ((selectRegister >> 15) & 7u, 2u) << "line 15 in ALT5";

    // The link is open again: its opening poll goes out and the board's frames are answered.
    EXPECT_FALSE(console.contains("POWERCYCLE REOPEN FAILED"));
    EXPECT_EQ(console.count("SERIAL OPEN"), 2u);
    ASSERT_TRUE(harness.waitForFrames(CMD_POLL_A, pollsBefore + 1));
    EXPECT_TRUE(harness.sync());

    // The controller still ends cleanly.
    auto destroyed = std::async(std::launch::async, [&] { harness.destroyController(); });
    ASSERT_EQ(destroyed.wait_for(test::PATIENT_WAIT), std::future_status::ready);
    EXPECT_TRUE(console.contains("joined api controller"));
}

INSTANTIATE_TEST_SUITE_P(Steps, PowerCycleFailureTest,
                         ::testing::Values(
                             // A line the kernel did not give us: fails before the power goes off.
                             FailingStep{"DirectionBeforePowerOff",
                                         [](const test::Sandbox& box) {
                                             std::filesystem::remove_all(
                                                 box.path("/sys/class/gpio/gpio15"));
                                         },
                                         "Failed to open /sys/class/gpio/gpio15/direction"},
                             // A refused write while the board is without power.
                             FailingStep{"ValueWhilePoweredOff",
                                         [](const test::Sandbox& box) {
                                             const std::string value =
                                                 box.path("/sys/class/gpio/gpio14/value");
                                             ASSERT_EQ(::unlink(value.c_str()), 0);
                                             ASSERT_EQ(::symlink("/dev/full", value.c_str()), 0);
                                         },
                                         "Failed to write to /sys/class/gpio/gpio14/value"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlLinkTest, APortThatWillNotOpenIsTriedAgainUntilItOpens) {
    const std::string port = harness.sandbox().path("/dev/ttyS0");
    ::unlink(port.c_str());
    auto options = test::ControllerHarness::quietOptions();
    options.openRetryPeriod = 10ms;
    auto& controller = harness.build(options);
    controller.connect();
    ASSERT_TRUE(console.waitFor("ERROR: Error opening serial port! Retrying every 10 ms."));

    harness.board().pty().linkAt(port);
    ASSERT_TRUE(harness.waitForFrames(CMD_POLL_A, 1));
    EXPECT_EQ(console.count("ERROR: Error opening serial port!"), 1u)
        << "the same failure is printed once";
    EXPECT_EQ(harness.frames().front().id, CMD_SETTINGS);
}

TEST_F(ControlLinkTest, AStopWhileThePortWillNotOpenEndsTheLinkAtOnce) {
    ::unlink(harness.sandbox().path("/dev/ttyS0").c_str());
    auto options = gatedOptions();
    options.openRetryPeriod = 1h;
    harness.build(options).connect();
    ASSERT_TRUE(console.waitFor("ERROR: Error opening serial port!"));

    auto destroyed = std::async(std::launch::async, [&] { harness.destroyController(); });
    ASSERT_EQ(destroyed.wait_for(test::PATIENT_WAIT), std::future_status::ready);
    EXPECT_TRUE(console.contains("joined api controller"));
    EXPECT_EQ(gate.latest(), 0u) << "no cycle began";
}

TEST_F(ControlLinkTest, ConnectTwiceIsRefused) {
    auto& controller = harness.start();
    EXPECT_THROW(controller.connect(), std::logic_error);
}

}  // namespace
}  // namespace vt
