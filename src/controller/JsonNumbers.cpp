/*
 * Converts JSON settings and request values into fixed-width integers, floats and booleans, with a
 * defined result for every number. The unsigned, 16-bit and signed integer reads share
 * jsonToU64Bits, which turns any number or boolean into 64 bits. Narrowing is then a plain cast
 * that keeps the low bits. Floating-point values pass through truncateToU64 first. Values of any
 * other kind raise the library's type_error 302 with its usual wording.
 */
#include "controller/JsonNumbers.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace vt {
namespace {

// Builds the error through the library's own factory, with the offending value as context, so
// callers see the same exception type and message as from a failed get.
[[noreturn]] void throwTypeError(const char* expected, const nlohmann::json& value) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

// The low 64 bits of a value's integral part, for the low-bits rules of the narrower types.
uint64_t truncateToU64(double value) {
    // NaN and every value at or below zero give 0, so -2.5 gives 0 while 3.9 gives 3.
    if (std::isnan(value) || value <= 0.0)
        return 0;
    constexpr double two64 = 18446744073709551616.0;
    if (value >= two64)
        return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

// A negative integer arrives as number_integer and keeps its two's complement bits: -1 gives
// 0xFFFFFFFFFFFFFFFF, so jsonToU32(-1) gives 4294967295.
uint64_t jsonToU64Bits(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_unsigned:
            return value.get<uint64_t>();
        case nlohmann::json::value_t::number_integer:
            // Two's complement: a negative integer keeps its low bits.
            return static_cast<uint64_t>(value.get<int64_t>());
        case nlohmann::json::value_t::number_float:
            return truncateToU64(value.get<double>());
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        default:
            throwTypeError("number", value);
    }
}

}  // namespace

uint32_t truncateToU32(double value) {
    return static_cast<uint32_t>(truncateToU64(value));
}

uint32_t jsonToU32(const nlohmann::json& value) {
    return static_cast<uint32_t>(jsonToU64Bits(value));
}

uint64_t jsonToU64(const nlohmann::json& value) {
    return jsonToU64Bits(value);
}

int32_t jsonToI32(const nlohmann::json& value) {
    // Integers and booleans keep their low 32 bits read as signed: 4294967295 gives -1, 2147483648
    // gives INT32_MIN.
    if (value.type() != nlohmann::json::value_t::number_float)
        return static_cast<int32_t>(static_cast<uint32_t>(jsonToU64Bits(value)));
    const double d = value.get<double>();
    if (std::isnan(d))
        return 0;
    // 2^63 is exact as a double; anything at or beyond it would make the cast undefined.
    constexpr double two63 = 9223372036854775808.0;
    // At or below -2^63 the result stays INT64_MIN, whose low 32 bits give 0; at or above 2^63 it
    // is INT64_MAX, giving -1. Between, -3.7 gives -3 and 5e9 gives 5000000000, whose low 32 bits
    // are 705032704.
    int64_t whole = INT64_MIN;
    if (d >= two63) {
        whole = INT64_MAX;
    } else if (d > -two63) {
        whole = static_cast<int64_t>(d);
    }
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
}

uint16_t jsonToU16(const nlohmann::json& value) {
    return static_cast<uint16_t>(jsonToU64Bits(value));
}

uint32_t jsonToU32Saturated(const nlohmann::json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        constexpr double two32 = 4294967296.0;
        // A float at or above 2^32 saturates, so 5e9 gives 4294967295 where jsonToU32 gives
        // 705032704; integers still keep only their low bits.
        return d >= two32 ? UINT32_MAX : truncateToU32(d);
    }
    return jsonToU32(value);
}

float jsonToF32(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<float>(value.get<uint64_t>());
        case nlohmann::json::value_t::number_integer:
            return static_cast<float>(value.get<int64_t>());
        case nlohmann::json::value_t::number_float: {
            double d = value.get<double>();
            // Beyond the largest single (plus half a unit in the last place, where IEEE
            // rounding turns to infinity) the plain cast would be undefined.
            constexpr double overflow = 3.4028235677973366e38;
            // NaN fails this test and is cast to a float NaN.
            if (std::fabs(d) >= overflow)
                return d > 0 ? INFINITY : -INFINITY;
            return static_cast<float>(d);
        }
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? 1.0f : 0.0f;
        default:
            throwTypeError("number", value);
    }
}

bool jsonToBool(const nlohmann::json& value) {
    if (!value.is_boolean())
        throwTypeError("boolean", value);
    return value.get<bool>();
}

nlohmann::json widenedFloat(float value) {
    return nlohmann::json(static_cast<double>(value));
}

}  // namespace vt
