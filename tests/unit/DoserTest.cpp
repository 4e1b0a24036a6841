/*
 * Tests a controller that takes one sensor status per update and counts consecutive readings on
 * the wrong side of each enabled rule's target. On the thirteenth such reading it returns a dose
 * packet of per-pump run times, then idles for (interval - 1) minutes. A table of cases drives
 * update() with a fake clock moved 5 s per cycle, and checks the packets, the printed lines,
 * flags() and counters(). Further tests cover the idle countdown, settings replaced mid-count,
 * applyFlags(), the slot arithmetic of buildDosePacket() and slotValue(), and the JSON conversions
 * with the library's error texts.
 */
#include "controller/Doser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

namespace vt {
namespace {

using nlohmann::json;

constexpr std::time_t START = 1700000000;
// A reading the doser must treat as missing; the NaN cases below show which rules it switches off
// and what it does to flags and counters.
constexpr float NAN_READING = std::numeric_limits<float>::quiet_NaN();

// Each rule doses one pump of its own, so a packet tells which rule dosed: EC up slot 0,
// pH up slot 5, pH down slot 11, each 10 tenths of a second.
DoserSettings settingsWith(bool ec, bool phup, bool phdown, float interval) {
    DoserSettings s;
    // A pump's slot is (module - 1) * 4 + (pump - 1), so module 1 pump 1 is slot 0, module 2 pump
    // 2 is slot 5 and module 3 pump 4 is slot 11.
    s.ecup = {ec, 1.5f, {{1, 1, 1.0f}}};
    s.phup = {phup, 5.5f, {{2, 2, 1.0f}}};
    s.phdown = {phdown, 6.5f, {{3, 4, 1.0f}}};
    // interval is in minutes and the doser idles (interval - 1) * 60 s after a dose, so 10 gives
    // 540 s of idle and 1 gives none.
    s.interval = interval;
    return s;
}

// With 1 s per unit for every pump, a dosage of 1.0 becomes 10 tenths of a second in its slot,
// whichever pump it is.
DoserCalibration allOnes() {
    DoserCalibration c;
    c.seconds.fill(1.0f);
    return c;
}

// The console lines of one packet with a single slot set to 10 (or none for slot -1).
std::string doseLines(int slot) {
    std::ostringstream out;
    out << "DOSE:\n";
    for (int module = 0; module < 3; ++module) {
        out << "MODULE:" << module + 1;
        for (int pump = 0; pump < 4; ++pump) {
            // Modules print from 1 and pumps as letters A to D, so slot 5 shows as B:10 on the
            // MODULE:2 line.
            out << " " << char('A' + pump) << ":" << (module * 4 + pump == slot ? 10 : 0);
        }
        out << "\n";
    }
    return out.str();
}

// The printed number is the count before that cycle, so thirteen low cycles print EC:0 to EC:12
// and twelve print EC:0 to EC:11.
std::string ecLines(int from, int to) {
    std::string lines;
    for (int i = from; i <= to; ++i)
        lines += "EC:" + std::to_string(i) + "\n";
    return lines;
}

// cycles consecutive updates that all see the same ec and ph.
struct Readings {
    int cycles;
    float ec;
    float ph;
};

struct DoserCase {
    std::string name;
    DoserSettings settings;
    std::vector<Readings> readings;          // one update every 5 s
    std::vector<std::pair<int, int>> doses;  // (1-based cycle, slot) of every packet returned
    // Everything update() printed to stdout over the whole case.
    std::string output;
    // Read after the last update; a flag stays set once its rule has dosed.
    Doser::Flags flags;
    Doser::Counters counters;
};

// Against settingsWith's targets (EC 1.5, pH up 5.5, pH down 6.5), EC_LOW and PH_LOW lie below,
// PH_HIGH above, and EC_OK and PH_OK trigger no rule.
const float EC_LOW = 1.2f, EC_OK = 1.6f, PH_LOW = 5.0f, PH_OK = 6.0f, PH_HIGH = 7.0f;

// A reading at the EC target prints nothing and resets the count, so 5 low, 1 at target and 13 low
// dose in cycle 19. EC is checked first: while it counts, the pH counters keep their values (5
// stays 5). pH doses print only the packet.
std::vector<DoserCase> doserCases() {
    return {
        {"thirteenth cycle doses",
         settingsWith(true, false, false, 10),
         {{13, EC_LOW, PH_OK}},
         {{13, 0}},
         ecLines(0, 12) + doseLines(0),
         {true, false, false},
         {0, 0, 0}},
        {"twelve cycles only count",
         settingsWith(true, false, false, 10),
         {{12, EC_LOW, PH_OK}},
         {},
         ecLines(0, 11),
         {false, false, false},
         {12, 0, 0}},
        {"reading at target resets the count",
         settingsWith(true, false, false, 10),
         {{5, EC_LOW, PH_OK}, {1, 1.5f, PH_OK}, {13, EC_LOW, PH_OK}},
         {{19, 0}},
         ecLines(0, 4) + ecLines(0, 12) + doseLines(0),
         {true, false, false},
         {0, 0, 0}},
        {"EC before pH",
         settingsWith(true, true, true, 10),
         {{13, EC_LOW, PH_LOW}},
         {{13, 0}},
         ecLines(0, 12) + doseLines(0),
         {true, false, false},
         {0, 0, 0}},
        {"EC counting leaves the pH counters alone",
         settingsWith(true, true, false, 10),
         {{5, EC_OK, PH_LOW}, {3, EC_LOW, PH_LOW}},
         {},
         ecLines(0, 2),
         {false, false, false},
         {3, 5, 0}},
        {"pH up doses silently",
         settingsWith(true, true, true, 10),
         {{13, EC_OK, PH_LOW}},
         {{13, 5}},
         doseLines(5),
         {false, true, false},
         {0, 0, 0}},
        {"pH down doses",
         settingsWith(true, true, true, 10),
         {{13, EC_OK, PH_HIGH}},
         {{13, 11}},
         doseLines(11),
         {false, false, true},
         {0, 0, 0}},
        {"pH at a target applies no rule",
         [] {
             // Both targets at 6.0 with a reading of 6.0: it is neither below the up target nor
             // above the down target, so 20 cycles do nothing.
             DoserSettings s = settingsWith(false, true, true, 10);
             s.phup.target = 6.0f;
             s.phdown.target = 6.0f;
             return s;
         }(),
         {{20, EC_OK, 6.0f}},
         {},
         "",
         {false, false, false},
         {0, 0, 0}},
        {"NaN EC disables only the EC rule",
         settingsWith(true, true, false, 10),
         {{13, NAN_READING, PH_LOW}},
         {{13, 5}},
         doseLines(5),
         {false, true, false},
         {0, 0, 0}},
        {"NaN pH clears the flags",
         settingsWith(true, true, true, 1),
         {{13, EC_LOW, PH_OK}, {4, EC_OK, PH_HIGH}, {1, EC_OK, NAN_READING}},
         {{13, 0}},
         ecLines(0, 12) + doseLines(0),
         {false, false, false},
         {0, 0, 0}},
        {"a dose keeps the other rules' flags",
         settingsWith(true, true, true, 1),
         {{13, EC_LOW, PH_OK}, {13, EC_OK, PH_HIGH}},
         {{13, 0}, {26, 11}},
         ecLines(0, 12) + doseLines(0) + doseLines(11),
         {true, false, true},
         {0, 0, 0}},
        {"disabled rules never count",
         settingsWith(false, false, false, 10),
         {{20, EC_LOW, PH_LOW}},
         {},
         "",
         {false, false, false},
         {0, 0, 0}},
    };
}

// Each case gets a fresh Doser and clock. Cycle numbers run on across a case's reading groups, so
// a dose in the second group has a cycle number after the first group's last.
TEST(Doser, DecisionCases) {
    for (const auto& c : doserCases()) {
        std::time_t now = START;
        Doser doser(c.settings, allOnes(), [&now] { return now; });
        std::vector<std::pair<int, int>> doses;
        int cycle = 0;
        testing::internal::CaptureStdout();
        for (const auto& r : c.readings) {
            for (int i = 0; i < r.cycles; ++i) {
                ++cycle;
                now += 5;
                ControlStatus status{};
                status.ec = r.ec;
                status.ph = r.ph;
                // The last non-zero slot names the packet's rule, since each rule doses one pump;
                // -1 stays for a packet with no slot set.
                if (auto packet = doser.update(status)) {
                    int slot = -1;
                    for (size_t s = 0; s < DOSE_SLOTS; ++s) {
                        if (packet->slots[s] != 0)
                            slot = static_cast<int>(s);
                    }
                    doses.emplace_back(cycle, slot);
                }
            }
        }
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(doses, c.doses) << c.name;
        EXPECT_EQ(output, c.output) << c.name;
        const auto flags = doser.flags();
        EXPECT_EQ(flags.ec, c.flags.ec) << c.name;
        EXPECT_EQ(flags.phup, c.flags.phup) << c.name;
        EXPECT_EQ(flags.phdown, c.flags.phdown) << c.name;
        const auto counters = doser.counters();
        EXPECT_EQ(counters.ec, c.counters.ec) << c.name;
        EXPECT_EQ(counters.phup, c.counters.phup) << c.name;
        EXPECT_EQ(counters.phdown, c.counters.phdown) << c.name;
    }
}

// Interval 10 gives 540 s of idle. The thirteenth low reading doses, and lastDoseTime() is the
// clock at that update. During the idle, each update prints 540 minus the seconds since the dose
// and neither counts nor doses: 5 s after prints 535, 539 s after prints 1.
TEST(Doser, IdleCountsDownAfterADose) {
    std::time_t now = START;
    Doser doser(settingsWith(true, false, false, 10), allOnes(), [&now] { return now; });
    ControlStatus low{};
    low.ec = EC_LOW;
    low.ph = PH_OK;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 13; ++i) {
        now += 5;
        doser.update(low);
    }
    EXPECT_EQ(doser.lastDoseTime(), static_cast<int32_t>(now));
    testing::internal::GetCapturedStdout();

    testing::internal::CaptureStdout();
    std::vector<bool> packets;
    for (int i = 0; i < 3; ++i) {
        now += 5;
        packets.push_back(doser.update(low).has_value());
    }
    // Just before the end of the (interval - 1) minutes, and at it.
    now += 540 - 15 - 1;
    // Seconds since the dose are now 15 + 524 = 539, one short of the idle's end.
    packets.push_back(doser.update(low).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "doser idle 535\ndoser idle 530\ndoser idle 525\ndoser idle 1\n");
    EXPECT_EQ(packets, std::vector<bool>(4, false));
    // The flag set by the dose survives the idle updates.
    EXPECT_TRUE(doser.flags().ec);
    EXPECT_EQ(doser.counters().ec, 0u);

    now += 1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(doser.update(low).has_value());
    // At exactly 540 s counting starts again from zero, printing EC:0 without a packet.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "EC:0\n");
}

// pH up doses in cycle 13, and the next update falls 5 s into the idle with EC low. Both counts
// read 0 afterwards, so an update during idle starts no count.
TEST(Doser, IdleResetsRunningCounts) {
    std::time_t now = START;
    Doser doser(settingsWith(true, true, false, 10), allOnes(), [&now] { return now; });
    ControlStatus status{};
    status.ec = EC_OK;
    status.ph = PH_LOW;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 13; ++i) {
        now += 5;
        doser.update(status);  // pH up doses in the 13th cycle
    }
    status.ec = EC_LOW;
    now += 5;
    doser.update(status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(doser.counters().ec, 0u);
    EXPECT_EQ(doser.counters().phup, 0u);
}

// The clock never moves and nothing doses, so lastDoseTime() stays 0. Five low readings print EC:0
// to EC:4. After setSettings() the sixth prints EC:5 and the count reaches 6, so the running count
// survives the replacement; 1.2 is still below the new target of 2.0.
TEST(Doser, SettingsReplacedDuringACountKeepTheState) {
    std::time_t now = START;
    Doser doser(settingsWith(true, false, false, 10), allOnes(), [&now] { return now; });
    ControlStatus low{};
    low.ec = EC_LOW;
    // ph is left 0 from value-initialization; with only the EC rule enabled it plays no part.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i)
        doser.update(low);
    DoserSettings changed = settingsWith(true, false, false, 3);
    changed.ecup.target = 2.0f;
    doser.setSettings(changed);
    doser.update(low);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ecLines(0, 5));
    EXPECT_EQ(doser.counters().ec, 6u);
    EXPECT_EQ(doser.lastDoseTime(), 0);
    EXPECT_EQ(doser.getSettings().ecup.target, 2.0f);
}

// Only pH down is enabled, with interval 1, and thirteen high readings dose it while the clock
// stays fixed. applyFlags() then overwrites each dosing_ field with 1 or 0 from the flags,
// whatever the board sent: 7 and NaN become 0, and -3 becomes 1.
TEST(Doser, FlagsReplaceTheBoardsDosingValues) {
    std::time_t now = START;
    Doser doser(settingsWith(false, false, true, 1), allOnes(), [&now] { return now; });
    ControlStatus status{};
    status.ec = EC_OK;
    status.ph = PH_HIGH;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 13; ++i)
        doser.update(status);
    testing::internal::GetCapturedStdout();
    status.dosing_ec = 7.0f;
    status.dosing_phup = NAN_READING;
    status.dosing_phdown = -3.0f;
    doser.applyFlags(status);
    EXPECT_EQ(status.dosing_ec, 0.0f);
    EXPECT_EQ(status.dosing_phup, 0.0f);
    EXPECT_EQ(status.dosing_phdown, 1.0f);
}

// Each slot gets dosage times the pump's calibration seconds, in tenths, truncated: 2.5 * 4 s =
// 100 in slot 6, 3.0 * 0.5 s = 15 in slot 8, 0.25 * 1 s = 2.5 -> 2 in slot 11. Entries with a
// module outside 1-3 or a pump outside 1-4 are dropped without a line. A later entry for the same
// pump replaces the earlier one: 3.0 then 2.0 gives 20, not 50.
TEST(Doser, DosePacketSlots) {
    DoserCalibration calibration = allOnes();
    calibration.at(2, 3) = 4.0f;
    calibration.at(3, 1) = 0.5f;
    Doser doser(DoserSettings{}, calibration);
    struct Case {
        std::vector<DoseEntry> dose;
        std::vector<std::pair<size_t, uint16_t>> slots;  // every non-zero slot
        std::string line;                                // the MODULE line that shows it
        std::string errors;                              // lines before "DOSE:"
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {{{2, 3, 2.5f}}, {{6, 100}}, "MODULE:2 A:0 B:0 C:100 D:0\n", ""},
        {{{4, 1, 1.0f}, {0, 1, 1.0f}, {1, 0, 1.0f}, {1, 5, 1.0f}},
         {},
         "MODULE:1 A:0 B:0 C:0 D:0\n",
         ""},
        {{{1, 1, 3.0f}, {1, 1, 2.0f}}, {{0, 20}}, "MODULE:1 A:20 B:0 C:0 D:0\n", ""},
        {{{1, 2, 6553.5f}}, {{1, 65535}}, "MODULE:1 A:0 B:65535 C:0 D:0\n", ""},
        {{{1, 2, 0.15f}}, {{1, 1}}, "MODULE:1 A:0 B:1 C:0 D:0\n", ""},
        {{{3, 1, 3.0f}, {3, 4, 0.25f}}, {{8, 15}, {11, 2}}, "MODULE:3 A:15 B:0 C:0 D:2\n", ""},
        // Run times that do not fit a slot are never wrapped or clamped: the pump gets 0.
        {{{1, 4, 7000.0f}, {1, 1, 1.0f}},
         {{0, 10}},
         "MODULE:1 A:10 B:0 C:0 D:0\n",
         "ERROR: run time of module 1 pump 4 does not fit: 70000 tenths of a second, 0 sent\n"},
        {{{1, 3, -2.0f}, {1, 4, NAN_READING}, {2, 1, inf}, {2, 2, 6553.6f}},
         {},
         "MODULE:1 A:0 B:0 C:0 D:0\n",
         "ERROR: run time of module 1 pump 3 does not fit: -20 tenths of a second, 0 sent\n"
         "ERROR: run time of module 1 pump 4 does not fit: nan tenths of a second, 0 sent\n"
         "ERROR: run time of module 2 pump 1 does not fit: inf tenths of a second, 0 sent\n"
         "ERROR: run time of module 2 pump 2 does not fit: 65536 tenths of a second, 0 sent\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const DosePacket packet = doser.buildDosePacket(c.dose);
        const std::string output = testing::internal::GetCapturedStdout();
        std::vector<std::pair<size_t, uint16_t>> nonZero;
        for (size_t s = 0; s < DOSE_SLOTS; ++s) {
            if (packet.slots[s] != 0)
                nonZero.emplace_back(s, packet.slots[s]);
        }
        EXPECT_EQ(nonZero, c.slots) << c.line;
        // rfind at position 0 is a prefix test: the error lines come first, then the header, then
        // the module 1 line.
        EXPECT_EQ(output.rfind(c.errors + "DOSE:\nMODULE:1 A:", 0), 0u) << output;
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
        // The header and three MODULE lines make 4, so any line beyond those and the errors fails
        // the case.
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'),
                  4 + std::count(c.errors.begin(), c.errors.end(), '\n'))
            << output;
    }
}

// slotValue() takes tenths of a second and keeps a value only when it lies in 0..65535, truncating
// toward zero: 15.9 -> 15 and 65535.5 -> 65535. 65536 and every negative value below -0.0 give
// nothing, even -0.5, which would truncate to 0; NaN and both infinities give nothing too.
TEST(Doser, SlotValueTakesOnlyRunTimesThatFit) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, std::optional<uint16_t>>> cases = {
        {0.0f, 0},
        {-0.0f, 0},
        {15.9f, 15},
        {65535.0f, 65535},
        {65535.5f, 65535},
        {65536.0f, std::nullopt},
        {70000.0f, std::nullopt},  // once 4464, its low 16 bits
        {-0.5f, std::nullopt},
        {NAN_READING, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
    };
    for (const auto& [tenths, slot] : cases)
        EXPECT_EQ(Doser::slotValue(tenths), slot) << tenths;
}

json doserJson() {
    return json::parse(R"({
        "ecup": {"enabled": true, "target": 1.5, "dose": [{"module_num": 1, "pump_num": 2, "dosage": 2.5}]},
        "phup": {"enabled": false, "target": 5.5, "dose": []},
        "phdown": {"enabled": true, "target": 6.5, "dose": [{"module_num": 3, "pump_num": 4, "dosage": 0.5},
                                                            {"module_num": 2, "pump_num": 1, "dosage": 1.0}]},
        "mix": true, "premix": 10.0, "postmix": 20.0, "interval": 30.0})");
}

// The value m * 10 + p + 0.5 spells the pump in its digits, for example 23.5 for module 2 pump 3,
// and every such x.5 is exact in float.
json calibrationJson() {
    json j;
    for (int m = 1; m <= 3; ++m) {
        for (int p = 1; p <= 4; ++p) {
            j["module" + std::to_string(m)]["pump" + std::to_string(p)] = m * 10 + p + 0.5;
        }
    }
    return j;
}

TEST(DoserJson, SettingsRoundTrip) {
    const DoserSettings settings = doserJson().get<DoserSettings>();
    EXPECT_TRUE(settings.ecup.enabled);
    ASSERT_EQ(settings.phdown.dose.size(), 2u);
    EXPECT_EQ(settings.phdown.dose[1].module_num, 2u);
    EXPECT_EQ(settings.interval, 30.0f);
    // module_num is written as unsigned and premix as float, so the written document equals the
    // parsed one.
    const json written = settings;
    EXPECT_EQ(written, doserJson());
    EXPECT_TRUE(written["ecup"]["dose"][0]["module_num"].is_number_unsigned());
    EXPECT_TRUE(written["premix"].is_number_float());
    // interval is a float widened to double on writing, so 0.1f is dumped with the float's error
    // rather than as 0.1.
    EXPECT_EQ(json(settingsWith(true, true, true, 0.1f))["interval"].dump(), "0.10000000149011612");
}

TEST(DoserJson, CalibrationRoundTrip) {
    const DoserCalibration calibration = calibrationJson().get<DoserCalibration>();
    EXPECT_EQ(calibration.at(1, 1), 11.5f);
    EXPECT_EQ(calibration.at(2, 3), 23.5f);
    // at(module, pump) and seconds[] share one order, so module 3 pump 4 is index 11.
    EXPECT_EQ(calibration.seconds[11], 34.5f);
    EXPECT_EQ(json(calibration), calibrationJson());
}

// Numbers are read loosely: a boolean premix becomes 1.0, an integer interval becomes 5.0, and a
// module_num of 2.7 truncates to 2. Unknown keys such as extra are skipped.
TEST(DoserJson, LenientNumbersAndIgnoredKeys) {
    json j = doserJson();
    j["premix"] = true;
    j["interval"] = 5;
    j["ecup"]["dose"][0]["module_num"] = 2.7;
    j["extra"] = "ignored";
    const DoserSettings settings = j.get<DoserSettings>();
    EXPECT_EQ(settings.premix, 1.0f);
    EXPECT_EQ(settings.interval, 5.0f);
    EXPECT_EQ(settings.ecup.dose[0].module_num, 2u);
}

TEST(DoserJson, BadInputFailsWithTheLibraryErrors) {
    struct Case {
        std::function<void(json&)> change;
        std::string message;
    };
    // Unlike the numbers, enabled and mix must be real booleans, so 1 and "yes" are refused. A
    // missing key throws out_of_range 403, and a rule that is not an object throws type_error 304
    // from at().
    const std::vector<Case> cases = {
        {[](json& j) { j.erase("postmix"); },
         "[json.exception.out_of_range.403] key 'postmix' not found"},
        {[](json& j) { j["ecup"]["enabled"] = 1; },
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {[](json& j) { j["mix"] = "yes"; },
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {[](json& j) { j["phup"]["dose"] = json::object(); },
         "[json.exception.type_error.302] type must be array, but is object"},
        {[](json& j) { j["phup"]["target"] = nullptr; },
         "[json.exception.type_error.302] type must be number, but is null"},
        {[](json& j) { j["ecup"]["dose"][0].erase("dosage"); },
         "[json.exception.out_of_range.403] key 'dosage' not found"},
        {[](json& j) { j["phdown"] = 3; },
         "[json.exception.type_error.304] cannot use at() with number"},
    };
    for (const auto& c : cases) {
        json j = doserJson();
        c.change(j);
        DoserSettings target = settingsWith(true, true, true, 42);
        try {
            from_json(j, target);
            ADD_FAILURE() << "accepted " << j.dump();
        } catch (const json::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Each refused document leaves the interval set before from_json() at 42.
        EXPECT_EQ(target.interval, 42.0f);
    }

    json calibration = calibrationJson();
    calibration["module3"].erase("pump4");
    try {
        calibration.get<DoserCalibration>();
        ADD_FAILURE() << "accepted a calibration without module3.pump4";
    } catch (const json::out_of_range& e) {
        EXPECT_STREQ(e.what(), "[json.exception.out_of_range.403] key 'pump4' not found");
    }
}

}  // namespace
}  // namespace vt
