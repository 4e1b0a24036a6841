// The controller against board-sim in a sandbox: what reaches the board, what the board's
// reports do to the controller, the control link's cycle and the power cycle that board-sim
// follows through the sandbox's GPIO files.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "controller/VeltranoController.h"
#include "platform/Platform.h"
#include "records/MessageService.h"
#include "settings/Settings.h"
#include "support/BoardSimClient.h"
#include "support/ConsoleCapture.h"
#include "support/ControllerHarness.h"
#include "support/CycleGate.h"
#include "support/GpioWatch.h"
#include "support/RecordingRunner.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Bytes;
using test::recordBytes;

// Renders bytes as lowercase hex, two digits per byte with the high nibble first, the form in
// which board-sim's log and state carry payloads. For example {0x0A, 0xF3} gives "0af3", and an
// empty input gives an empty string.
std::string hexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

using test::CycleGate;

// Fixture that runs a VeltranoController against a board-sim process in one sandbox. Each test
// starts the board first, then the controller. The gate holds the controller's cycles so a test
// can step them, and TearDown opens it again so that no held cycle keeps the controller from
// stopping.
class ControllerWithBoardSim : public ::testing::Test {
protected:
    void SetUp() override {
        // Commands that touch files inside the sandbox run for real. Each test gets fresh settings
        // and a fresh message service whose saver runs every second.
        runner->passThrough(test::fileCommandsInside(sandbox.dir()));
        settings = std::make_unique<Settings>();
        MessageService::Options options;
        options.saverPeriod = 1s;
        messages = std::make_unique<MessageService>(options);
    }
    void TearDown() override {
        // The gate is opened before anything is destroyed, so a cycle waiting at the hook can
        // finish. The controller goes before the board, messages and settings, since it was built
        // on the last two and talks to the first.
        gate.openForGood();
        controller.reset();
        board.reset();
        messages.reset();
        settings.reset();
    }

    void startBoard(std::vector<std::string> arguments = {}) {
        // Starts board-sim in the sandbox with the given command-line arguments.
        board = std::make_unique<test::BoardSimClient>(sandbox.dir(), std::move(arguments));
    }

    // The device's firmware check and resend period; cycles held by the gate.
    VeltranoController::Options gatedOptions() {
        // A 5 ms cycle keeps the tests short. The gate's hook runs before each cycle, so cycles
        // advance only as the gate lets them.
        VeltranoController::Options options;
        options.cyclePeriod = 5ms;
        options.beforeCycle = gate.hook();
        return options;
    }

    VeltranoController& startController(VeltranoController::Options options) {
        // connect starts the link. Callers then wait for isLinkUp or for a cycle before checking
        // what the board took.
        controller = std::make_unique<VeltranoController>(*settings, *messages, std::move(options));
        controller->connect();
        return *controller;
    }

    bool waitForCycle(unsigned n) {
        // True once the gate has seen cycle n or any later one. False if that takes longer than
        // the patient wait.
        return test::waitUntil([&] { return gate.latest() >= n; }, test::PATIENT_WAIT_MS);
    }

    // Commands the board took (repetitions left out) with log index >= `from`.
    std::vector<json> taken(uint64_t from, int id = -1) {
        // Keeps entries not flagged as duplicate, and id -1 keeps every id. For example,
        // taken(mark, CMD_SETTINGS) lists the distinct settings frames the board took since mark.
        std::vector<json> found;
        for (const json& entry : board->log(from)) {
            if (!entry["duplicate"].get<bool>() && (id < 0 || entry["id"] == id))
                found.push_back(entry);
        }
        return found;
    }
    uint64_t nextLogIndex() {
        const auto all = board->log();
        // The index the board's next log entry will get: one past the last entry's n, or 0 while
        // the log is empty. Taken before an action, it lets taken() look only at what that action
        // caused.
        return all.empty() ? 0 : all.back()["n"].get<uint64_t>() + 1;
    }
    // Waits until the board has sent `count` more frames (its status reports, when nothing
    // else is going on).
    bool waitForBoardFrames(unsigned count) {
        // The count is read once here, so the wait is relative: with frames_sent at 40 and count
        // 3, it ends once the board reports 43 or more.
        const uint64_t sent = board->state()["frames_sent"];
        return board->waitForState([&](const json& state) {
            return state["frames_sent"].get<uint64_t>() >= sent + count;
        });
    }

    // Constructed first and so destroyed last, the console capture sees everything printed while
    // the other members are torn down.
    test::ConsoleCapture console;
    test::Sandbox sandbox;
    test::ScopedRecordingRunner runner;
    std::unique_ptr<test::BoardSimClient> board;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<MessageService> messages;
    CycleGate gate;
    std::unique_ptr<VeltranoController> controller;
};

TEST_F(ControllerWithBoardSim, SettingsAndPairingReachTheBoardAndAreResentWhenItDisagrees) {
    settings->update([](json& d) {
        // The timestamp is stored as the text "555", while the board reports it as the number 555.
        d["controller"]["timestamp"] = "555";
        d["pairing"] = {{"fan", 0x11},     {"light", 0x2200}, {"hydrosensor", 0x330000},
                        {"pump1", 0x4400}, {"pump2", 0x55},   {"pump3", 0x66000000}};
    });
    // The pairing checksum the board should report. Worked out it is 0x66336644: 0x11 and 0x55
    // give 0x44 in the low byte, 0x2200 and 0x4400 give 0x6600, and the other two pass through
    // unchanged.
    const uint32_t checksum = 0x11 ^ 0x2200 ^ 0x330000 ^ 0x4400 ^ 0x55 ^ 0x66000000;
    startBoard();
    auto& link = startController(gatedOptions());
    auto synchronised = [&](const json& state) {
        return state["settings_timestamp"] == 555 && state["pairing_checksum"] == checksum;
    };
    ASSERT_TRUE(board->waitForState(synchronised));
    ASSERT_TRUE(test::waitUntil([&] { return link.isLinkUp(); }, test::PATIENT_WAIT_MS));
    // The firmware check had the line to itself before the link opened it.
    const auto lines = console.lines();
    const auto upToDate = std::find(lines.begin(), lines.end(), "Firmware up to date");
    ASSERT_NE(upToDate, lines.end());
    EXPECT_EQ(std::count(lines.begin(), upToDate, "SERIAL OPEN"), 1);
    EXPECT_EQ(std::count(upToDate, lines.end(), "SERIAL OPEN"), 1);
    // Polls after the first left out: an opening poll is dropped only while another is still
    // queued, so a board that took the first one quickly (on a loaded machine) takes more.
    std::vector<json> all;
    // The first entry is kept whatever it is, and every later POLL_A is dropped. So with two polls
    // taken, the list still starts POLL_A, FIRMWARE_VERSION, SETTINGS.
    for (const json& entry : taken(0)) {
        if (all.empty() || entry["id"] != CMD_POLL_A)
            all.push_back(entry);
    }
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0]["id"], CMD_POLL_A);
    EXPECT_EQ(all[1]["id"], CMD_FIRMWARE_VERSION);
    EXPECT_EQ(all[2]["id"], CMD_SETTINGS);
    const json settingsTaken = taken(0, CMD_SETTINGS).at(0);
    // The settings frame carries the controller's settings record byte for byte, 216 bytes long.
    EXPECT_EQ(settingsTaken["payload"], hexOf(recordBytes(link.getSettings())));
    EXPECT_EQ(settingsTaken["len"], 216);

    // Reports that agree queue nothing.
    const uint64_t quiet = nextLogIndex();
    // Three more reports whose timestamp and checksum match must bring no settings or pairing
    // frame after quiet.
    ASSERT_TRUE(waitForBoardFrames(3));
    EXPECT_TRUE(taken(quiet, CMD_SETTINGS).empty());
    EXPECT_TRUE(taken(quiet, CMD_PAIRING).empty());

    // A board that lost both records gets them again with its next report.
    const uint64_t mark = nextLogIndex();
    // After forget all the board reports timestamp 0, as the console line shows. Each record is
    // then sent exactly once, not once per report.
    board->command("forget all");
    ASSERT_TRUE(board->waitForState(synchronised));
    EXPECT_EQ(taken(mark, CMD_SETTINGS).size(), 1u);
    EXPECT_EQ(taken(mark, CMD_PAIRING).size(), 1u);
    EXPECT_TRUE(console.contains("SETTINGS MISMATCH local: 555 remote:0"));
}

TEST_F(ControllerWithBoardSim, DosingFieldsReadTheDosersFlagsWhateverTheBoardSends) {
    settings->update([](json& d) {
        d["doser"]["ecup"]["enabled"] = true;
        d["doser"]["ecup"]["target"] = 1.5;
    });
    startBoard();
    auto& link = startController(gatedOptions());
    // The board claims dosing values of its own, and the controller's dosing fields ignore them
    // while the dosers have sent nothing. Reading back the temperature, set last, is the sign that
    // a report with these values has arrived.
    board->command("status dosing_ec 0.7");
    board->command("status dosing_phup 1");
    board->command("status dosing_phdown 5");
    board->command("status ec 1.2");
    board->command("status temperature 31.5");
    ASSERT_TRUE(test::waitUntil([&] { return link.getStatus().temperature == 31.5f; },
                                test::PATIENT_WAIT_MS));
    ControlStatus status = link.getStatus();
    EXPECT_EQ(status.ec, 1.2f);
    EXPECT_EQ(status.dosing_ec, 0.0f);
    EXPECT_EQ(status.dosing_phup, 0.0f);
    EXPECT_EQ(status.dosing_phdown, 0.0f);

    // Thirteen doser states are sent, and the board must then hold a dose. After a fresh report,
    // dosing_ec reads 1.0 with only the EC-up doser enabled, and the pH fields stay 0.
    for (int i = 0; i < 13; ++i)
        link.sendDoserState();
    ASSERT_TRUE(board->waitForState([](const json& s) { return !s["dose"].is_null(); }));
    board->command("status temperature 32.5");
    ASSERT_TRUE(test::waitUntil([&] { return link.getStatus().temperature == 32.5f; },
                                test::PATIENT_WAIT_MS));
    status = link.getStatus();
    EXPECT_EQ(status.dosing_ec, 1.0f);
    EXPECT_EQ(status.dosing_phup, 0.0f);
    EXPECT_EQ(status.dosing_phdown, 0.0f);
}

TEST_F(ControllerWithBoardSim, AllSevenMessageBitsLogInOrderWithOneAnswer) {
    startBoard({"--no-boot-report"});
    auto& link = startController(gatedOptions());
    ASSERT_TRUE(test::waitUntil([&] { return link.isLinkUp(); }, test::PATIENT_WAIT_MS));
    // Both marks are taken after the link is up, so only what follows the messages command is
    // counted.
    const size_t mark = messages->getLog().size();
    const uint64_t logMark = nextLogIndex();

    // 0x7F sets all seven message bits in one report. The controller answers with a single
    // MESSAGES_RECEIVED, and two later frames show that no second answer follows.
    board->command("messages 0x7F");
    ASSERT_TRUE(board->waitForCommand(CMD_MESSAGES_RECEIVED, logMark).has_value());
    ASSERT_TRUE(waitForBoardFrames(2));  // a later report: nothing more comes for this one
    EXPECT_EQ(taken(logMark, CMD_MESSAGES_RECEIVED).size(), 1u);

    const std::vector<std::pair<std::string, Verbosity>> expected = {
        {"RPI reset was triggered", VERBOSITY_ERROR},
        {"Sensor error: temperature", VERBOSITY_ERROR},
        {"Sensor error: humidity", VERBOSITY_ERROR},
        {"Sensor error: co2", VERBOSITY_ERROR},
        {"Low CO2 level detected.", VERBOSITY_WARNING},
        {"AVR controller has rebooted.", VERBOSITY_WARNING},
        {"Stuck CO2 vent was detected and toggled.", VERBOSITY_WARNING},
    };
    // The log is newest first, so expected[i] sits at log[6 - i]: the first bit's message, the
    // oldest, is log[6]. Only the low-CO2 warning also becomes a standing message.
    const auto log = messages->getLog();  // newest first
    ASSERT_EQ(log.size(), mark + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const LogEntry& entry = log[expected.size() - 1 - i];
        EXPECT_EQ(entry.message, expected[i].first);
        EXPECT_EQ(entry.verbosity, expected[i].second);
    }
    ASSERT_EQ(messages->getMessages().size(), 1u);
    EXPECT_EQ(messages->getMessages()[0].lang_ref, "warn_co2_low");
}

TEST_F(ControllerWithBoardSim, DiscoveredDevicesArePrintedOnce) {
    // Two devices that board-sim reports during discovery. Six more frames give each a chance to
    // be reported again, yet each is listed and printed once.
    startBoard({"--device", "1:1001", "--device", "2:2002"});
    auto& link = startController(gatedOptions());
    ASSERT_TRUE(test::waitUntil([&] { return link.isLinkUp(); }, test::PATIENT_WAIT_MS));

    link.enableDiscovery();
    ASSERT_TRUE(test::waitUntil([&] { return link.discoveredDevices().size() == 2; },
                                test::PATIENT_WAIT_MS));
    ASSERT_TRUE(waitForBoardFrames(6));  // both devices reported again meanwhile
    EXPECT_EQ(link.discoveredDevices().size(), 2u);
    EXPECT_EQ(console.count("GOT DEVICE:1001"), 1u);
    EXPECT_EQ(console.count("GOT DEVICE:2002"), 1u);

    // The controller's list empties at once, while the board's discovery flag turns off only once
    // it has taken the command, hence the wait.
    link.disableDiscovery();
    EXPECT_TRUE(link.discoveredDevices().empty());
    EXPECT_TRUE(board->waitForState([](const json& s) { return s["discovery"] == false; }));
}

TEST_F(ControllerWithBoardSim, DoserPumpTestRunsOneSlot) {
    startBoard();
    auto& link = startController(gatedOptions());
    // The pump test must reach the board as a dose packet with only slot 6 set to 15 and every
    // other slot zero, compared as the hex of the packet's record bytes.
    link.runDoserPump(2, 3, 1.5f);
    DosePacket expected{};
    expected.slots[6] = 15;
    const std::string hex = hexOf(recordBytes(expected));
    EXPECT_TRUE(board->waitForState([&](const json& s) { return s["dose"] == hex; }));
}

TEST_F(ControllerWithBoardSim, IndicatorsFollowTheMessageLevel) {
    startBoard();
    startController(gatedOptions());
    // From here each cycle runs only when cycle() lets one through, so each message change is
    // followed by exactly one cycle before the indicators are checked.
    ASSERT_TRUE(waitForCycle(1));
    auto indicatorsBecome = [&](int mask) {
        return board->waitForState([&](const json& s) { return s["indicators"] == mask; });
    };
    auto cycle = [&] {
        // Read before allow, so the wait is for the cycle just released: with latest() at 4, it
        // lets one cycle pass and waits for 5.
        const unsigned next = gate.latest() + 1;
        gate.allow(1);
        return waitForCycle(next);
    };
    auto onlyMessage = [&] { return messages->getMessages().at(0).id; };

    messages->addMessage("warn_co2_low", VERBOSITY_WARNING);
    ASSERT_TRUE(cycle());
    EXPECT_TRUE(indicatorsBecome(INDICATOR_WARNING));
    messages->deleteMessage(onlyMessage());
    ASSERT_TRUE(cycle());
    EXPECT_TRUE(indicatorsBecome(0));

    const uint64_t mark = nextLogIndex();
    messages->addMessage("err_wifi_connect", VERBOSITY_ERROR);
    ASSERT_TRUE(cycle());
    EXPECT_TRUE(indicatorsBecome(INDICATOR_ERROR));
    // Deleting the error sends one CLEAR_INDICATOR with payload 0800. The two cycles after it
    // check that neither the set nor the clear is sent again.
    messages->deleteMessage(onlyMessage());
    ASSERT_TRUE(cycle());
    const auto clear = board->waitForCommand(CMD_CLEAR_INDICATOR, mark);
    ASSERT_TRUE(clear.has_value());
    EXPECT_EQ((*clear)["payload"], "0800");
    ASSERT_TRUE(cycle());
    ASSERT_TRUE(cycle());
    // The error bit is never cleared by the link.
    EXPECT_EQ(board->state()["indicators"], INDICATOR_ERROR);
    EXPECT_EQ(taken(mark, CMD_SET_INDICATOR).size(), 1u);
    EXPECT_EQ(taken(mark, CMD_CLEAR_INDICATOR).size(), 1u);
}

TEST_F(ControllerWithBoardSim, BoardAskingForPowerCyclesGetsThreeInARow) {
    startBoard();
    // Shared with the callback through the pointer. It must reach 3, one per executed power cycle.
    auto callbacks = std::make_shared<std::atomic<int>>(0);
    controller = std::make_unique<VeltranoController>(*settings, *messages, gatedOptions());
    controller->setPowerCycleCallback([callbacks] { ++*callbacks; });
    controller->connect();
    ASSERT_TRUE(waitForCycle(1));  // held there: the budget does not decay
    ASSERT_TRUE(test::waitUntil([&] { return controller->isLinkUp(); }, test::PATIENT_WAIT_MS));
    // Watched from here: the start has given back the lines, which the sandbox's files always
    // show as exported.
    test::SysfsWrites exports(sandbox.path("/sys/class/gpio/export"));
    test::SysfsWrites unexports(sandbox.path("/sys/class/gpio/unexport"));
    // Boots before the cycles. Power cycle i is complete once the board is back in app mode with
    // boots + i.
    const unsigned boots = board->state()["boots"];

    auto sampler = std::make_unique<test::PowerLineSampler>(sandbox);
    // Each request is followed to its end, console line counted and board rebooted, before the
    // next is sent, so the three do not overlap. A fourth is then denied.
    for (int i = 1; i <= 3; ++i) {
        board->command("power-cycle");
        ASSERT_TRUE(console.waitFor("POWERCYCLE EXECUTED!"));
        ASSERT_TRUE(test::waitUntil(
            [&] { return console.count("POWERCYCLE EXECUTED!") == static_cast<size_t>(i); },
            test::PATIENT_WAIT_MS));
        ASSERT_TRUE(board->waitForState([&](const json& s) {
            return s["mode"] == "app" && s["boots"] == boots + i;
        })) << "power cycle "
            << i << " of a board that had booted " << boots
            << " times; the board now: " << board->state().dump() << "\nboard-sim:\n"
            << board->consoleLog() << "service:\n"
            << console.text();
    }
    board->command("power-cycle");
    ASSERT_TRUE(console.waitFor("POWERCYCLE DENIED!"));
    // Read before the sampler is destroyed. Each of the three offs must have its longest reading
    // at least 1000 ms and its shortest under 3000 ms, with the other lines low.
    const auto powerOffs = sampler->powerOffs();
    sampler.reset();

    EXPECT_EQ(console.count("POWERCYCLE EXECUTED!"), 3u);
    EXPECT_EQ(console.count("POWERCYCLE DENIED!"), 1u);
    EXPECT_EQ(*callbacks, 3);
    ASSERT_EQ(powerOffs.size(), 3u);
    for (const auto& off : powerOffs) {
        EXPECT_GE(off.longest, 1000ms);
        EXPECT_LT(off.shortest, 3000ms);
        EXPECT_TRUE(off.othersLow);
    }
    // The export file saw the same sequence of line numbers once per executed power cycle, and the
    // unexport file saw exactly the same text, so every exported line was given back.
    EXPECT_EQ(exports.text(), "191415721191415721191415721");
    EXPECT_EQ(unexports.text(), exports.text()) << "nothing left exported";
    const uint32_t selectRegister = test::gpioSelectRegister(sandbox, 1);
    EXPECT_EQ((selectRegister >> 12) & 7u, 2u) << "line 14 in ALT5";
    EXPECT_EQ((selectRegister >> 15) & 7u, 2u) << "line 15 in ALT5";

    // The link carries on with the board after its power cycles.
    board->command("status temperature 27.25");
    EXPECT_TRUE(test::waitUntil([&] { return controller->getStatus().temperature == 27.25f; },
                                test::PATIENT_WAIT_MS));
}

// A run killed during a power cycle leaves the lines as it had them: the board perhaps without
// power, held in reset, and the UART lines taken from the mini-UART as GPIO outputs, so that
// the board is not heard. The next start puts them right before it checks the firmware.
TEST_F(ControllerWithBoardSim, ABoardLeftByAKilledPowerCycleIsHeardAfterTheStart) {
    struct Case {
        const char* name;
        const char* levels;  // of lines 19, 14, 15, 7 and 21, each driven as an output
        const char* mode;    // board-sim's mode before the start
    };
    const Case cases[] = {
        {"killed while the power was off", "10000", "off"},
        {"killed after the power came back", "01111", "app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int lines[] = {19, 14, 15, 7, 21};
        for (size_t i = 0; i < 5; ++i) {
            const std::string folder = "/sys/class/gpio/gpio" + std::to_string(lines[i]);
            sandbox.writeFile(folder + "/direction", "out\n");
            sandbox.writeFile(folder + "/value", std::string(1, c.levels[i]) + "\n");
        }
        test::setGpioSelectRegister(sandbox, 1, (1u << 12) | (1u << 15));
        startBoard();
        const json before = board->state();
        EXPECT_EQ(before["mode"], c.mode);
        EXPECT_EQ(before["uart"], "cut");

        // Default options, ungated, with the real firmware check. After the start the board must
        // report alt5 and app mode.
        startController(VeltranoController::Options{});
        EXPECT_TRUE(test::waitUntil([&] { return controller->isLinkUp(); }, test::PATIENT_WAIT_MS));
        const json after = board->state();
        EXPECT_EQ(after["uart"], "alt5");
        EXPECT_EQ(after["mode"], "app");
        // Both are destroyed inside the loop, so the next case starts from its own line levels
        // with a fresh board and controller.
        controller.reset();
        board.reset();
    }
}

TEST_F(ControllerWithBoardSim, SilentBoardIsRestartedInThe22ndCycle) {
    // 0 means not seen yet. The first hook call after the restart command appears stores cycle -
    // 1, the cycle during which the command ran, and compare_exchange keeps later calls from
    // overwriting it.
    std::atomic<unsigned> restartCycle{0};
    auto probe = std::make_shared<test::RecordingRunner>();
    probe->passThrough(test::fileCommandsInside(sandbox.dir()));
    startBoard();
    board->command("silence on");
    // The probe becomes the command runner before the controller starts, so it records the
    // systemctl command the controller issues.
    platform::setCommandRunner(probe);
    auto options = gatedOptions();
    // A silent board would hold the firmware check for half a minute first.
    options.checkFirmware = false;
    options.beforeCycle = [&, hold = gate.hook()](unsigned cycle) {
        if (probe->count("systemctl restart middleware") > 0) {
            unsigned none = 0;
            restartCycle.compare_exchange_strong(none, cycle - 1);
        }
        hold(cycle);
    };
    // Opened for good, the gate lets every cycle through and only counts them, which gives
    // waitWhileProgressing its measure of progress.
    gate.openForGood();
    startController(options);
    // Twenty-two cycles: waited for while they go on, however slowly a loaded machine runs them.
    EXPECT_TRUE(test::waitWhileProgressing([&] { return restartCycle > 0; },
                                           [&] { return uint64_t{gate.latest()}; }, 30000));
    controller.reset();
    platform::setCommandRunner(nullptr);
    EXPECT_EQ(restartCycle, 22u);
    // A silent board sends no reports, so the controller must never print a settings mismatch.
    EXPECT_FALSE(console.contains("SETTINGS MISMATCH"));
}

// A stop arriving while the link waits for its next cycle ends it without waiting that cycle.
TEST_F(ControllerWithBoardSim, StopDuringACycleEndsTheLinkWithinTheCycle) {
    startBoard();
    const uint64_t mark = nextLogIndex();
    startController(VeltranoController::Options{});
    // TIMER_STATES reaching the board shows the link is in its cycles. The stop must then finish
    // within one CYCLE_PERIOD, checked both by the future and by the clock.
    ASSERT_TRUE(board->waitForCommand(CMD_TIMER_STATES, mark).has_value());

    const auto started = std::chrono::steady_clock::now();
    auto destroyed = std::async(std::launch::async, [&] { controller.reset(); });
    ASSERT_EQ(destroyed.wait_for(VeltranoController::CYCLE_PERIOD), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, VeltranoController::CYCLE_PERIOD);
    EXPECT_TRUE(console.contains("joined api controller"));
}

TEST_F(ControllerWithBoardSim, StopDuringTheFirmwareCheckEndsBeforeTheLinkOpens) {
    startBoard();
    // The answer waits until the stop has been taken; one that came first would rightly end
    // the check and open the link.
    board->command("hold-frames on");
    startController(VeltranoController::Options{});
    // The check's request has been taken but not answered. Destroying the controller now must end
    // within a cycle period, having opened the port only for the check and sent no settings.
    ASSERT_TRUE(board->waitForCommand(CMD_FIRMWARE_VERSION).has_value());

    auto destroyed = std::async(std::launch::async, [&] { controller.reset(); });
    ASSERT_EQ(destroyed.wait_for(VeltranoController::CYCLE_PERIOD), std::future_status::ready);
    EXPECT_TRUE(console.contains("joined api controller"));
    EXPECT_EQ(console.count("SERIAL OPEN"), 1u) << "only the check's own link was opened";
    EXPECT_TRUE(taken(0, CMD_SETTINGS).empty());
}

TEST_F(ControllerWithBoardSim, OutdatedBoardIsFlashedBeforeTheLinkOpens) {
    const std::string image = sandbox.path("/qzr/res/firmware.hex");
    // board-sim writes the firmware image into the sandbox. A nonzero exit fails the test before
    // anything starts.
    ASSERT_EQ(std::system((std::string(VT_BINARY_DIR) + "/board-sim --write-image " +
                           platform::shellQuote(image) + " >/dev/null")
                              .c_str()),
              0);
    // The board claims an older version, so the controller flashes the image before the link
    // opens. Afterwards the board reports 1.4.2 and takes the controller's settings.
    startBoard({"--version", "0.0.1-old"});
    auto& link = startController(gatedOptions());
    // The upload takes a round trip per byte: waited for while it prints its progress.
    ASSERT_TRUE(test::waitWhileProgressing([&] { return link.isLinkUp(); },
                                           [&] { return uint64_t{console.text().size()}; }, 60000));
    EXPECT_EQ(board->state()["version"], "1.4.2");
    EXPECT_TRUE(console.contains("Firmware update succeeded!"));
    EXPECT_FALSE(link.firmwareUploading());
    EXPECT_EQ(link.firmwareProgress(), 100.0f);
    EXPECT_TRUE(board->waitForState(
        [&](const json& s) { return s["settings_timestamp"] == link.getSettings().timestamp; }));
}

}  // namespace
}  // namespace vt
