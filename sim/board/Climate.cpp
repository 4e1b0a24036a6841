/*
 * Simulates the room the board reports on: a set of float readings indexed by Field, advanced by
 * step() under the service's climate-control record, or under built-in defaults when no record is
 * held. Each output is chosen by a hysteresis switch from the readings left by the previous step.
 * The readings then drift toward set points with seeded noise, pushed by those outputs. Pins
 * override what field() and status() report without touching the model. status() packs the
 * readings, the pairing checksum and the settings timestamp into a ControlStatus.
 */
#include "board/Climate.h"

#include <algorithm>
#include <cstring>

namespace vt::boardsim {
namespace {

// Index of each float field of ControlStatus, in record order.
enum Field : size_t {
    // The order matters: status() copies the values into ControlStatus by this index, and
    // fieldNames() names them by the same index.
    TEMPERATURE,
    HUMIDITY,
    CO2,
    PH,
    EC,
    NL_TEMP,
    LIGHT,
    LIGHT_PERCENT,
    HEATING,
    DEHUMIDIFY,
    HUMIDIFY,
    COOLER,
    CO2_VENT,
    FAN_OUT,
    FAN_RPM,
    IS_DAY,
    CHILLER,
    DOSING_EC,
    DOSING_PHUP,
    DOSING_PHDOWN,
};

// Offsets in the climate-control record of the fields the model follows.
constexpr size_t DAY_START = 0, DAY_END = 4;
constexpr size_t HEATER_DAY_ON = 8, HEATER_DAY_OFF = 12, HEATER_NIGHT_ON = 20,
                 HEATER_NIGHT_OFF = 24;
constexpr size_t DEHUMIDIFIER_DAY_ON = 32, DEHUMIDIFIER_DAY_OFF = 36, DEHUMIDIFIER_NIGHT_ON = 44,
                 DEHUMIDIFIER_NIGHT_OFF = 48;
constexpr size_t HUMIDIFIER_DAY_ON = 56, HUMIDIFIER_DAY_OFF = 60, HUMIDIFIER_NIGHT_ON = 64,
                 HUMIDIFIER_NIGHT_OFF = 68;
constexpr size_t COOLER_DAY_ON = 72, COOLER_DAY_OFF = 76, COOLER_NIGHT_ON = 80,
                 COOLER_NIGHT_OFF = 84;
constexpr size_t CO2_ON = 88, CO2_OFF = 92;
constexpr size_t LIGHTS_MAX = 128;
constexpr size_t FAN_DAYSPEED = 136, FAN_NIGHTSPEED = 140;
constexpr size_t CHILLER_ON = 192, CHILLER_OFF = 196;
constexpr size_t FLAGS = 200, TIMESTAMP = 208;

// An output whose bit is clear is held at 0 by step().
constexpr uint32_t HEATER_ENABLED = 0x0001, DEHUMIDIFIER_ENABLED = 0x0002,
                   HUMIDIFIER_ENABLED = 0x0004, CO2_ENABLED = 0x0008, LIGHTS_ENABLED = 0x0010,
                   FAN_ENABLED = 0x0020, COOLER_ENABLED = 0x0040, CHILLER_ENABLED = 0x0080;

// Two-point switch: on below (or above, when `rising` is false) the on point, off past the
// off point, unchanged in between.
double hysteresis(double current, double value, double on, double off, bool onBelow) {
    if (onBelow) {
        if (value < on)
            return 1.0;
        // For the heater by day with defaults on 22 and off 24: 21.5 switches it on, 24.5 switches
        // it off, and 23 keeps its current state.
        if (value > off)
            return 0.0;
    } else {
        if (value > on)
            return 1.0;
        if (value < off)
            return 0.0;
    }
    return current;
}

}  // namespace

Climate::Climate(uint64_t seed) : random(seed) {
    values[TEMPERATURE] = 23.0;
    values[HUMIDITY] = 55.0;
    values[CO2] = 600.0;
    values[PH] = 6.0;
    values[EC] = 1.4;
    values[NL_TEMP] = 19.5;
    values[FAN_OUT] = 30.0;
}

const std::array<const char*, Climate::FLOAT_FIELDS>& Climate::fieldNames() {
    static const std::array<const char*, FLOAT_FIELDS> names = {
        "temperature", "humidity", "co2",           "ph",          "ec",
        "nl_temp",     "light",    "light_percent", "heating",     "dehumidify",
        "humidify",    "cooler",   "co2_vent",      "fan_out",     "fan_rpm",
        "is_day",      "chiller",  "dosing_ec",     "dosing_phup", "dosing_phdown"};
    return names;
}

void Climate::takeSettings(const Bytes& record) {
    settings = record;
    // The record must reach past offset 208 to hold the timestamp. The whole record is kept so
    // step() can read each setting from it.
    std::memcpy(&timestamp, settings.data() + TIMESTAMP, sizeof timestamp);
}

void Climate::takePairing(const Pairing& pairing) {
    paired = pairing;
    // A new pairing drops any checksum override, so the checksum is again computed from the paired
    // values.
    checksumOverride.reset();
}

void Climate::forgetSettings() {
    settings.clear();
    timestamp = 0;
}

void Climate::forgetPairing() {
    paired = Pairing{};
    checksumOverride.reset();
}

uint32_t Climate::pairingChecksum() const {
    if (checksumOverride)
        return *checksumOverride;
    // Equal values cancel under XOR: if fan and light match, the checksum is the same as if both
    // were zero.
    return paired.fan ^ paired.light ^ paired.hydrosensor ^ paired.pump1 ^ paired.pump2 ^
           paired.pump3;
}

float Climate::settingFloat(size_t offset, float fallback) const {
    // Without a record, each setting is the caller's fallback, which is how step() runs on
    // built-in defaults.
    if (!hasSettings())
        return fallback;
    float value;
    std::memcpy(&value, settings.data() + offset, sizeof value);
    return value;
}

uint32_t Climate::settingU32(size_t offset, uint32_t fallback) const {
    if (!hasSettings())
        return fallback;
    uint32_t value;
    std::memcpy(&value, settings.data() + offset, sizeof value);
    return value;
}

bool Climate::enabled(uint32_t mask) const {
    // Until the service sends a record, the board runs its built-in defaults: everything on
    // but the cooler and the chiller.
    return (settingU32(FLAGS, 0x003F) & mask) != 0;
}

double Climate::noise(double scale) {
    return std::uniform_real_distribution<double>(-scale, scale)(random);
}

void Climate::step(double seconds, uint32_t secondsOfDay) {
    // Limits a long gap between calls to one minute of change; a negative interval counts as zero.
    seconds = std::clamp(seconds, 0.0, 60.0);
    uint32_t dayStart = settingU32(DAY_START, 6 * 3600);
    uint32_t dayEnd = settingU32(DAY_END, 22 * 3600);
    // The comparisons are strict, so exactly at dayStart or dayEnd it is night. The defaults are 6
    // h and 22 h in seconds.
    bool day = dayStart < secondsOfDay && secondsOfDay < dayEnd;
    values[IS_DAY] = day ? 1.0 : 0.0;

    double& t = values[TEMPERATURE];
    double& rh = values[HUMIDITY];
    double& co2 = values[CO2];

    values[HEATING] =
        enabled(HEATER_ENABLED)
            ? hysteresis(values[HEATING], t,
                         settingFloat(day ? HEATER_DAY_ON : HEATER_NIGHT_ON, day ? 22.0f : 18.0f),
                         settingFloat(day ? HEATER_DAY_OFF : HEATER_NIGHT_OFF, day ? 24.0f : 20.0f),
                         true)
            : 0.0;
    values[COOLER] =
        enabled(COOLER_ENABLED)
            ? hysteresis(values[COOLER], t,
                         settingFloat(day ? COOLER_DAY_ON : COOLER_NIGHT_ON, 30.0f),
                         settingFloat(day ? COOLER_DAY_OFF : COOLER_NIGHT_OFF, 27.0f), false)
            : 0.0;
    values[DEHUMIDIFY] =
        enabled(DEHUMIDIFIER_ENABLED)
            ? hysteresis(values[DEHUMIDIFY], rh,
                         settingFloat(day ? DEHUMIDIFIER_DAY_ON : DEHUMIDIFIER_NIGHT_ON, 70.0f),
                         settingFloat(day ? DEHUMIDIFIER_DAY_OFF : DEHUMIDIFIER_NIGHT_OFF, 60.0f),
                         false)
            : 0.0;
    values[HUMIDIFY] =
        enabled(HUMIDIFIER_ENABLED)
            ? hysteresis(values[HUMIDIFY], rh,
                         settingFloat(day ? HUMIDIFIER_DAY_ON : HUMIDIFIER_NIGHT_ON, 45.0f),
                         settingFloat(day ? HUMIDIFIER_DAY_OFF : HUMIDIFIER_NIGHT_OFF, 50.0f), true)
            : 0.0;
    // The CO2 vent runs only by day; at night it is forced off whatever its last state.
    values[CO2_VENT] = enabled(CO2_ENABLED) && day
                           ? hysteresis(values[CO2_VENT], co2, settingFloat(CO2_ON, 500.0f),
                                        settingFloat(CO2_OFF, 900.0f), true)
                           : 0.0;
    values[CHILLER] = enabled(CHILLER_ENABLED) ? hysteresis(values[CHILLER], values[NL_TEMP],
                                                            settingFloat(CHILLER_ON, 22.0f),
                                                            settingFloat(CHILLER_OFF, 20.0f), false)
                                               : 0.0;

    // Lights ramp towards their maximum by day and to dark at night.
    double lightTarget = enabled(LIGHTS_ENABLED) && day ? settingFloat(LIGHTS_MAX, 100.0f) : 0.0;
    double& percent = values[LIGHT_PERCENT];
    // The light changes by at most 5 percent per second: with seconds = 2 and a target of 100, it
    // goes from 0 to 10.
    percent += std::clamp(lightTarget - percent, -5.0 * seconds, 5.0 * seconds);
    percent = std::clamp(percent, 0.0, 100.0);
    values[LIGHT] = percent * 350.0 + (percent > 0 ? noise(50.0) : 0.0);

    double fanTarget = enabled(FAN_ENABLED)
                           ? settingFloat(day ? FAN_DAYSPEED : FAN_NIGHTSPEED, day ? 40.0f : 20.0f)
                           : 0.0;
    values[FAN_OUT] += std::clamp(fanTarget - values[FAN_OUT], -10.0 * seconds, 10.0 * seconds);
    // A stopped fan sends no tacho pulses: its speed is 0, not the noise of a running one.
    values[FAN_RPM] =
        values[FAN_OUT] > 0 ? std::max(0.0, values[FAN_OUT] * 18.0 + noise(15.0)) : 0.0;

    // Slow drift towards the room's conditions, pushed by the outputs.
    double ambient = day ? 23.0 : 19.0;
    // Each reading relaxes toward its set point in proportion to the gap. With t = 20, a day
    // ambient of 23 and every output off, one second adds 0.03 plus noise.
    t += seconds * (0.01 * (ambient - t) + 0.02 * values[HEATING] - 0.03 * values[COOLER] +
                    0.0002 * percent - 0.0001 * values[FAN_OUT]) +
         noise(0.02 * seconds);
    rh += seconds * (0.01 * (55.0 - rh) - 0.05 * values[DEHUMIDIFY] + 0.05 * values[HUMIDIFY]) +
          noise(0.05 * seconds);
    co2 += seconds * (0.01 * (450.0 - co2) + 5.0 * values[CO2_VENT] - 0.02 * percent) +
           noise(0.5 * seconds);
    // The nutrient temperature follows air temperature minus 2, and the chiller pulls it lower.
    values[NL_TEMP] += seconds * (0.005 * (t - 2.0 - values[NL_TEMP]) - 0.02 * values[CHILLER]);
    values[PH] += noise(0.002 * seconds) + seconds * 0.001 * (6.0 - values[PH]);
    values[EC] += noise(0.002 * seconds) + seconds * 0.001 * (1.4 - values[EC]);

    // Only these three are clamped; NL_TEMP, pH and EC have no bounds here.
    t = std::clamp(t, 5.0, 45.0);
    rh = std::clamp(rh, 10.0, 99.0);
    co2 = std::clamp(co2, 300.0, 3000.0);
}

double Climate::field(size_t index) const {
    // A pin changes only what is reported. step() keeps advancing values, so the switches never
    // see a pinned value, and unpin returns the live reading.
    return pins[index] ? *pins[index] : values[index];
}

ControlStatus Climate::status() const {
    float floats[FLOAT_FIELDS];
    for (size_t i = 0; i < FLOAT_FIELDS; ++i)
        floats[i] = static_cast<float>(field(i));
    ControlStatus status{};
    // Relies on ControlStatus starting with these floats in Field order; the later fields are set
    // by name.
    std::memcpy(&status, floats, sizeof floats);
    status.pairing_checksum = pairingChecksum();
    // The reserved bytes carry whatever the board's memory held there.
    std::memcpy(status.reserved, "sim!", sizeof status.reserved);
    status.settings_timestamp = timestamp;
    return status;
}

bool Climate::pin(const std::string& name, double value) {
    const auto& names = fieldNames();
    // The lookup is linear; pinning a pinned field replaces its value, and an unknown name returns
    // false with nothing changed.
    for (size_t i = 0; i < FLOAT_FIELDS; ++i) {
        if (name == names[i]) {
            pins[i] = value;
            return true;
        }
    }
    return false;
}

bool Climate::unpin(const std::string& name) {
    const auto& names = fieldNames();
    for (size_t i = 0; i < FLOAT_FIELDS; ++i) {
        if (name == names[i]) {
            pins[i].reset();
            return true;
        }
    }
    return false;
}

}  // namespace vt::boardsim
