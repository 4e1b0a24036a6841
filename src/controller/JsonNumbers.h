#pragma once

// The numeric conversions of settings and request values, written out once.
//
// The JSON library's own get<uint32_t>() casts a floating-point value straight to the target
// type, which is undefined for negative or too large values (x86 and ARM disagree). These
// functions give every such case a defined result and raise the library's own type errors,
// with its own messages, for values of the wrong kind.

#include <cstdint>
#include <nlohmann/json.hpp>

namespace vt {

// A floating-point value truncated toward zero into 32 bits: negative values and NaN give 0,
// otherwise the low 32 bits of the integral part (values of 2^64 and above count as 2^64 - 1).
uint32_t truncateToU32(double value);

// Unsigned conversion: an integer gives its low 32 bits, a floating-point number is truncated
// toward zero (negative values give 0), a boolean gives 0 or 1. Anything else throws the
// library's type error "type must be number, but is <type>".
uint32_t jsonToU32(const nlohmann::json& value);

// As jsonToU32, keeping all 64 bits.
uint64_t jsonToU64(const nlohmann::json& value);

// Signed conversion: an integer gives its low 32 bits as two's complement, a floating-point
// number is truncated toward zero (NaN gives 0, values beyond the 64-bit range count as its
// nearest end) and then keeps its low 32 bits, a boolean gives 0 or 1. Anything else throws
// the library's type error.
int32_t jsonToI32(const nlohmann::json& value);

// As jsonToU32, keeping the low 16 bits.
uint16_t jsonToU16(const nlohmann::json& value);

// The unsigned read of request values: as jsonToU32, except that a floating-point number above
// the range gives 4294967295. The narrower request reads keep its low 16 or 8 bits (an u8 of
// 300 gives 44, of 5e9 gives 255).
uint32_t jsonToU32Saturated(const nlohmann::json& value);

// Float conversion: integers, floating-point numbers (rounded to the nearest single, beyond
// its range to infinity) and booleans (0 or 1). Anything else throws the library's type error.
float jsonToF32(const nlohmann::json& value);

// A JSON boolean; no number is accepted ("type must be boolean, but is <type>").
bool jsonToBool(const nlohmann::json& value);

// A 32-bit float as the JSON floating-point number of its exact value (0.1f is written
// 0.10000000149011612, 24.0f as 24.0).
nlohmann::json widenedFloat(float value);

}  // namespace vt
