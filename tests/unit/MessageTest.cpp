/*
 * Checks the JSON conversions of records through nlohmann::json. A LogEntry is written and read
 * back with all four keys required and each key's type checked. A Message read from stored JSON
 * turns any kind of JSON number, numeric string or boolean into its timestamp and verbosity, with
 * a defined result for each.
 */
#include "records/Message.h"

#include <gtest/gtest.h>

#include <limits>

namespace vt {
namespace {

using nlohmann::json;

TEST(LogEntryJson, WritesTheFourKeysInByteOrder) {
    LogEntry entry{1700000000000ULL, VERBOSITY_WARNING, "Low CO2 level detected.", "ä"};
    // The default nlohmann object keeps its keys sorted, so they come out alphabetically, and
    // VERBOSITY_WARNING is written as the number 3.
    EXPECT_EQ(json(entry).dump(),
              "{\"detail\":\"ä\",\"message\":\"Low CO2 level detected.\","
              "\"timestamp\":1700000000000,\"verbosity\":3}");
    auto back = json(entry).get<LogEntry>();
    EXPECT_EQ(back.timestamp, entry.timestamp);
    EXPECT_EQ(back.verbosity, entry.verbosity);
    EXPECT_EQ(back.message, entry.message);
    EXPECT_EQ(back.detail, entry.detail);
}

TEST(LogEntryJson, EveryKeyIsRequiredAndTextsMustBeStrings) {
    const json good = {{"timestamp", 5}, {"verbosity", 1}, {"message", "m"}, {"detail", ""}};
    for (const char* key : {"timestamp", "verbosity", "message", "detail"}) {
        SCOPED_TRACE(key);
        json missing = good;
        missing.erase(key);
        EXPECT_THROW(missing.get<LogEntry>(), json::exception);
    }
    for (const auto& [key, value] : std::vector<std::pair<const char*, json>>{
             {"message", 1}, {"detail", nullptr}, {"timestamp", "5"}, {"verbosity", "1"}}) {
        SCOPED_TRACE(key);
        json wrong = good;
        wrong[key] = value;
        EXPECT_ANY_THROW(wrong.get<LogEntry>());
    }
    // A JSON array in place of an object throws as well.
    EXPECT_ANY_THROW(json::array().get<LogEntry>());
}

TEST(MessageJson, NumbersOfEveryKindConvertWithDefinedResults) {
    struct Case {
        json timestamp;
        json verbosity;
        uint64_t expectedTimestamp;
        int32_t expectedVerbosity;
    };
    const uint64_t maxU64 = std::numeric_limits<uint64_t>::max();
    // Strings are read as a leading number after blanks and a plus sign, and trailing text is
    // ignored. Fractions truncate toward zero. Out-of-range floats clamp, so 1e12 gives the int32
    // maximum and -5.0 gives 0. Out-of-range integers wrap, so -1 gives the uint64 maximum and
    // 4294967299 - 2^32 gives 3.
    const std::vector<Case> cases = {
        {1700000000123ULL, 3, 1700000000123ULL, 3},
        {"1700000000123", 4.9, 1700000000123ULL, 4},
        {" +42", -2, 42, -2},
        {"77 ms", true, 77, 1},
        {12.9, -3.7, 12, -3},
        {-5.0, 1e12, 0, std::numeric_limits<int32_t>::max()},
        {1e30, -1e12, maxU64, std::numeric_limits<int32_t>::min()},
        {-1, 4294967299ULL, maxU64, 3},
        {false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timestamp.dump() + " " + c.verbosity.dump());
        // The other keys a Message needs get fixed values, so only the two numbers vary between
        // cases.
        json stored = {{"id", 1},
                       {"verbosity", c.verbosity},
                       {"timestamp", c.timestamp},
                       {"lang_ref", "k"},
                       {"title_en", ""},
                       {"title_de", ""},
                       {"body_en", ""},
                       {"body_de", ""}};
        auto message = stored.get<Message>();
        EXPECT_EQ(message.timestamp, c.expectedTimestamp);
        EXPECT_EQ(static_cast<int32_t>(message.verbosity), c.expectedVerbosity);
    }
}

}  // namespace
}  // namespace vt
