#pragma once

// The climate-control record that the service sends to the climate board (CMD_SETTINGS), and
// its persistent form, the settings section "controller".
//
// The board runs its control loops from this record alone; apart from the day window, the
// flags, the radio code and the timestamp the service carries the values without reading them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#pragma pack(push, 1)

struct ControlSettings {
    uint32_t daynight_day;
    uint32_t daynight_night;
    float heater_day_on;
    float heater_day_off;
    uint32_t heater_day_powerlevel;
    float heater_night_on;
    float heater_night_off;
    uint32_t heater_night_powerlevel;
    float dehumidifier_day_on;
    float dehumidifier_day_off;
    float dehumidifier_day_limit;
    float dehumidifier_night_on;
    float dehumidifier_night_off;
    float dehumidifier_night_limit;
    float humidifier_day_on;
    float humidifier_day_off;
    float humidifier_night_on;
    float humidifier_night_off;
    float cooler_day_on;
    float cooler_day_off;
    float cooler_night_on;
    float cooler_night_off;
    float co2_on;
    float co2_off;
    uint32_t co2_interval;
    uint32_t co2_duration;
    float co2_fanspeed;
    float lights_sunrise;
    float lights_sunset;
    float lights_softlimit;
    float lights_hardlimit;
    float lights_controlspeed;
    float lights_max;
    uint32_t fan_mode;
    float fan_dayspeed;
    float fan_nightspeed;
    float fan_min_speed;
    float fan_day_temperature_min;
    float fan_day_temperature_max;
    float fan_day_humidity_min;
    float fan_day_humidity_max;
    float fan_day_max_speed;
    float fan_night_temperature_min;
    float fan_night_temperature_max;
    float fan_night_humidity_min;
    float fan_night_humidity_max;
    float fan_night_max_speed;
    float fan_controlspeed;
    float chiller_on;
    float chiller_off;
    uint32_t flags;
    uint32_t ook_code;
    uint64_t timestamp;
};

#pragma pack(pop)

static_assert(sizeof(ControlSettings) == 216);
static_assert(offsetof(ControlSettings, daynight_night) == 4);
static_assert(offsetof(ControlSettings, heater_day_on) == 8);
static_assert(offsetof(ControlSettings, heater_day_powerlevel) == 16);
static_assert(offsetof(ControlSettings, heater_night_powerlevel) == 28);
static_assert(offsetof(ControlSettings, dehumidifier_day_on) == 32);
static_assert(offsetof(ControlSettings, dehumidifier_night_limit) == 52);
static_assert(offsetof(ControlSettings, humidifier_day_on) == 56);
static_assert(offsetof(ControlSettings, cooler_day_on) == 72);
static_assert(offsetof(ControlSettings, co2_on) == 88);
static_assert(offsetof(ControlSettings, co2_interval) == 96);
static_assert(offsetof(ControlSettings, co2_duration) == 100);
static_assert(offsetof(ControlSettings, co2_fanspeed) == 104);
static_assert(offsetof(ControlSettings, lights_sunrise) == 108);
static_assert(offsetof(ControlSettings, lights_max) == 128);
static_assert(offsetof(ControlSettings, fan_mode) == 132);
static_assert(offsetof(ControlSettings, fan_day_temperature_min) == 148);
static_assert(offsetof(ControlSettings, fan_night_temperature_min) == 168);
static_assert(offsetof(ControlSettings, fan_controlspeed) == 188);
static_assert(offsetof(ControlSettings, chiller_on) == 192);
static_assert(offsetof(ControlSettings, chiller_off) == 196);
static_assert(offsetof(ControlSettings, flags) == 200);
static_assert(offsetof(ControlSettings, ook_code) == 204);
static_assert(offsetof(ControlSettings, timestamp) == 208);

namespace vt {

// One numeric field of the record: its key path under "controller" (dots separate nested
// objects), its kind and its byte offset.
struct ControlSettingsField {
    enum Kind { U32, F32 };
    const char* key;
    Kind kind;
    std::size_t offset;
};

// One enable switch: its key path under "controller" and its bit in `flags`.
struct ControlSettingsFlag {
    const char* key;
    uint32_t mask;
};

// The numeric fields, daynight_day to chiller_off, in record order.
extern const std::array<ControlSettingsField, 50> CONTROL_SETTINGS_FIELDS;
// The twelve flags in the order they are read: heater, dehumidifier, humidifier, cooler,
// co2 enabled/ventilated/dayonly, lights, fan, chiller, disable_leds, zkt_ook.
extern const std::array<ControlSettingsFlag, 12> CONTROL_SETTINGS_FLAGS;

// The node at a dotted key path, reached through mutable member access: missing objects and
// the key itself are inserted (the key as null, which then fails any typed conversion).
nlohmann::json& jsonAtPath(nlohmann::json& root, const char* dottedKey);

// A field's value as JSON: a u32 as an unsigned integer, an f32 widened to a double.
nlohmann::json fieldValue(const ControlSettings& record, const ControlSettingsField& field);
// Sets a field from JSON with the unsigned or float conversion (see JsonNumbers.h); throws
// the JSON library's type error for a value that is not a number or boolean.
void setField(ControlSettings& record, const ControlSettingsField& field,
              const nlohmann::json& value);

// The timestamp's text form: decimal digits, no sign, no leading zeros, "0" for 0.
std::string timestampText(uint64_t timestamp);
// The value of the decimal digits that open the text after any blanks; 0 when there are none,
// the largest u64 when they do not fit in 64 bits.
uint64_t timestampFromText(const std::string& text);

// Builds the record from the section "controller": the numeric fields in record order,
// ook_code, the timestamp (a JSON string), then the flags (JSON booleans only). Throws the
// JSON library's type error for a missing key or a value of the wrong kind.
ControlSettings controlSettingsFromSection(nlohmann::json section);

// Writes every field of the record into the section at its key, creating missing keys and
// objects: u32 fields as unsigned integers, f32 fields widened, the flags as booleans and the
// timestamp as its decimal text. ook_code is not written: the section is its source.
void writeControlSettings(const ControlSettings& record, nlohmann::json& section);

}  // namespace vt
