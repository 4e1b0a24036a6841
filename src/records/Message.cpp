/*
 * Converts Message and LogEntry to and from JSON. Number fields are read leniently: toUnsigned and
 * toVerbosity give a defined result for booleans, negative integers and fractional or out-of-range
 * floats instead of throwing, and a Message timestamp may also be decimal text. A number field of
 * any other JSON type throws std::invalid_argument naming that type.
 */
#include "records/Message.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vt {
namespace {

using nlohmann::json;

[[noreturn]] void throwNotANumber(const json& value) {
    throw std::invalid_argument(std::string("type must be number, but is ") + value.type_name());
}

// A fraction truncated toward zero into [0, max]; NaN and negatives give 0.
template <typename Unsigned>
Unsigned truncateUnsigned(double value) {
    // One past the largest value, as a double: 4294967296.0 for uint32_t, so 4294967295.9 still
    // truncates to 4294967295 while 4294967296.0 clamps to the maximum.
    constexpr double limit = static_cast<double>(std::numeric_limits<Unsigned>::max()) + 1.0;
    // A negated comparison, so NaN, for which every comparison is false, also returns 0.
    if (!(value > 0.0))
        return 0;
    if (value >= limit)
        return std::numeric_limits<Unsigned>::max();
    return static_cast<Unsigned>(value);
}

// The JSON library's unsigned conversion with every case defined: integers keep their low
// bits, fractions are truncated toward zero, booleans give 0 or 1.
template <typename Unsigned>
Unsigned toUnsigned(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case json::value_t::number_unsigned:
            return static_cast<Unsigned>(value.get<uint64_t>());
        case json::value_t::number_integer:
            // A negative integer wraps: -1 becomes all ones, which is 4294967295 as uint32_t.
            return static_cast<Unsigned>(static_cast<uint64_t>(value.get<int64_t>()));
        case json::value_t::number_float:
            return truncateUnsigned<Unsigned>(value.get<double>());
        default:
            throwNotANumber(value);
    }
}

Verbosity toVerbosity(const json& value) {
    switch (value.type()) {
        // Integers and booleans keep their low 32 bits read as signed, so 4294967295 gives -1 and
        // true gives 1.
        case json::value_t::boolean:
        case json::value_t::number_unsigned:
        case json::value_t::number_integer:
            // Low 32 bits, as a signed number.
            return static_cast<Verbosity>(static_cast<int32_t>(toUnsigned<uint32_t>(value)));
        case json::value_t::number_float: {
            double number = std::trunc(value.get<double>());
            if (std::isnan(number))
                return static_cast<Verbosity>(0);
            // Floats are clamped rather than wrapped: 3e9 gives the int32_t maximum and -3e9 the
            // minimum.
            if (number <= std::numeric_limits<int32_t>::min()) {
                return static_cast<Verbosity>(std::numeric_limits<int32_t>::min());
            }
            if (number >= std::numeric_limits<int32_t>::max()) {
                return static_cast<Verbosity>(std::numeric_limits<int32_t>::max());
            }
            return static_cast<Verbosity>(static_cast<int32_t>(number));
        }
        default:
            throwNotANumber(value);
    }
}

// A stored timestamp given as text: base 10, leading blanks and a '+' accepted, reading stops
// at the first character that is not a digit. No digits, a '-' sign or a value beyond 64 bits
// is an error.
uint64_t timestampFromText(const std::string& text) {
    // For example " +42ms" gives 42, while "-5" or "" throws invalid_argument.
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    if (pos < text.size() && text[pos] == '+')
        ++pos;
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) {
        throw std::invalid_argument("timestamp is not a decimal number: " + text);
    }
    uint64_t result = 0;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        // Checked before multiplying: result * 10 + digit stays within 64 bits exactly when result
        // is at most (max - digit) / 10.
        if (result > (max - digit) / 10) {
            throw std::out_of_range("timestamp out of range: " + text);
        }
        result = result * 10 + digit;
    }
    return result;
}

uint64_t messageTimestamp(const json& value) {
    // Only the Message timestamp accepts text; a LogEntry timestamp given as text throws.
    if (value.is_string())
        return timestampFromText(value.get<std::string>());
    return toUnsigned<uint64_t>(value);
}

}  // namespace

void to_json(json& j, const Message& message) {
    // Verbosity is written as its int32_t value, the form toVerbosity reads back.
    j = json{{"id", message.id},
             {"verbosity", static_cast<int32_t>(message.verbosity)},
             {"timestamp", message.timestamp},
             {"lang_ref", message.lang_ref},
             {"title_en", message.title_en},
             {"title_de", message.title_de},
             {"body_en", message.body_en},
             {"body_de", message.body_de}};
}

void from_json(const json& j, Message& message) {
    // Built in a local and moved in at the end, so a missing key or wrong type leaves `message` as
    // it was.
    Message read;
    read.id = toUnsigned<uint32_t>(j.at("id"));
    read.verbosity = toVerbosity(j.at("verbosity"));
    read.timestamp = messageTimestamp(j.at("timestamp"));
    read.lang_ref = j.at("lang_ref").get<std::string>();
    read.title_en = j.at("title_en").get<std::string>();
    read.title_de = j.at("title_de").get<std::string>();
    read.body_en = j.at("body_en").get<std::string>();
    read.body_de = j.at("body_de").get<std::string>();
    message = std::move(read);
}

void to_json(json& j, const LogEntry& entry) {
    j = json{{"timestamp", entry.timestamp},
             {"verbosity", static_cast<int32_t>(entry.verbosity)},
             {"message", entry.message},
             {"detail", entry.detail}};
}

void from_json(const json& j, LogEntry& entry) {
    // Same all-or-nothing read as for a Message.
    LogEntry read;
    read.timestamp = toUnsigned<uint64_t>(j.at("timestamp"));
    read.verbosity = toVerbosity(j.at("verbosity"));
    read.message = j.at("message").get<std::string>();
    read.detail = j.at("detail").get<std::string>();
    entry = std::move(read);
}

uint64_t currentTimeMs() {
    // Wall-clock milliseconds since the epoch; it jumps when the system clock is set.
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
}

}  // namespace vt
