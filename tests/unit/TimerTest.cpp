/*
 * GoogleTest cases for the Timer rules and the helpers around them. They pin down when a window
 * timer or a periodic timer is active, and how timerStates packs the first eight timers into
 * configured and active bit masks. They also cover how timersOn lists a state for every timer, how
 * secondsOfDayAt counts from local midnight under a given TZ, and how Timer converts to and from
 * nlohmann::json. Small builders make timers and fixed clocks, and ScopedTimeZone changes TZ only
 * for one block.
 */
#include "controller/Timer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace vt {
namespace {

using nlohmann::json;

// Builds a window timer from on/off pairs in seconds of the day; only the enabled flag and the
// time points are set.
Timer windowed(std::vector<TimePoint> points, bool enabled = true) {
    Timer timer;
    timer.enabled = enabled;
    timer.timepoints = std::move(points);
    return timer;
}

Timer periodicTimer(uint16_t period, uint16_t duration, bool day, bool night) {
    Timer timer;
    timer.periodic = true;
    timer.enabled = true;
    timer.period = period;
    timer.duration = duration;
    timer.day = day;
    timer.night = night;
    return timer;
}

// A clock frozen at the given second of the day, so each case decides the time instead of the real
// clock.
TimeOfDayClock at(uint32_t seconds) {
    return [seconds] { return seconds; };
}

TEST(Timer, WindowsAreStrictAtBothEnds) {
    const Timer timer = windowed({{3600, 7200}});
    const std::vector<std::pair<uint32_t, bool>> cases = {
        {0, false},   {3600, false}, {3601, true},  {5000, true},
        {7199, true}, {7200, false}, {86399, false}};
    for (const auto& [t, expected] : cases) {
        // The first argument is the day flag and the second the second of the day; 3600 and 7200
        // both give false, so neither edge counts.
        EXPECT_EQ(timer.isActiveAt(true, t), expected) << t;
        // The day and night flags play no part for windows.
        EXPECT_EQ(timer.isActiveAt(false, t), expected) << t;
    }
}

TEST(Timer, WindowEdgeCases) {
    EXPECT_TRUE(windowed({{100, 200}, {3600, 7200}}).isActiveAt(false, 5000));
    EXPECT_FALSE(windowed({}).isActiveAt(true, 5000));
    // on not below off never matches: no window across midnight.
    EXPECT_FALSE(windowed({{80000, 3600}}).isActiveAt(true, 85000));
    // Both sides of midnight are checked: 85000 is after on and 100 is before off, yet neither
    // matches.
    EXPECT_FALSE(windowed({{80000, 3600}}).isActiveAt(true, 100));
    EXPECT_FALSE(windowed({{3600, 7200}}, false).isActiveAt(true, 5000));
}

TEST(Timer, PeriodicRule) {
    struct Case {
        Timer timer;
        bool isDay;
        uint32_t t;
        bool expected;
    };
    // Period and duration count in minutes: 60 and 15 are active for the first 15 minutes of every
    // hour, so 14:59 is in and 15:00 is out.
    const Timer quarter = periodicTimer(60, 15, true, false);
    const Timer nightOnly = periodicTimer(60, 15, false, true);
    Timer disabled = quarter;
    disabled.enabled = false;
    // Traced examples: 13:05 is 5 minutes into its hour and so active. A duration of 90 in a
    // 60-minute period still gives active at minute 30 when the day/night flag allows it. A period
    // of 0 is never active. A period of 1440 with duration 1 covers only the first minute of the
    // day.
    const std::vector<Case> cases = {
        {quarter, true, 0, true},
        {quarter, true, 14 * 60 + 59, true},
        {quarter, true, 15 * 60, false},
        {quarter, true, 59 * 60 + 59, false},
        {quarter, true, 13 * 3600 + 5 * 60, true},
        {quarter, false, 60, false},
        {nightOnly, false, 60, true},
        {nightOnly, true, 60, false},
        {periodicTimer(60, 60, true, false), true, 59 * 60 + 59, true},
        {periodicTimer(60, 90, true, true), false, 30 * 60, true},
        {periodicTimer(60, 90, true, false), false, 30 * 60, false},
        {periodicTimer(0, 15, true, true), true, 0, false},
        {periodicTimer(0, 0, true, true), true, 100, false},
        {periodicTimer(1440, 1, true, true), true, 59, true},
        {periodicTimer(1440, 1, true, true), true, 60, false},
        {disabled, true, 0, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].timer.isActiveAt(cases[i].isDay, cases[i].t), cases[i].expected)
            << "case " << i;
    }
}

TEST(TimerStates, MasksFollowTheListAndTheDayWindow) {
    // The day runs from 08:00 to 20:00, given in seconds.
    const uint32_t dayStart = 8 * 3600, dayEnd = 20 * 3600;
    const Timer on = windowed({{0, 86399}});
    const Timer off = windowed({{0, 86399}}, false);
    // Periodic timers whose duration fills the whole period are on at every second, so only the
    // day/night flag decides them here.
    const Timer dayOnly = periodicTimer(60, 60, true, false);
    const Timer nightOnly = periodicTimer(60, 60, false, true);

    struct Case {
        std::vector<Timer> timers;
        uint32_t dayStart, dayEnd, t;
        uint8_t configured, active;
    };
    // Eight timers fill both masks; ten timers whose only enabled ones are the ninth and tenth
    // show that bits past the eighth are dropped, giving active 0x00.
    std::vector<Timer> eightOn(8, on);
    std::vector<Timer> tenLastOn(8, off);
    tenLastOn.push_back(on);
    tenLastOn.push_back(on);
    std::vector<Timer> tenOn(10, on);
    // Bit i stands for timer i. With {on, off, on} the configured mask is 0x07 and the active mask
    // is 0x05. At 3600 (01:00) it is night, so only the night timer in bit 1 is active, giving
    // 0x02.
    const std::vector<Case> cases = {
        {{}, dayStart, dayEnd, 43200, 0x00, 0x00},
        {{on, off, on}, dayStart, dayEnd, 43200, 0x07, 0x05},
        {{dayOnly, nightOnly, dayOnly}, dayStart, dayEnd, 43200, 0x07, 0x05},
        {{dayOnly, nightOnly, dayOnly}, dayStart, dayEnd, 3600, 0x07, 0x02},
        // The day phase is strict at both ends.
        {{dayOnly, nightOnly}, dayStart, dayEnd, dayStart, 0x03, 0x02},
        {{dayOnly, nightOnly}, dayStart, dayEnd, dayStart + 1, 0x03, 0x01},
        {{dayOnly, nightOnly}, dayStart, dayEnd, dayEnd, 0x03, 0x02},
        // 20:00 to 08:00: night at every time of day.
        {{dayOnly, nightOnly}, dayEnd, dayStart, 43200, 0x03, 0x02},
        {{dayOnly, nightOnly}, dayEnd, dayStart, 1000, 0x03, 0x02},
        {eightOn, dayStart, dayEnd, 43200, 0xFF, 0xFF},
        {tenLastOn, dayStart, dayEnd, 43200, 0xFF, 0x00},
        {tenOn, dayStart, dayEnd, 43200, 0xFF, 0xFF},
        {std::vector<Timer>(7, off), dayStart, dayEnd, 43200, 0x7F, 0x00},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The day bounds and the clock go in separately, so one clock reading decides both the
        // phase and each timer.
        const TimerStates states = timerStates(c.timers, c.dayStart, c.dayEnd, at(c.t));
        EXPECT_EQ(states.configured, c.configured) << "case " << i;
        EXPECT_EQ(states.active, c.active) << "case " << i;
    }
}

// Every timer has its state, also those past the eighth that the masks cannot hold.
TEST(TimerStates, EveryTimerIsOnOrOffInListOrder) {
    const Timer on = windowed({{0, 86399}});
    const Timer off = windowed({{0, 86399}}, false);
    const Timer dayOnly = periodicTimer(60, 60, true, false);
    // Eight disabled timers put the enabled window timer and the day-only timer at indices 8 and
    // 9, out of reach of the masks.
    std::vector<Timer> ten(8, off);
    ten.push_back(on);
    ten.push_back(dayOnly);
    const std::vector<bool> expected = {false, false, false, false, false,
                                        false, false, false, true,  true};
    EXPECT_EQ(timersOn(ten, 8 * 3600, 20 * 3600, at(43200)), expected);
    // At 01:00 it is night, so the day-only timer in the last slot is off.
    EXPECT_EQ(timersOn(ten, 8 * 3600, 20 * 3600, at(3600)).back(), false);
    EXPECT_TRUE(timersOn({}, 0, 86400, at(43200)).empty());
}

TEST(TimerStates, ReadsTheClockForEachComparisonAndTimer) {
    uint32_t calls = 0;
    // Counts calls and always reports noon.
    const TimeOfDayClock counting = [&calls] {
        ++calls;
        return 43200u;
    };
    // Three timers give two reads for the day bounds and one per timer, hence 5.
    timerStates(std::vector<Timer>(3, windowed({})), 0, 86400, counting);
    EXPECT_EQ(calls, 2u + 3u);
}

// Sets TZ for one scope and puts the old value back, or unsets it, when the scope ends; tzset
// makes the C time functions read the change.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // getenv's pointer can be changed by setenv, so the old value is copied into a string
        // first.
        if (const char* old = std::getenv("TZ"))
            previous = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous) {
            setenv("TZ", previous->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> previous;
};

TEST(SecondsOfDay, CountsFromLocalMidnight) {
    // 20000 whole days after the epoch plus 3661 seconds, so UTC midnight falls exactly 3661
    // seconds earlier.
    const std::time_t moment = 20000 * 86400 + 3661;  // 01:01:01 UTC
    {
        ScopedTimeZone zone("UTC0");
        EXPECT_EQ(secondsOfDayAt(moment), 3661u);
    }
    {
        ScopedTimeZone zone("XST-2");  // two hours east of UTC
        EXPECT_EQ(secondsOfDayAt(moment), 3661u + 7200u);
    }
    {
        ScopedTimeZone zone("YST5");  // five hours west of UTC: the previous day
        // 3661 - 18000 is negative, so the local clock is still on the day before: 86400 + 3661 -
        // 18000 = 72061.
        EXPECT_EQ(secondsOfDayAt(moment), 86400u + 3661u - 5 * 3600u);
    }
    // The real clock is only bounded; the bound also lets 86400 through.
    EXPECT_LT(secondsOfDay(), 86400u + 1);
}

// One timer with all eight keys, reused as input and as the expected output.
json timerJson() {
    return json::parse(R"({"periodic": false, "enabled": true, "day": true, "night": false,
        "period": 60, "duration": 15, "timepoints": [{"on": 3600, "off": 7200}], "name": "Lamp"})");
}

TEST(TimerJson, RoundTripWritesAllEightKeys) {
    const Timer timer = timerJson().get<Timer>();
    EXPECT_EQ(timer.name, "Lamp");
    ASSERT_EQ(timer.timepoints.size(), 1u);
    EXPECT_EQ(timer.timepoints[0].off, 7200u);
    const json written = timer;
    EXPECT_EQ(written, timerJson());
    // Written numbers must be unsigned JSON numbers so that they compare equal to the parsed
    // input.
    EXPECT_TRUE(written["period"].is_number_unsigned());
    EXPECT_TRUE(written["timepoints"][0]["on"].is_number_unsigned());
}

TEST(TimerJson, MissingNameIsTimer) {
    json j = timerJson();
    j.erase("name");
    // Turning the Timer back into JSON shows the default name.
    const json written = j.get<Timer>();
    EXPECT_EQ(written["name"], "Timer");
}

TEST(TimerJson, NumbersTakeTheUnsignedConversion) {
    struct Case {
        json value;
        uint16_t as16;  // period and duration
        uint32_t as32;  // time points
    };
    const std::vector<Case> cases = {
        {65537, 1, 65537}, {12.9, 12, 12}, {-3.5, 0, 0}, {true, 1, 1}, {-1, 65535, 4294967295u}};
    for (const auto& c : cases) {
        json j = timerJson();
        j["period"] = c.value;
        j["duration"] = c.value;
        j["timepoints"][0]["on"] = c.value;
        const Timer timer = j.get<Timer>();
        EXPECT_EQ(timer.period, c.as16) << c.value;
        EXPECT_EQ(timer.duration, c.as16) << c.value;
        EXPECT_EQ(timer.timepoints[0].on, c.as32) << c.value;
    }
}

TEST(TimerJson, BadInputFailsWithTheLibraryErrors) {
    struct Case {
        std::function<void(json&)> change;
        std::string message;
    };
    // Each case breaks the document in one place and expects the library's own message unchanged.
    const std::vector<Case> cases = {
        {[](json& j) { j.erase("period"); },
         "[json.exception.out_of_range.403] key 'period' not found"},
        {[](json& j) { j.erase("periodic"); },
         "[json.exception.out_of_range.403] key 'periodic' not found"},
        {[](json& j) { j = json::array(); },
         "[json.exception.type_error.304] cannot use at() with array"},
        {[](json& j) { j["enabled"] = 1; },
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {[](json& j) { j["duration"] = "15"; },
         "[json.exception.type_error.302] type must be number, but is string"},
        {[](json& j) { j["timepoints"] = json::object(); },
         "[json.exception.type_error.302] type must be array, but is object"},
        {[](json& j) { j["timepoints"][0].erase("off"); },
         "[json.exception.out_of_range.403] key 'off' not found"},
        {[](json& j) { j["timepoints"][0] = 5; },
         "[json.exception.type_error.304] cannot use at() with number"},
        {[](json& j) { j["name"] = 5; },
         "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const auto& c : cases) {
        json j = timerJson();
        c.change(j);
        // The target starts with values unlike the document, for example periodic true against
        // false, so any field written before the throw would show up.
        Timer target = periodicTimer(1, 1, true, true);
        try {
            from_json(j, target);
            ADD_FAILURE() << "accepted " << j.dump();
        } catch (const json::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Nothing is half-applied.
        EXPECT_TRUE(target.periodic);
        EXPECT_EQ(target.period, 1);
    }
}

TEST(TimerJson, ListsAreArrays) {
    const json list = json::array({timerJson(), timerJson()});
    const auto timers = list.get<std::vector<Timer>>();
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(json(timers), list);
    try {
        // A single object must not be taken as a one-element list.
        timerJson().get<std::vector<Timer>>();
        FAIL() << "an object was taken for a list";
    } catch (const json::type_error& e) {
        EXPECT_STREQ(e.what(), "[json.exception.type_error.302] type must be array, but is object");
    }
}

}  // namespace
}  // namespace vt
