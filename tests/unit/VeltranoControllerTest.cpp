// The controller's board model over a pseudo-terminal: the test plays the board byte for byte
// and looks at what the controller puts on the wire, logs and keeps.

#include "controller/VeltranoController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "controller/ControlSettings.h"
#include "support/ConsoleCapture.h"
#include "support/ControllerHarness.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Bytes;
using test::recordBytes;
using test::recordOf;

// Fixture: the harness plays the board over the pseudo-terminal, and these helpers read back the
// log and the frames the board saw.
class ControllerTest : public ::testing::Test {
protected:
    // Log entries added since `mark` entries were in the log, oldest first.
    std::vector<LogEntry> logSince(size_t mark) {
        // The log is newest first, so its last mark entries are the ones that were there before;
        // this relies on the log only growing.
        std::vector<LogEntry> log = harness.messages().getLog();  // newest first
        std::vector<LogEntry> added(log.begin(), log.end() - static_cast<std::ptrdiff_t>(mark));
        return {added.rbegin(), added.rend()};
    }

    // harness.frames() is what the controller put on the wire, in order, as seen by the board.
    std::vector<test::WireItem> framesWithId(uint8_t id) const {
        std::vector<test::WireItem> found;
        for (const auto& frame : harness.frames()) {
            if (frame.id == id)
                found.push_back(frame);
        }
        return found;
    }

    // A status the controller should take as in sync: equal timestamp and the XOR of the six
    // pairing addresses, e.g. 0x01^0x20^0x300^0x4000^0x50000^0x600000 = 0x654321.
    ControlStatus statusMatching(const VeltranoController& controller) const {
        ControlStatus status{};
        status.settings_timestamp = controller.getSettings().timestamp;
        const Pairing p = controller.getPairing();
        status.pairing_checksum = p.fan ^ p.light ^ p.hydrosensor ^ p.pump1 ^ p.pump2 ^ p.pump3;
        return status;
    }

    test::ConsoleCapture console;  // first, so that it outlives every thread of the controller
    test::ControllerHarness harness;
};

TEST_F(ControllerTest, StartSendsTheSectionsRecordsThenThePoll) {
    // Mixed JSON types reach 32-bit fields: 33.9 becomes 33, true becomes 1, and 4294967296+5
    // keeps only its low 32 bits, which gives 5.
    harness.settings().update([](json& document) {
        document["pairing"] = {{"fan", 11},     {"light", 22}, {"hydrosensor", 33.9},
                               {"pump1", true}, {"pump2", 0},  {"pump3", 4294967296 + 5}};
        // The timestamp is stored as a string, yet it is sent as the number 987654321.
        document["controller"]["timestamp"] = "987654321";
    });
    const ControlSettings expected =
        controlSettingsFromSection(harness.settings().section("controller"));

    harness.start();

    const auto frames = harness.frames();
    ASSERT_GE(frames.size(), 3u);
    // The order on the wire is settings, pairing and then the poll.
    EXPECT_EQ(frames[0].id, CMD_SETTINGS);
    EXPECT_EQ(frames[0].payload, recordBytes(expected));
    EXPECT_EQ(recordOf<ControlSettings>(frames[0].payload).timestamp, 987654321u);
    EXPECT_EQ(frames[1].id, CMD_PAIRING);
    const Pairing sent = recordOf<Pairing>(frames[1].payload);
    EXPECT_EQ(frames[1].payload.size(), sizeof(Pairing));
    EXPECT_EQ(sent.fan, 11u);
    EXPECT_EQ(sent.light, 22u);
    EXPECT_EQ(sent.hydrosensor, 33u);
    EXPECT_EQ(sent.pump1, 1u);
    EXPECT_EQ(sent.pump2, 0u);
    EXPECT_EQ(sent.pump3, 5u);
    EXPECT_EQ(frames[2].id, CMD_POLL_A);
    EXPECT_FALSE(harness.controller().isLinkUp());
}

TEST_F(ControllerTest, ConstructionFailsOnABrokenSection) {
    struct Case {
        const char* name;
        std::function<void(json&)> breakIt;
        std::string message;
    };
    // Each case breaks one key of an intact document, and build throws a json exception whose text
    // names the fault.
    const std::vector<Case> cases = {
        {"pairing key missing", [](json& d) { d["pairing"].erase("pump2"); },
         "type must be number, but is null"},
        {"flag as number", [](json& d) { d["controller"]["heater"]["enabled"] = 1; },
         "type must be boolean, but is number"},
        {"timers not an array", [](json& d) { d["timers"] = json::object(); },
         "type must be array, but is object"},
        {"doser without postmix", [](json& d) { d["doser"].erase("postmix"); },
         "key 'postmix' not found"},
        {"calibration pump missing",
         [](json& d) { d["doser_calibration"]["module3"].erase("pump4"); },
         "key 'pump4' not found"},
    };
    // Each case starts from this copy, so no break carries over into the next case.
    const json original = harness.settings().document();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.settings().update([&](json& d) {
            d = original;
            c.breakIt(d);
        });
        try {
            harness.build();
            // Reached only if build did not throw.
            ADD_FAILURE() << "built";
        } catch (const json::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(ControllerTest, KeepsTheFirstSevenTimersOfTheSection) {
    json timers = json::array();
    // Eight timers, each on in every minute day and night; the start keeps the first seven and
    // warns.
    for (int i = 0; i < 8; ++i)
        timers.push_back({{"periodic", true},
                          {"enabled", true},
                          {"day", true},
                          {"night", true},
                          {"period", 1},
                          {"duration", 1},
                          {"timepoints", json::array()},
                          {"name", "T" + std::to_string(i)}});
    harness.settings().setSection("timers", timers);
    auto& controller = harness.start();

    ASSERT_EQ(controller.timers().size(), 7u);
    EXPECT_EQ(controller.timers().back().name, "T6");
    EXPECT_TRUE(
        console.contains("WARNING: the settings hold 8 timers; only the first 7 are kept\n"));
    controller.sendTimerStates();
    ASSERT_TRUE(harness.waitForFrames(CMD_TIMER_STATES, 1));
    const auto states = recordOf<TimerStates>(framesWithId(CMD_TIMER_STATES)[0].payload);
    // 0x7F is seven bits, one for each kept timer.
    EXPECT_EQ(states.configured, 0x7F);
    EXPECT_EQ(states.active, 0x7F);  // on in every minute, day and night
}

// Every status report re-synchronises the board's records with the service's.
TEST_F(ControllerTest, StatusReportsResendWhatTheBoardLacks) {
    harness.settings().update([](json& d) { d["controller"]["timestamp"] = "1234"; });
    auto& controller = harness.start();

    struct Case {
        const char* name;
        int64_t timestampDelta;
        uint32_t checksumDelta;
        std::vector<uint8_t> queued;
    };
    // A timestamp off by 1 makes the controller resend settings, and a checksum XORed with 0x10
    // makes it resend pairing; every report is also answered with CMD_MESSAGES_RECEIVED after the
    // resends.
    const std::vector<Case> cases = {
        {"both match", 0, 0, {}},
        {"timestamp differs", 1, 0, {CMD_SETTINGS}},
        {"checksum differs", 0, 0x10, {CMD_PAIRING}},
        {"both differ", -1234, 1, {CMD_SETTINGS, CMD_PAIRING}},
    };
    for (const bool paired : {false, true}) {
        // setPairing sends a pairing frame itself, so sync drains it before any mark is taken.
        if (paired)
            controller.setPairing(0x01, 0x20, 0x300, 0x4000, 0x50000, 0x600000);
        ASSERT_TRUE(harness.sync());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (paired ? ", paired" : ", pairing all zero"));
            ControlStatus status = statusMatching(controller);
            // The negative delta wraps on the cast, and adding it modulo 2^64 subtracts: 1234 +
            // (-1234) gives 0.
            status.settings_timestamp += static_cast<uint64_t>(c.timestampDelta);
            status.pairing_checksum ^= c.checksumDelta;
            const size_t mark = harness.frames().size();
            const size_t mismatches = console.count("SETTINGS MISMATCH");
            harness.sendRecord(CMD_CONTROL_STATUS, status);
            ASSERT_TRUE(harness.sync());

            std::vector<uint8_t> expected = c.queued;
            expected.push_back(CMD_MESSAGES_RECEIVED);
            EXPECT_EQ(harness.frameIdsSince(mark), expected);
            const auto sent = harness.frames();
            // Resent records carry the controller's current settings and pairing.
            for (size_t i = mark; i < sent.size(); ++i) {
                if (sent[i].id == CMD_SETTINGS) {
                    EXPECT_EQ(sent[i].payload, recordBytes(controller.getSettings()));
                }
                if (sent[i].id == CMD_PAIRING) {
                    EXPECT_EQ(sent[i].payload, recordBytes(controller.getPairing()));
                }
            }
            if (c.timestampDelta != 0) {
                EXPECT_TRUE(console.contains("SETTINGS MISMATCH local: 1234 remote:" +
                                             std::to_string(status.settings_timestamp)));
            } else {
                EXPECT_EQ(console.count("SETTINGS MISMATCH"), mismatches);
            }
            EXPECT_TRUE(controller.isLinkUp());
        }
    }
}

TEST_F(ControllerTest, DosingFieldsShowTheDosersFlagsWhateverTheBoardSends) {
    // With target 1.5 and a reported EC of 1.2, the EC-up doser has reason to dose.
    harness.settings().update([](json& d) {
        d["doser"]["ecup"]["enabled"] = true;
        d["doser"]["ecup"]["target"] = 1.5;
    });
    auto& controller = harness.start();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    ControlStatus status = statusMatching(controller);
    status.temperature = 21.5f;
    status.ec = 1.2f;
    status.dosing_ec = 0.5f;
    status.dosing_phup = nan;
    status.dosing_phdown = -3.0f;
    harness.sendRecord(CMD_CONTROL_STATUS, status);
    ASSERT_TRUE(harness.sync());
    ControlStatus seen = controller.getStatus();
    EXPECT_EQ(seen.temperature, 21.5f);
    // The board's 0.5, NaN and -3 all read as 0: the dosing fields show the controller's doser
    // flags, not the board's values.
    EXPECT_EQ(seen.dosing_ec, 0.0f);
    EXPECT_EQ(seen.dosing_phup, 0.0f);
    EXPECT_EQ(seen.dosing_phdown, 0.0f);

    // EC below target in thirteen decisions in a row: the doser doses and sets its flag.
    for (int i = 0; i < 13; ++i)
        controller.sendDoserState();
    ASSERT_TRUE(harness.waitForFrames(CMD_DOSE, 1));
    const auto dose = recordOf<DosePacket>(framesWithId(CMD_DOSE)[0].payload);
    EXPECT_EQ(dose.slots[0], 50);  // dosage 5 x calibration 1 s, in tenths
    EXPECT_EQ(dose.slots[1], 50);

    status.dosing_ec = 0.0f;
    status.dosing_phup = 7.0f;
    status.dosing_phdown = nan;
    harness.sendRecord(CMD_CONTROL_STATUS, status);
    ASSERT_TRUE(harness.sync());
    seen = controller.getStatus();
    // The doser has dosed, so dosing_ec reads 1 although the board sent 0.
    EXPECT_EQ(seen.dosing_ec, 1.0f);
    EXPECT_EQ(seen.dosing_phup, 0.0f);
    EXPECT_EQ(seen.dosing_phdown, 0.0f);
}

TEST_F(ControllerTest, MessageBitsLogInOrderAndAreAnsweredOnce) {
    harness.start();
    const size_t mark = harness.messages().getLog().size();

    // 0x7F sets the seven lowest bits; each is logged as its own entry, in bit order.
    harness.sendRecord(CMD_MESSAGES, Messages{0x7F});
    ASSERT_TRUE(harness.waitForFrames(CMD_MESSAGES_RECEIVED, 1));

    struct Expected {
        std::string message;
        Verbosity level;
    };
    const std::vector<Expected> expected = {
        {"RPI reset was triggered", VERBOSITY_ERROR},
        {"Sensor error: temperature", VERBOSITY_ERROR},
        {"Sensor error: humidity", VERBOSITY_ERROR},
        {"Sensor error: co2", VERBOSITY_ERROR},
        {"Low CO2 level detected.", VERBOSITY_WARNING},
        {"AVR controller has rebooted.", VERBOSITY_WARNING},
        {"Stuck CO2 vent was detected and toggled.", VERBOSITY_WARNING},
    };
    const auto logged = logSince(mark);
    ASSERT_EQ(logged.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(logged[i].message, expected[i].message);
        EXPECT_EQ(logged[i].verbosity, expected[i].level);
        EXPECT_EQ(logged[i].detail, "");
    }
    // Of the seven, only the low-CO2 warning also enters the message list.
    const auto listed = harness.messages().getMessages();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].lang_ref, "warn_co2_low");
    EXPECT_EQ(listed[0].verbosity, VERBOSITY_WARNING);

    // Later boot reports are routine; a report without bits is answered all the same.
    size_t answers = 1;
    // After the first report, a boot bit logs at INFO level; a report of 0 logs nothing but is
    // still answered.
    for (const uint16_t flags :
         {uint16_t{MSG_BOARD_BOOTED}, uint16_t{0}, uint16_t{MSG_BOARD_BOOTED}}) {
        harness.sendRecord(CMD_MESSAGES, Messages{flags});
        ASSERT_TRUE(harness.waitForFrames(CMD_MESSAGES_RECEIVED, ++answers));
    }
    // Skips the seven entries from the first report.
    const auto later = logSince(mark + expected.size());
    ASSERT_EQ(later.size(), 2u);
    for (const auto& entry : later) {
        EXPECT_EQ(entry.message, "AVR controller has booted.");
        EXPECT_EQ(entry.verbosity, VERBOSITY_INFO);
    }
    // Exactly one answer per report.
    ASSERT_TRUE(harness.sync());
    EXPECT_EQ(harness.board().framesWithId(CMD_MESSAGES_RECEIVED), 5u);
    EXPECT_EQ(console.count("DROPPING COMMAND ID:13"), 0u);
}

TEST_F(ControllerTest, DiscoveredDevicesAreKeptOncePerAddress) {
    auto& controller = harness.start();
    // The second record repeats an address under another type and is ignored; 0xABCDEF prints in
    // decimal as 11259375.
    harness.sendRecord(CMD_BINDING_INFO, BindingInfo{1, 0xABCDEF});
    harness.sendRecord(CMD_BINDING_INFO, BindingInfo{2, 0xABCDEF});
    harness.sendRecord(CMD_BINDING_INFO, BindingInfo{2, 77});
    ASSERT_TRUE(harness.sync());

    const auto devices = controller.discoveredDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].type, 1u);
    EXPECT_EQ(devices[0].address, 0xABCDEFu);
    EXPECT_EQ(devices[1].address, 77u);
    EXPECT_EQ(console.count("GOT DEVICE:11259375"), 1u);
    EXPECT_EQ(console.count("GOT DEVICE:77"), 1u);

    // disableDiscovery clears the list, prints a line and sends a command.
    controller.disableDiscovery();
    EXPECT_TRUE(controller.discoveredDevices().empty());
    EXPECT_TRUE(console.contains("DISABLING DISCOVERY"));
    ASSERT_TRUE(harness.waitForFrames(CMD_DISABLE_DISCOVERY, 1));

    // After the list was emptied an address counts as new again.
    harness.sendRecord(CMD_BINDING_INFO, BindingInfo{3, 77});
    ASSERT_TRUE(harness.sync());
    EXPECT_EQ(controller.discoveredDevices().size(), 1u);
    EXPECT_EQ(console.count("GOT DEVICE:77"), 2u);
}

TEST_F(ControllerTest, SendersQueueTheirCommandWithItsPayload) {
    auto& controller = harness.start();
    struct Case {
        std::function<void()> call;
        uint8_t id;
        Bytes payload;
    };
    // setTime sends its 64-bit value low byte first: 0x0102030405060708 goes out as 8, 7, 6, 5, 4,
    // 3, 2, 1.
    const std::vector<Case> cases = {
        {[&] { controller.setTime(0x0102030405060708ULL); },
         CMD_SET_TIME,
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {[&] { controller.setProgrammingMode(true, false); }, CMD_PROGRAMMING_MODE, {1, 0}},
        {[&] { controller.setProgrammingChannel(9, true); }, CMD_PROGRAMMING_CHANNEL, {9, 1}},
        {[&] { controller.setIndicator(INDICATOR_UPDATE | INDICATOR_WARNING); },
         CMD_SET_INDICATOR,
         {0x08, 0x02}},
        {[&] { controller.clearIndicator(INDICATOR_WIFI_CONNECTING); },
         CMD_CLEAR_INDICATOR,
         {0x00, 0x01}},
        {[&] { controller.enableDiscovery(); }, CMD_ENABLE_DISCOVERY, {}},
        {[&] { controller.calibratePh4(); }, CMD_CALIBRATE_PH4, {}},
        {[&] { controller.calibratePh7(); }, CMD_CALIBRATE_PH7, {}},
        {[&] { controller.calibrateEc14(); }, CMD_CALIBRATE_EC14, {}},
        {[&] { controller.testLights(200); }, CMD_TEST_LIGHTS, {200}},
        {[&] { controller.testFan(17); }, CMD_TEST_FAN, {17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        const size_t mark = harness.frames().size();
        c.call();
        ASSERT_TRUE(harness.waitForFrames(c.id, 1));
        const auto sent = harness.frames();
        // Each sender queues exactly one frame.
        ASSERT_EQ(sent.size(), mark + 1);
        EXPECT_EQ(sent.back().payload, c.payload);
    }
    EXPECT_TRUE(console.contains("ENABLING DISCOVERY"));
}

TEST_F(ControllerTest, DoserPumpRunsInTenthsOfASecondInItsSlot) {
    auto& controller = harness.start();
    struct Case {
        uint32_t module;
        uint32_t pump;
        float duration;
        int slot;  // -1: no slot set
        uint16_t value;
    };
    // Modules 1–3 and pumps 1–4 give slot (module−1)×4+(pump−1): 2/3 is slot 6 and 3/4 is slot 11.
    // The seconds are counted in tenths with the fraction dropped (0.26 gives 2, 6553.5 gives
    // 65535). Bad addresses or a zero time give all-zero slots.
    const std::vector<Case> cases = {
        {2, 3, 1.5f, 6, 15}, {1, 1, 0.26f, 0, 2}, {3, 4, 6553.5f, 11, 65535}, {2, 1, 0.0f, -1, 0},
        {4, 1, 1.0f, -1, 0}, {1, 0, 1.0f, -1, 0}, {0, 2, 1.0f, -1, 0},        {3, 5, 1.0f, -1, 0},
    };
    size_t doses = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.module) + "/" + std::to_string(c.pump));
        controller.runDoserPump(c.module, c.pump, c.duration);
        // Every call sends a packet, even one whose slots are all zero.
        ASSERT_TRUE(harness.waitForFrames(CMD_DOSE, ++doses));
        const auto packet = recordOf<DosePacket>(framesWithId(CMD_DOSE).back().payload);
        for (int slot = 0; slot < static_cast<int>(DOSE_SLOTS); ++slot)
            EXPECT_EQ(packet.slots[slot], slot == c.slot ? c.value : 0) << "slot " << slot;
    }
}

// A run time that no slot holds is refused before anything is queued: a wrapped or clamped
// value would run the pump for a time nobody asked for.
TEST_F(ControllerTest, DoserPumpRefusesRunTimesThatDoNotFit) {
    auto& controller = harness.start();
    const float inf = std::numeric_limits<float>::infinity();
    // 6553.6 s would be 65536 tenths, one past the 16-bit slot; negatives, NaN and the infinities
    // are refused as well, whatever the address.
    for (float duration : {7000.0f, 6553.6f, -3.0f, -0.01f, std::nanf(""), inf, -inf}) {
        SCOPED_TRACE(duration);
        EXPECT_THROW(controller.runDoserPump(1, 2, duration), std::invalid_argument);
        EXPECT_THROW(controller.runDoserPump(4, 1, duration), std::invalid_argument);
    }
    // Nothing went out: the next dose is the first on the wire.
    controller.runDoserPump(1, 2, 0.5f);
    ASSERT_TRUE(harness.waitForFrames(CMD_DOSE, 1));
    ASSERT_TRUE(harness.sync());
    ASSERT_EQ(framesWithId(CMD_DOSE).size(), 1u);
    // 0.5 s is 5 tenths, in slot 1 for module 1, pump 2.
    EXPECT_EQ(recordOf<DosePacket>(framesWithId(CMD_DOSE)[0].payload).slots[1], 5);
}

TEST_F(ControllerTest, GetTimeAsksEverySecondUntilTheBoardAnswers) {
    auto& controller = harness.start();
    // getTime blocks until the board answers, so it runs on its own thread.
    auto asked = std::async(std::launch::async, [&] { return controller.getTime(); });

    // The first request was acknowledged and not answered: it is asked again.
    ASSERT_TRUE(harness.waitForFrames(CMD_GET_TIME, 2));
    EXPECT_EQ(asked.wait_for(0s), std::future_status::timeout);
    harness.sendRecord(CMD_TIME, Time{1700000000123ULL});
    ASSERT_TRUE(
        harness.board().runUntil([&] { return asked.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(asked.get(), std::optional<uint64_t>(1700000000123ULL));

    // Known now: answered at once, without asking the board.
    const size_t requests = harness.board().framesWithId(CMD_GET_TIME);
    EXPECT_EQ(controller.getTime(), std::optional<uint64_t>(1700000000123ULL));
    ASSERT_TRUE(harness.sync());
    EXPECT_EQ(harness.board().framesWithId(CMD_GET_TIME), requests);

    // A later report replaces the stored clock.
    harness.sendRecord(CMD_TIME, Time{42});
    ASSERT_TRUE(harness.sync());
    EXPECT_EQ(controller.getTime(), std::optional<uint64_t>(42));
}

TEST_F(ControllerTest, GetTimeGivesUpWhenTheControllerStops) {
    auto& controller = harness.start();
    // The board stays silent: nobody steps it.
    auto asked = std::async(std::launch::async, [&] { return controller.getTime(); });
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return asked.wait_for(0s) == std::future_status::timeout &&
                   console.count("DROPPING COMMAND ID:3") >= 1;
        },
        test::PATIENT_WAIT_MS));
    // Destroying the controller must wake the blocked getTime, which then returns nullopt.
    harness.destroyController();
    ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(asked.get(), std::nullopt);
}

TEST_F(ControllerTest, SetPairingStoresWritesSendsAndSaves) {
    auto& controller = harness.start();
    // 4000000000 is above the int32 range, and the section must still hold it as an unsigned
    // number.
    controller.setPairing(1, 2, 3, 4, 5, 4000000000u);

    const Pairing p = controller.getPairing();
    EXPECT_EQ(p.fan, 1u);
    EXPECT_EQ(p.pump3, 4000000000u);
    const json expected = {{"fan", 1},   {"light", 2}, {"hydrosensor", 3},
                           {"pump1", 4}, {"pump2", 5}, {"pump3", 4000000000u}};
    EXPECT_EQ(harness.settings().section("pairing"), expected);
    EXPECT_TRUE(harness.settings().section("pairing")["pump3"].is_number_unsigned());
    const json saved = json::parse(harness.sandbox().readFile("/data/settings.local.json"));
    EXPECT_EQ(saved["pairing"], expected);

    // Two pairing frames: one from start and one from setPairing.
    ASSERT_TRUE(harness.waitForFrames(CMD_PAIRING, 2));
    EXPECT_EQ(framesWithId(CMD_PAIRING).back().payload, recordBytes(p));
}

TEST_F(ControllerTest, SetSettingsSendsWritesSavesAndLogsWithTheDevicesRadioCode) {
    auto& controller = harness.start();
    // The radio code comes from the device's section, and setSettings keeps it whatever the record
    // holds.
    const uint32_t deviceCode = harness.settings().section("controller")["ook_code"];
    ASSERT_NE(deviceCode, 0u);
    const json before = harness.settings().section("controller");
    const size_t mark = harness.messages().getLog().size();

    ControlSettings record = controller.getSettings();
    record.ook_code = deviceCode + 1;
    record.timestamp = 1234;
    record.lights_max = 0.1f;
    record.heater_day_powerlevel = 3;
    record.flags ^= 0x0001 | 0x0800;  // heater.enabled, zkt_ook
    controller.setSettings(record);

    ControlSettings expected = record;
    expected.ook_code = deviceCode;
    EXPECT_EQ(recordBytes(controller.getSettings()), recordBytes(expected));
    ASSERT_TRUE(harness.waitForFrames(CMD_SETTINGS, 2));
    EXPECT_EQ(framesWithId(CMD_SETTINGS).back().payload, recordBytes(expected));

    const json after = harness.settings().section("controller");
    EXPECT_EQ(after["timestamp"], "1234");
    EXPECT_EQ(after["ook_code"], before["ook_code"]);
    // 0.1f is saved as its exact double value, so the dump shows the float's error.
    EXPECT_EQ(after["lights"]["max"].dump(), "0.10000000149011612");
    EXPECT_EQ(after["heater"]["day"]["powerlevel"], 3);
    EXPECT_EQ(after["heater"]["enabled"], !before["heater"]["enabled"].get<bool>());
    EXPECT_EQ(after["zkt_ook"], !before["zkt_ook"].get<bool>());
    EXPECT_EQ(recordBytes(controlSettingsFromSection(after)), recordBytes(expected));
    const json saved = json::parse(harness.sandbox().readFile("/data/settings.local.json"));
    EXPECT_EQ(saved["controller"], after);

    auto logged = logSince(mark);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "Controll settings have been changed");
    EXPECT_EQ(logged[0].verbosity, VERBOSITY_INFO);
    // Detail text: "OLD:", a blank line, the old section with two-space indent, a blank line,
    // "NEW:" and the new section.
    EXPECT_EQ(logged[0].detail, "OLD:\n\n" + before.dump(2) + "\n\nNEW:\n" + after.dump(2));

    // The same record again: sent, saved and logged again, with equal texts.
    controller.setSettings(record);
    logged = logSince(mark);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].detail, "OLD:\n\n" + after.dump(2) + "\n\nNEW:\n" + after.dump(2));
    EXPECT_EQ(console.count("SETTINGS MISMATCH"), 0u);
}

// A section without a usable radio code fails the call before anything changes.
TEST_F(ControllerTest, SetSettingsWithoutARadioCodeChangesNothing) {
    auto& controller = harness.start();
    const ControlSettings original = controller.getSettings();
    // A missing code (null) and a string code both throw json::type_error; the record, the section
    // and the log stay as they were.
    for (const json& code : {json(), json("12")}) {
        SCOPED_TRACE(code.dump());
        harness.settings().update([&](json& d) {
            if (code.is_null())
                d["controller"].erase("ook_code");
            else
                d["controller"]["ook_code"] = code;
        });
        const json section = harness.settings().section("controller");
        const size_t mark = harness.messages().getLog().size();
        ControlSettings record = original;
        record.timestamp = 99;
        EXPECT_THROW(controller.setSettings(record), json::type_error);
        EXPECT_EQ(recordBytes(controller.getSettings()), recordBytes(original));
        EXPECT_EQ(harness.settings().section("controller"), section);
        EXPECT_EQ(logSince(mark).size(), 0u);
    }
    ASSERT_TRUE(harness.sync());
    // Only the start's settings frame ever reached the board.
    EXPECT_EQ(harness.board().framesWithId(CMD_SETTINGS), 1u);
}

std::vector<Timer> periodicTimers(size_t count) {
    std::vector<Timer> timers;
    for (size_t i = 0; i < count; ++i) {
        Timer timer;
        timer.periodic = true;
        // Even indices on gives bits 0, 2, 4 and 6, which is 0x55.
        timer.enabled = i % 2 == 0;  // the even ones are on all day and night
        timer.day = true;
        timer.night = true;
        timer.period = 1;
        timer.duration = 1;
        timer.name = "T" + std::to_string(i);
        timers.push_back(timer);
    }
    return timers;
}

TEST_F(ControllerTest, SetTimersStoresWritesAndSavesWithoutACommand) {
    auto& controller = harness.start();
    const std::vector<Timer> timers = periodicTimers(7);
    const size_t mark = harness.frames().size();
    controller.setTimers(timers);
    ASSERT_TRUE(harness.sync());
    // The only frame after the mark is the messages-received answer; setTimers queues no command.
    EXPECT_EQ(harness.frameIdsSince(mark), std::vector<uint8_t>{CMD_MESSAGES_RECEIVED});

    ASSERT_EQ(controller.timers().size(), 7u);
    const json section = harness.settings().section("timers");
    ASSERT_EQ(section.size(), 7u);
    EXPECT_EQ(section[6], json(timers[6]));
    const json saved = json::parse(harness.sandbox().readFile("/data/settings.local.json"));
    EXPECT_EQ(saved["timers"], section);

    controller.sendTimerStates();
    ASSERT_TRUE(harness.waitForFrames(CMD_TIMER_STATES, 1));
    const auto states = recordOf<TimerStates>(framesWithId(CMD_TIMER_STATES)[0].payload);
    EXPECT_EQ(states.configured, 0x7F);
    EXPECT_EQ(states.active, 0x55);
}

// The start keeps seven timers: a longer list would be accepted now and cut at the next start,
// so it is refused whole.
TEST_F(ControllerTest, SetTimersRefusesMoreThanTheStartKeeps) {
    auto& controller = harness.start();
    controller.setTimers(periodicTimers(2));
    const json section = harness.settings().section("timers");
    const std::string saved = harness.sandbox().readFile("/data/settings.local.json");

    // Eight and ten are both refused whole; the timers, the section and the saved file keep the
    // earlier two.
    for (size_t count : {8, 10}) {
        EXPECT_THROW(controller.setTimers(periodicTimers(count)), std::invalid_argument) << count;
        EXPECT_EQ(controller.timers().size(), 2u);
        EXPECT_EQ(harness.settings().section("timers"), section);
        EXPECT_EQ(harness.sandbox().readFile("/data/settings.local.json"), saved);
    }
}

TEST_F(ControllerTest, DoserRecordsAreStoredWrittenAndSaved) {
    auto& controller = harness.start();
    DoserSettings doser = controller.doserSettings();
    doser.phdown.enabled = true;
    doser.phdown.target = 6.25f;
    doser.phdown.dose = {{2, 3, 2.5f}};
    doser.interval = 12.0f;
    controller.setDoserSettings(doser);
    DoserCalibration calibration = controller.doserCalibration();
    calibration.at(2, 3) = 4.0f;
    controller.setDoserCalibration(calibration);

    // Each record matches across the controller, the section and the saved file.
    EXPECT_EQ(json(controller.doserSettings()), json(doser));
    EXPECT_EQ(json(controller.doserCalibration()), json(calibration));
    EXPECT_EQ(harness.settings().section("doser"), json(doser));
    EXPECT_EQ(harness.settings().section("doser_calibration"), json(calibration));
    const json saved = json::parse(harness.sandbox().readFile("/data/settings.local.json"));
    EXPECT_EQ(saved["doser"], json(doser));
    EXPECT_EQ(saved["doser_calibration"], json(calibration));
}

TEST_F(ControllerTest, FactoryResetRequestsRunTheInstalledCallableOnTheReader) {
    auto& controller = harness.start();
    std::atomic<int> calls{0};
    std::atomic<bool> onTestThread{false};
    const auto testThread = std::this_thread::get_id();
    // The callable runs on the controller's reader thread, not the test thread; the request
    // payload does not change that.
    controller.onFactoryReset([&] {
        ++calls;
        onTestThread = std::this_thread::get_id() == testThread;
    });

    harness.sendFrame(CMD_FACTORY_RESET, {1, 2, 3});
    ASSERT_TRUE(harness.sync());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(onTestThread);

    controller.removeFactoryReset();
    // Once removed, a reset request calls nothing.
    harness.sendFrame(CMD_FACTORY_RESET);
    ASSERT_TRUE(harness.sync());
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vt
