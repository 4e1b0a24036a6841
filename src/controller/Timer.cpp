/*
 * Decides which switching timers are on at a given second of the local day and packs the first
 * eight into the two bytes the board receives. isActiveAt holds the rule for one timer, and
 * timersOn applies it to a list after one day-phase decision. timerStates turns that list into
 * bitmasks, and the JSON functions read and write the stored timer list.
 */
#include "controller/Timer.h"

#include "controller/JsonNumbers.h"

namespace vt {

uint32_t secondsOfDayAt(std::time_t moment) {
    std::tm local{};
    localtime_r(&moment, &local);
    // For example, 13:05:30 local time gives 47130.
    return static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

uint32_t secondsOfDay() {
    return secondsOfDayAt(std::time(nullptr));
}

bool Timer::isActive(bool isDay) const {
    return isActiveAt(isDay, secondsOfDay());
}

bool Timer::isActiveAt(bool isDay, uint32_t timeOfDay) const {
    if (!enabled)
        return false;
    if (periodic) {
        // A cycle of zero minutes has no on-time: such a timer is never on.
        if (period == 0)
            return false;
        // Cycles count from local midnight. Period 30 with duration 10 gives an 1800-second cycle,
        // so at 3700 s the remainder 100 is below 600 and the day or night flag decides.
        const uint32_t cycle = static_cast<uint32_t>(period) * 60;
        if (timeOfDay % cycle < static_cast<uint32_t>(duration) * 60)
            return isDay ? day : night;
        return false;
    }
    // Windowed timers ignore the day and night flags. The bounds are strict, so a window from 3600
    // to 7200 is off at both 3600 and 7200, and a window whose on is not below its off is never
    // on.
    for (const auto& point : timepoints) {
        if (point.on < timeOfDay && timeOfDay < point.off)
            return true;
    }
    return false;
}

std::vector<bool> timersOn(const std::vector<Timer>& timers, uint32_t dayStart, uint32_t dayEnd,
                           const TimeOfDayClock& timeOfDay) {
    const bool isDay = dayStart < timeOfDay() && timeOfDay() < dayEnd;
    std::vector<bool> on;
    on.reserve(timers.size());
    for (const Timer& timer : timers)
        on.push_back(timer.isActiveAt(isDay, timeOfDay()));
    return on;
}

TimerStates timerStates(const std::vector<Timer>& timers, uint32_t dayStart, uint32_t dayEnd,
                        const TimeOfDayClock& timeOfDay) {
    TimerStates states{};
    // Three timers give 0b00000111; from eight on every bit is set, and the branch keeps the shift
    // in range for any longer list.
    states.configured = timers.size() >= 8 ? 0xFF : static_cast<uint8_t>((1u << timers.size()) - 1);
    const std::vector<bool> on = timersOn(timers, dayStart, dayEnd, timeOfDay);
    // Timers from the ninth on are still evaluated but have no bit.
    for (size_t i = 0; i < on.size() && i < 8; ++i) {
        if (on[i])
            states.active |= static_cast<uint8_t>(1u << i);
    }
    return states;
}

void to_json(nlohmann::json& j, const TimePoint& point) {
    j = nlohmann::json{{"on", point.on}, {"off", point.off}};
}

void from_json(const nlohmann::json& j, TimePoint& point) {
    // Reads into a fresh value and assigns only at the end, so a missing key or a wrong type
    // leaves `point` unchanged.
    TimePoint read;
    read.on = jsonToU32(j.at("on"));
    read.off = jsonToU32(j.at("off"));
    point = read;
}

void to_json(nlohmann::json& j, const Timer& timer) {
    j = nlohmann::json{
        {"periodic", timer.periodic},     {"enabled", timer.enabled}, {"day", timer.day},
        {"night", timer.night},           {"period", timer.period},   {"duration", timer.duration},
        {"timepoints", timer.timepoints}, {"name", timer.name}};
}

void from_json(const nlohmann::json& j, Timer& timer) {
    // As for TimePoint, `timer` changes only once every key has been read.
    Timer read;
    read.periodic = j.at("periodic").get<bool>();
    read.enabled = j.at("enabled").get<bool>();
    read.day = j.at("day").get<bool>();
    read.night = j.at("night").get<bool>();
    read.period = jsonToU16(j.at("period"));
    read.duration = jsonToU16(j.at("duration"));
    read.timepoints = j.at("timepoints").get<std::vector<TimePoint>>();
    if (j.contains("name"))
        read.name = j.at("name").get<std::string>();
    timer = std::move(read);
}

}  // namespace vt
