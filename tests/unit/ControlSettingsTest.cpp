/*
 * Checks that the fixed-layout ControlSettings record matches its JSON settings section. It covers
 * the byte offsets, the field and flag tables, reading a section into a record, writing a record
 * back, and the JsonNumbers conversions underneath. NUMERIC_KEYS and U32_INDEXES give the expected
 * record order: fifty four-byte fields, then flags at 200, ook_code at 204 and the u64 timestamp
 * at 208. fixtureSection gives every field a value derived from its index, so a field read from
 * the wrong key or offset shows up as a wrong number. Writing back must keep ook_code and foreign
 * keys, and must leave the section untouched when it throws.
 */
#include "controller/ControlSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "controller/JsonNumbers.h"

namespace vt {
namespace {

using nlohmann::json;

// The section keys of the numeric fields in record order, each four bytes after the previous
// one, and which of them are u32 (all others are f32).
const std::vector<std::string> NUMERIC_KEYS = {"daynight.day",
                                               "daynight.night",
                                               "heater.day.on",
                                               "heater.day.off",
                                               "heater.day.powerlevel",
                                               "heater.night.on",
                                               "heater.night.off",
                                               "heater.night.powerlevel",
                                               "dehumidifier.day.on",
                                               "dehumidifier.day.off",
                                               "dehumidifier.day.limit",
                                               "dehumidifier.night.on",
                                               "dehumidifier.night.off",
                                               "dehumidifier.night.limit",
                                               "humidifier.day.on",
                                               "humidifier.day.off",
                                               "humidifier.night.on",
                                               "humidifier.night.off",
                                               "cooler.day.on",
                                               "cooler.day.off",
                                               "cooler.night.on",
                                               "cooler.night.off",
                                               "co2.on",
                                               "co2.off",
                                               "co2.interval",
                                               "co2.duration",
                                               "co2.fanspeed",
                                               "lights.sunrise",
                                               "lights.sunset",
                                               "lights.softlimit",
                                               "lights.hardlimit",
                                               "lights.controlspeed",
                                               "lights.max",
                                               "fan.mode",
                                               "fan.dayspeed",
                                               "fan.nightspeed",
                                               "fan.min_speed",
                                               "fan.day.temperature.min",
                                               "fan.day.temperature.max",
                                               "fan.day.humidity.min",
                                               "fan.day.humidity.max",
                                               "fan.day.max_speed",
                                               "fan.night.temperature.min",
                                               "fan.night.temperature.max",
                                               "fan.night.humidity.min",
                                               "fan.night.humidity.max",
                                               "fan.night.max_speed",
                                               "fan.controlspeed",
                                               "chiller.on",
                                               "chiller.off"};
// Indexes 0, 1, 4, 7, 24, 25 and 33 are daynight.day, daynight.night, the two heater powerlevels,
// co2.interval, co2.duration and fan.mode, the seven u32 fields among the fifty.
const std::set<size_t> U32_INDEXES = {0, 1, 4, 7, 24, 25, 33};

const std::vector<std::pair<std::string, uint32_t>> FLAG_KEYS = {
    {"heater.enabled", 0x001}, {"dehumidifier.enabled", 0x002}, {"humidifier.enabled", 0x004},
    {"co2.enabled", 0x008},    {"lights.enabled", 0x010},       {"fan.enabled", 0x020},
    {"cooler.enabled", 0x040}, {"chiller.enabled", 0x080},      {"co2.ventilated", 0x100},
    {"co2.dayonly", 0x200},    {"disable_leds", 0x400},         {"zkt_ook", 0x800}};

// Resolves a dot-separated key through nested objects. The fixture assigns through it into a
// section that starts without those objects.
json& at(json& root, const std::string& dotted) {
    return jsonAtPath(root, dotted.c_str());
}

// A section whose numeric field i holds i + 1 (u32) or i + 1.5 (f32), every value exact in
// both float widths.
json fixtureSection() {
    // The "unrelated" key has no field in the record; the write-back test checks that it survives.
    // The timestamp is kept as a decimal string, not a number.
    json section = {{"ook_code", 1234567}, {"timestamp", "1234"}, {"unrelated", "kept"}};
    for (size_t i = 0; i < NUMERIC_KEYS.size(); ++i) {
        if (U32_INDEXES.count(i)) {
            // For example, index 24 (co2.interval) holds 25.
            at(section, NUMERIC_KEYS[i]) = static_cast<uint32_t>(i + 1);
        } else {
            // For example, index 32 (lights.max) holds 33.5; half-integers this small are exact in
            // float, so read-back compares equal.
            at(section, NUMERIC_KEYS[i]) = static_cast<double>(i) + 1.5;
        }
    }
    for (size_t i = 0; i < FLAG_KEYS.size(); ++i)
        at(section, FLAG_KEYS[i].first) = i % 2 == 0;
    return section;
}

// Copies raw bytes at any offset, so unaligned reads and reads of another type than the field's
// are fine; the expected values assume the host byte order.
template <typename T>
T bytesAt(const ControlSettings& record, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const char*>(&record) + offset, sizeof value);
    return value;
}

TEST(ControlSettings, FieldsSitAtTheirWireOffsets) {
    // Value-initialised, so every unset field is zero; each set field gets a distinct pattern, so
    // a field at the wrong offset cannot match by chance.
    ControlSettings record{};
    record.daynight_day = 0x11111111;
    record.heater_day_powerlevel = 0x22222222;
    record.dehumidifier_night_limit = 3.5f;
    record.co2_interval = 0x33333333;
    record.co2_duration = 0x44444444;
    record.lights_max = 4.5f;
    record.fan_mode = 0x55555555;
    record.fan_day_temperature_min = 5.5f;
    record.fan_night_max_speed = 6.5f;
    record.chiller_off = 7.5f;
    record.flags = 0x00000FFF;
    record.ook_code = 0x01ABCDEF;
    record.timestamp = 0x0102030405060708ull;

    // Each offset is four times the field's index, e.g. co2_interval at index 24 sits at 96 and
    // chiller_off at index 49 sits at 196.
    EXPECT_EQ(bytesAt<uint32_t>(record, 0), 0x11111111u);
    EXPECT_EQ(bytesAt<uint32_t>(record, 16), 0x22222222u);
    EXPECT_EQ(bytesAt<float>(record, 52), 3.5f);
    EXPECT_EQ(bytesAt<uint32_t>(record, 96), 0x33333333u);
    EXPECT_EQ(bytesAt<uint32_t>(record, 100), 0x44444444u);
    EXPECT_EQ(bytesAt<float>(record, 128), 4.5f);
    EXPECT_EQ(bytesAt<uint32_t>(record, 132), 0x55555555u);
    EXPECT_EQ(bytesAt<float>(record, 148), 5.5f);
    EXPECT_EQ(bytesAt<float>(record, 184), 6.5f);
    EXPECT_EQ(bytesAt<float>(record, 196), 7.5f);
    // The flags word follows the last numeric field at 4 × 50 = 200.
    EXPECT_EQ(bytesAt<uint32_t>(record, 200), 0xFFFu);
    EXPECT_EQ(bytesAt<uint32_t>(record, 204), 0x01ABCDEFu);
    // Little-endian u64: the low byte first.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
    EXPECT_EQ(bytes[208], 0x08);
    EXPECT_EQ(bytes[215], 0x01);
}

TEST(ControlSettings, FieldTableFollowsTheRecord) {
    ASSERT_EQ(CONTROL_SETTINGS_FIELDS.size(), NUMERIC_KEYS.size());
    for (size_t i = 0; i < NUMERIC_KEYS.size(); ++i) {
        const auto& field = CONTROL_SETTINGS_FIELDS[i];
        EXPECT_EQ(field.key, NUMERIC_KEYS[i]);
        // The table must list the keys in record order with offsets 0, 4, 8 and so on, so its
        // order alone places each field.
        EXPECT_EQ(field.offset, 4 * i) << field.key;
        EXPECT_EQ(field.kind == ControlSettingsField::U32, U32_INDEXES.count(i) == 1) << field.key;
    }
    uint32_t allMasks = 0;
    // Looked up by key, so the test does not depend on the order of CONTROL_SETTINGS_FLAGS.
    for (const auto& [key, mask] : FLAG_KEYS) {
        auto found = std::find_if(CONTROL_SETTINGS_FLAGS.begin(), CONTROL_SETTINGS_FLAGS.end(),
                                  [&](const auto& flag) { return flag.key == key; });
        ASSERT_NE(found, CONTROL_SETTINGS_FLAGS.end()) << key;
        EXPECT_EQ(found->mask, mask) << key;
        allMasks |= found->mask;
    }
    EXPECT_EQ(allMasks, 0xFFFu);
}

TEST(ControlSettings, SectionFillsEveryFieldFromItsKey) {
    const ControlSettings record = controlSettingsFromSection(fixtureSection());
    for (size_t i = 0; i < NUMERIC_KEYS.size(); ++i) {
        if (U32_INDEXES.count(i)) {
            EXPECT_EQ(bytesAt<uint32_t>(record, 4 * i), i + 1) << NUMERIC_KEYS[i];
        } else {
            EXPECT_EQ(bytesAt<float>(record, 4 * i), static_cast<float>(i) + 1.5f)
                << NUMERIC_KEYS[i];
        }
    }
    // Flags heater, humidifier, lights, cooler, co2.ventilated, disable_leds (even positions).
    EXPECT_EQ(record.flags, 0x001u | 0x004u | 0x010u | 0x040u | 0x100u | 0x400u);
    EXPECT_EQ(record.ook_code, 1234567u);
    // The string "1234" is parsed into the integer timestamp.
    EXPECT_EQ(record.timestamp, 1234u);
}

TEST(ControlSettings, SectionRecordSectionRoundTripIsExact) {
    json section = fixtureSection();
    // 0.1 and 0.6 are not exact in float, so they show the narrowing; 24.0 shows how a whole float
    // is written; the timestamp is the largest u64.
    at(section, "lights.max") = 0.1;
    at(section, "fan.dayspeed") = 0.6;
    at(section, "heater.day.on") = 24.0;
    section["timestamp"] = "18446744073709551615";

    const ControlSettings record = controlSettingsFromSection(section);
    json written = json::object();
    writeControlSettings(record, written);

    // The double is narrowed to the nearest float, then written as that float's exact double
    // value, which prints as 0.10000000149011612.
    EXPECT_EQ(written["lights"]["max"].dump(), "0.10000000149011612");
    EXPECT_EQ(written["fan"]["dayspeed"].dump(), "0.6000000238418579");
    // A whole float keeps its ".0", so it stays a floating-point number in the JSON.
    EXPECT_EQ(written["heater"]["day"]["on"].dump(), "24.0");
    EXPECT_EQ(written["daynight"]["day"].dump(), "1");
    EXPECT_TRUE(written["daynight"]["day"].is_number_unsigned());
    EXPECT_EQ(written["timestamp"], "18446744073709551615");
    EXPECT_TRUE(written["heater"]["enabled"].is_boolean());
    // The writer never emits ook_code.
    EXPECT_FALSE(written.contains("ook_code"));

    // The widened values narrow back to the same record, byte for byte.
    written["ook_code"] = section["ook_code"];
    const ControlSettings again = controlSettingsFromSection(written);
    // Compares every byte of both records, so a value that changed width on the way out and back
    // would show here.
    EXPECT_EQ(std::memcmp(&record, &again, sizeof record), 0);
    // A second write changes nothing.
    json rewritten = written;
    writeControlSettings(again, rewritten);
    // Written values re-read to the same record, so writing twice yields the same section.
    EXPECT_EQ(rewritten, written);
}

TEST(ControlSettings, WriteBackKeepsOokCodeAndForeignKeys) {
    json section = fixtureSection();
    ControlSettings record = controlSettingsFromSection(section);
    record.ook_code = 42;
    // The bits above 0xFFF belong to no key and must not leak into any written flag.
    record.flags = 0xFFFFF000u | 0x800u;  // only zkt_ook among the twelve
    record.timestamp = 0;
    record.lights_max = 99.25f;

    writeControlSettings(record, section);
    // The record's ook_code of 42 is not written, so the section keeps its own value.
    EXPECT_EQ(section["ook_code"], 1234567);
    EXPECT_EQ(section["unrelated"], "kept");
    EXPECT_EQ(section["timestamp"], "0");
    // 99.25 is exact in float, so the written double compares equal.
    EXPECT_EQ(section["lights"]["max"], 99.25);
    for (const auto& [key, mask] : FLAG_KEYS) {
        EXPECT_EQ(at(section, key), mask == 0x800u) << key;
    }
}

TEST(ControlSettings, FailedWriteBackLeavesTheSectionAsItWas) {
    json section = fixtureSection();
    section["fan"] = 5;  // blocks every fan.* key
    const json before = section;
    ControlSettings record{};
    // The json type_error comes from writing a key under the number 5.
    EXPECT_THROW(writeControlSettings(record, section), json::type_error);
    // Equality with the copy shows that keys the writer reaches before the fan keys did not stay
    // changed either.
    EXPECT_EQ(section, before);
}

TEST(ControlSettings, ConversionRulesOfTheSection) {
    struct Case {
        std::string key;
        json value;
        double expected;
    };
    // co2.interval is a u32 field and lights.max an f32 field. Fractions truncate, negative
    // fractions end at 0, booleans count as 0 or 1, and integers keep their low 32 bits.
    // 4294967296.5 truncates to 4294967296, whose low 32 bits are 0. 1e30 ends at 4294967295, the
    // low 32 bits of the largest 64-bit value.
    const std::vector<Case> cases = {
        {"co2.interval", 100.9, 100},
        {"co2.interval", -5.0, 0},
        {"co2.interval", -0.5, 0},
        {"co2.interval", true, 1},
        {"co2.interval", false, 0},
        {"co2.interval", 4294967297ull, 1},    // low 32 bits
        {"co2.interval", -1, 4294967295.0},    // low 32 bits of a negative integer
        {"co2.interval", 4294967296.5, 0},     // truncated, then low 32 bits
        {"co2.interval", 1e30, 4294967295.0},  // beyond 64 bits
        {"lights.max", 2, 2},
        {"lights.max", true, 1},
        {"lights.max", 0.1, static_cast<double>(0.1f)},
        {"lights.max", 1e39, std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        json section = fixtureSection();
        at(section, c.key) = c.value;
        const ControlSettings record = controlSettingsFromSection(section);
        // Both fields are widened to double, so one expected column serves the u32 and the f32
        // case.
        const double actual = c.key == "co2.interval" ? static_cast<double>(record.co2_interval)
                                                      : static_cast<double>(record.lights_max);
        EXPECT_EQ(actual, c.expected) << c.key << " = " << c.value.dump();
    }
}

TEST(ControlSettings, TimestampTakesTheLeadingDigits) {
    // Only leading digits count: leading blanks are skipped and parsing stops at the first
    // non-digit. Text without digits and a leading minus give 0, and values past the u64 range
    // stay at UINT64_MAX.
    const std::vector<std::pair<std::string, uint64_t>> cases = {
        {"1234", 1234},
        {"0", 0},
        {"abc", 0},
        {"", 0},
        {"  42x7", 42},
        {"-5", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"99999999999999999999999", UINT64_MAX},
    };
    for (const auto& [text, expected] : cases) {
        json section = fixtureSection();
        section["timestamp"] = text;
        EXPECT_EQ(controlSettingsFromSection(section).timestamp, expected) << text;
    }
    // timestampText is the inverse, decimal digits without padding.
    EXPECT_EQ(timestampText(0), "0");
    EXPECT_EQ(timestampText(UINT64_MAX), "18446744073709551615");
}

TEST(ControlSettings, WrongKindsFailWithTheLibraryTypeError) {
    struct Case {
        std::function<void(json&)> change;
        std::string message;
    };
    // Each case gives one key the wrong kind or removes it. A removed key is reported as null, and
    // a bool key given 1 or "true" is not converted.
    const std::vector<Case> cases = {
        {[](json& s) { s["heater"]["enabled"] = 1; }, "type must be boolean, but is number"},
        {[](json& s) { s["zkt_ook"] = "true"; }, "type must be boolean, but is string"},
        {[](json& s) { s["timestamp"] = 1234; }, "type must be string, but is number"},
        {[](json& s) { s.erase("timestamp"); }, "type must be string, but is null"},
        {[](json& s) { s["lights"].erase("max"); }, "type must be number, but is null"},
        {[](json& s) { s["daynight"]["day"] = "8"; }, "type must be number, but is string"},
        {[](json& s) { s.erase("ook_code"); }, "type must be number, but is null"},
        {[](json& s) { s["co2"]["on"] = json::array(); }, "type must be number, but is array"},
    };
    for (const auto& c : cases) {
        json section = fixtureSection();
        c.change(section);
        try {
            controlSettingsFromSection(section);
            ADD_FAILURE() << "no error for " << section.dump();
        } catch (const json::type_error& e) {
            // 302 is the library's id for a value of the wrong type.
            EXPECT_EQ(e.id, 302);
            EXPECT_EQ(std::string(e.what()), "[json.exception.type_error.302] " + c.message);
        }
    }
}

TEST(JsonNumbers, ExplicitConversions) {
    EXPECT_EQ(truncateToU32(std::nan("")), 0u);
    EXPECT_EQ(truncateToU32(-1e30), 0u);
    EXPECT_EQ(truncateToU32(70000.9), 70000u);
    // Integers keep their low 16 bits: 65537 gives 1 and -3 gives 65536 - 3 = 65533.
    EXPECT_EQ(jsonToU16(json(65537)), 1u);
    EXPECT_EQ(jsonToU16(json(12.9)), 12u);
    EXPECT_EQ(jsonToU16(json(-3)), 65533u);
    // Just below the rounding threshold to infinity the nearest single is the largest one.
    EXPECT_EQ(jsonToF32(json(3.4028235677973362e38)), std::numeric_limits<float>::max());
    EXPECT_EQ(jsonToF32(json(3.4028235677973366e38)), std::numeric_limits<float>::infinity());
    EXPECT_EQ(jsonToF32(json(-1e300)), -std::numeric_limits<float>::infinity());
    // A number is not accepted where a bool is expected.
    EXPECT_THROW(jsonToBool(json(0)), json::type_error);
    EXPECT_EQ(widenedFloat(24.0f).dump(), "24.0");
}

TEST(JsonNumbers, SixtyFourBitAndSignedConversions) {
    EXPECT_EQ(jsonToU64(json(UINT64_MAX)), UINT64_MAX);
    // Negative fractions end at 0 and values past the range at UINT64_MAX, while true counts as 1
    // and a string throws.
    EXPECT_EQ(jsonToU64(json(-2.5)), 0u);
    EXPECT_EQ(jsonToU64(json(1e30)), UINT64_MAX);
    EXPECT_EQ(jsonToU64(json(true)), 1u);
    EXPECT_THROW(jsonToU64(json("5")), json::type_error);

    EXPECT_EQ(jsonToI32(json(-7)), -7);
    // Fractions truncate toward zero, so -7.9 gives -7 and 2.99 gives 2.
    EXPECT_EQ(jsonToI32(json(-7.9)), -7);
    EXPECT_EQ(jsonToI32(json(2.99)), 2);
    EXPECT_EQ(jsonToI32(json(4294967297ull)), 1);  // low 32 bits
    EXPECT_EQ(jsonToI32(json(std::nan(""))), 0);
    // Far beyond the 64-bit range: the nearest end of it, then its low 32 bits.
    EXPECT_EQ(jsonToI32(json(1e300)), -1);
    EXPECT_EQ(jsonToI32(json(-1e300)), 0);
    EXPECT_EQ(jsonToI32(json(false)), 0);
    EXPECT_THROW(jsonToI32(json(nullptr)), json::type_error);
}

TEST(JsonNumbers, RequestReads) {
    struct NumberCase {
        json value;
        uint32_t u32;
        uint8_t u8;
        int32_t i32;
    };
    // The u8 column is the u32 result cut to its low byte, e.g. 300 gives 300 - 256 = 44 and
    // 4294967295 gives 255.
    const std::vector<NumberCase> cases{
        {json(300), 300u, 44, 300},
        {json(256), 256u, 0, 256},
        {json(-1), 4294967295u, 255, -1},
        {json(5.9), 5u, 5, 5},
        {json(-5.9), 0u, 0, -5},
        {json(-0.5), 0u, 0, 0},
        {json(4294967296.5), 4294967295u, 255, 0},
        {json(1e300), 4294967295u, 255, -1},
        {json(-1e300), 0u, 0, 0},
        {json(4294967298), 2u, 2, 2},
        {json(2147483648.0), 2147483648u, 0, INT32_MIN},
        {json(true), 1u, 1, 1},
        {json(false), 0u, 0, 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(jsonToU32Saturated(c.value), c.u32);
        EXPECT_EQ(static_cast<uint8_t>(jsonToU32Saturated(c.value)), c.u8);
        EXPECT_EQ(jsonToI32(c.value), c.i32);
    }
    // Booleans are accepted above, but strings, null, arrays and objects throw in both reads.
    for (const json& wrong : {json("3"), json(nullptr), json::array(), json::object()}) {
        SCOPED_TRACE(wrong.dump());
        EXPECT_THROW(jsonToU32Saturated(wrong), json::type_error);
        EXPECT_THROW(jsonToI32(wrong), json::type_error);
    }
}

}  // namespace
}  // namespace vt
