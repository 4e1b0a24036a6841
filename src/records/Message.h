#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace vt {

// Levels of messages and event-log lines; written to JSON as plain integers. A level read
// back from a file keeps whatever integer it held, so the enumeration has a fixed width.
enum Verbosity : int32_t {
    VERBOSITY_INFO = 1,
    VERBOSITY_DEBUG = 2,  // defined, but no event of the service uses it
    VERBOSITY_WARNING = 3,
    VERBOSITY_ERROR = 4,
};

// A catalogue message shown to the user until deleted.
struct Message {
    uint32_t id = 0;
    Verbosity verbosity = VERBOSITY_INFO;
    uint64_t timestamp = 0;  // ms since the Unix epoch
    std::string lang_ref;    // catalogue key, e.g. "warn_co2_low"
    std::string title_en;
    std::string title_de;
    std::string body_en;
    std::string body_de;
};

// One dated line of the event log.
struct LogEntry {
    uint64_t timestamp = 0;  // ms since the Unix epoch
    Verbosity verbosity = VERBOSITY_INFO;
    std::string message;
    std::string detail;
};

// Told the English title and body of every new message.
using MessageListener = std::function<void(std::string title, std::string body)>;

// JSON forms, as stored in /data and answered by the API. Reading requires every key; a
// message's "timestamp" may also be a text of decimal digits. Numbers of any JSON kind (and
// booleans, as 0 or 1) are accepted for the numeric fields and converted with defined results:
// an integer keeps its low bits, a fraction is truncated toward zero, a negative fraction
// gives 0 and one beyond the range the largest value.
void to_json(nlohmann::json& j, const Message& message);
void from_json(const nlohmann::json& j, Message& message);
void to_json(nlohmann::json& j, const LogEntry& entry);
void from_json(const nlohmann::json& j, LogEntry& entry);

// Milliseconds since the Unix epoch on the system clock.
uint64_t currentTimeMs();

}  // namespace vt
