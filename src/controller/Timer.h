#pragma once

// Switching timers: the service keeps them and tells the climate board every cycle which of
// the first eight exist and which are on now (TimerStates).

#include <cstdint>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link/BoardProtocol.h"

namespace vt {

// Seconds after local midnight (the process's time zone) of the system clock's current time.
uint32_t secondsOfDay();
// The same for a given moment.
uint32_t secondsOfDayAt(std::time_t moment);

// Where the timers read the time of day; tests pass a fixed value instead of the clock.
using TimeOfDayClock = std::function<uint32_t()>;

// One daily window in seconds after local midnight; on only strictly between the two.
struct TimePoint {
    uint32_t on = 0;
    uint32_t off = 0;
};

struct Timer {
    bool periodic = false;  // true: on for `duration` minutes of every `period`-minute cycle
    bool enabled = false;
    bool day = false;    // periodic timers only: may be on in the day phase
    bool night = false;  // periodic timers only: may be on in the night phase
    uint16_t period = 0;
    uint16_t duration = 0;
    std::vector<TimePoint> timepoints;  // windowed timers only
    std::string name = "Timer";

    // Whether the timer is on now.
    bool isActive(bool isDay) const;
    // Whether the timer is on at `timeOfDay` seconds after local midnight.
    bool isActiveAt(bool isDay, uint32_t timeOfDay) const;
};

// Whether each timer is on now, in list order. The day phase lies strictly between dayStart
// and dayEnd (seconds after local midnight); the clock is read for each of those two
// comparisons and once for each timer.
std::vector<bool> timersOn(const std::vector<Timer>& timers, uint32_t dayStart, uint32_t dayEnd,
                           const TimeOfDayClock& timeOfDay = secondsOfDay);

// The two bytes sent as CMD_TIMER_STATES: bit i of `configured` for every existing timer i
// below 8, bit i of `active` for every such timer that is on (timersOn).
TimerStates timerStates(const std::vector<Timer>& timers, uint32_t dayStart, uint32_t dayEnd,
                        const TimeOfDayClock& timeOfDay = secondsOfDay);

void to_json(nlohmann::json& j, const TimePoint& point);
void from_json(const nlohmann::json& j, TimePoint& point);
void to_json(nlohmann::json& j, const Timer& timer);
// Every key but "name" is required ("key '...' not found"); flags must be booleans, numbers
// take the unsigned conversion; a missing "name" gives "Timer".
void from_json(const nlohmann::json& j, Timer& timer);

}  // namespace vt
