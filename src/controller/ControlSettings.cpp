/*
 * Converts between the packed climate-control record and its JSON section. Two tables pair each
 * dotted key with a byte offset (numeric fields) or a bit mask (flags). fieldValue and setField
 * use an offset to copy one value in or out. controlSettingsFromSection walks both tables to build
 * a record, and writeControlSettings walks them back into a copy of the section. jsonAtPath
 * resolves every key path for both directions.
 */
#include "controller/ControlSettings.h"

#include <cctype>
#include <cstring>

#include "controller/JsonNumbers.h"

namespace vt {

// offsetof on the packed struct gives the byte offset that fieldValue and setField add to the
// record's address. Each macro expands to one table entry, so an entry cannot get a key without an
// offset.
#define VT_U32(field, key)                                               \
    ControlSettingsField {                                               \
        key, ControlSettingsField::U32, offsetof(ControlSettings, field) \
    }
#define VT_F32(field, key)                                               \
    ControlSettingsField {                                               \
        key, ControlSettingsField::F32, offsetof(ControlSettings, field) \
    }

// The 50 entries follow the record from daynight_day to chiller_off. flags, ook_code and timestamp
// are handled by hand in the two conversion functions.
const std::array<ControlSettingsField, 50> CONTROL_SETTINGS_FIELDS = {
    VT_U32(daynight_day, "daynight.day"),
    VT_U32(daynight_night, "daynight.night"),
    VT_F32(heater_day_on, "heater.day.on"),
    VT_F32(heater_day_off, "heater.day.off"),
    VT_U32(heater_day_powerlevel, "heater.day.powerlevel"),
    VT_F32(heater_night_on, "heater.night.on"),
    VT_F32(heater_night_off, "heater.night.off"),
    VT_U32(heater_night_powerlevel, "heater.night.powerlevel"),
    VT_F32(dehumidifier_day_on, "dehumidifier.day.on"),
    VT_F32(dehumidifier_day_off, "dehumidifier.day.off"),
    VT_F32(dehumidifier_day_limit, "dehumidifier.day.limit"),
    VT_F32(dehumidifier_night_on, "dehumidifier.night.on"),
    VT_F32(dehumidifier_night_off, "dehumidifier.night.off"),
    VT_F32(dehumidifier_night_limit, "dehumidifier.night.limit"),
    VT_F32(humidifier_day_on, "humidifier.day.on"),
    VT_F32(humidifier_day_off, "humidifier.day.off"),
    VT_F32(humidifier_night_on, "humidifier.night.on"),
    VT_F32(humidifier_night_off, "humidifier.night.off"),
    VT_F32(cooler_day_on, "cooler.day.on"),
    VT_F32(cooler_day_off, "cooler.day.off"),
    VT_F32(cooler_night_on, "cooler.night.on"),
    VT_F32(cooler_night_off, "cooler.night.off"),
    VT_F32(co2_on, "co2.on"),
    VT_F32(co2_off, "co2.off"),
    VT_U32(co2_interval, "co2.interval"),
    VT_U32(co2_duration, "co2.duration"),
    VT_F32(co2_fanspeed, "co2.fanspeed"),
    VT_F32(lights_sunrise, "lights.sunrise"),
    VT_F32(lights_sunset, "lights.sunset"),
    VT_F32(lights_softlimit, "lights.softlimit"),
    VT_F32(lights_hardlimit, "lights.hardlimit"),
    VT_F32(lights_controlspeed, "lights.controlspeed"),
    VT_F32(lights_max, "lights.max"),
    VT_U32(fan_mode, "fan.mode"),
    VT_F32(fan_dayspeed, "fan.dayspeed"),
    VT_F32(fan_nightspeed, "fan.nightspeed"),
    VT_F32(fan_min_speed, "fan.min_speed"),
    VT_F32(fan_day_temperature_min, "fan.day.temperature.min"),
    VT_F32(fan_day_temperature_max, "fan.day.temperature.max"),
    VT_F32(fan_day_humidity_min, "fan.day.humidity.min"),
    VT_F32(fan_day_humidity_max, "fan.day.humidity.max"),
    VT_F32(fan_day_max_speed, "fan.day.max_speed"),
    VT_F32(fan_night_temperature_min, "fan.night.temperature.min"),
    VT_F32(fan_night_temperature_max, "fan.night.temperature.max"),
    VT_F32(fan_night_humidity_min, "fan.night.humidity.min"),
    VT_F32(fan_night_humidity_max, "fan.night.humidity.max"),
    VT_F32(fan_night_max_speed, "fan.night.max_speed"),
    VT_F32(fan_controlspeed, "fan.controlspeed"),
    VT_F32(chiller_on, "chiller.on"),
    VT_F32(chiller_off, "chiller.off"),
};

#undef VT_U32
#undef VT_F32

// The table order is not bit order: cooler (0x0040) comes after humidifier (0x0004). A mask is
// tied only to its key, so reordering entries changes nothing but the order in which keys are
// read.
const std::array<ControlSettingsFlag, 12> CONTROL_SETTINGS_FLAGS = {{
    {"heater.enabled", 0x0001},
    {"dehumidifier.enabled", 0x0002},
    {"humidifier.enabled", 0x0004},
    {"cooler.enabled", 0x0040},
    {"co2.enabled", 0x0008},
    {"co2.ventilated", 0x0100},
    {"co2.dayonly", 0x0200},
    {"lights.enabled", 0x0010},
    {"fan.enabled", 0x0020},
    {"chiller.enabled", 0x0080},
    {"disable_leds", 0x0400},
    {"zkt_ook", 0x0800},
}};

nlohmann::json& jsonAtPath(nlohmann::json& root, const char* dottedKey) {
    nlohmann::json* node = &root;
    const char* segment = dottedKey;
    // Example: "fan.day.max_speed" moves node to root["fan"], then to ["day"], and returns
    // ["max_speed"]. A null node becomes an object on first access, while any other non-object
    // node makes operator[] throw.
    while (true) {
        const char* dot = std::strchr(segment, '.');
        if (dot == nullptr)
            return (*node)[std::string(segment)];
        node = &(*node)[std::string(segment, dot)];
        segment = dot + 1;
    }
}

// The record is packed, so fields are copied rather than referenced.
nlohmann::json fieldValue(const ControlSettings& record, const ControlSettingsField& field) {
    const char* bytes = reinterpret_cast<const char*>(&record) + field.offset;
    // Only U32 is tested; every other kind is read as a float.
    if (field.kind == ControlSettingsField::U32) {
        uint32_t value;
        std::memcpy(&value, bytes, sizeof value);
        return nlohmann::json(value);
    }
    float value;
    std::memcpy(&value, bytes, sizeof value);
    return widenedFloat(value);
}

void setField(ControlSettings& record, const ControlSettingsField& field,
              const nlohmann::json& value) {
    char* bytes = reinterpret_cast<char*>(&record) + field.offset;
    if (field.kind == ControlSettingsField::U32) {
        uint32_t converted = jsonToU32(value);
        std::memcpy(bytes, &converted, sizeof converted);
    } else {
        float converted = jsonToF32(value);
        std::memcpy(bytes, &converted, sizeof converted);
    }
}

std::string timestampText(uint64_t timestamp) {
    return std::to_string(timestamp);
}

// Stops at the first non-digit, so "12ab" gives 12 and "" or "-5" gives 0.
uint64_t timestampFromText(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // This tests whether value*10+digit would pass UINT64_MAX without computing it. With value
        // 1844674407370955161 and digit 6, the limit (18446744073709551615-6)/10 is
        // 1844674407370955160, so the result is UINT64_MAX. With digit 5 the limit equals value,
        // and the exact maximum is kept.
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// The section is a copy because jsonAtPath and operator[] insert missing keys as null. The
// caller's section is never altered, even when a conversion then throws.
ControlSettings controlSettingsFromSection(nlohmann::json section) {
    ControlSettings record{};
    for (const auto& field : CONTROL_SETTINGS_FIELDS) {
        setField(record, field, jsonAtPath(section, field.key));
    }
    record.ook_code = jsonToU32(section["ook_code"]);
    // get<std::string> throws for a timestamp stored as a number or missing (null).
    record.timestamp = timestampFromText(section["timestamp"].get<std::string>());
    uint32_t flags = 0;
    for (const auto& flag : CONTROL_SETTINGS_FLAGS) {
        // jsonToBool decides what a flag's value must be; a set flag ORs its mask in, an unset one
        // leaves the bit clear.
        if (jsonToBool(jsonAtPath(section, flag.key)))
            flags |= flag.mask;
    }
    record.flags = flags;
    return record;
}

void writeControlSettings(const ControlSettings& record, nlohmann::json& section) {
    // Written into a copy first: a key path blocked by a value that is not an object throws,
    // and the section must then stay as it was.
    nlohmann::json updated = section;
    for (const auto& field : CONTROL_SETTINGS_FIELDS) {
        jsonAtPath(updated, field.key) = fieldValue(record, field);
    }
    // Each flag becomes true or false by testing its own mask. Bits set in flags but not listed in
    // the table are not written.
    uint32_t flags = record.flags;
    for (const auto& flag : CONTROL_SETTINGS_FLAGS) {
        jsonAtPath(updated, flag.key) = (flags & flag.mask) != 0;
    }
    // Stored as text, which timestampFromText reads back, so the round trip keeps the full 64-bit
    // value.
    updated["timestamp"] = timestampText(record.timestamp);
    // The section is replaced only after every write has succeeded.
    section = std::move(updated);
}

}  // namespace vt
