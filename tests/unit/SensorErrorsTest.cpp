// Which sensor failures stand after a sequence of the board's message and status reports.

#include "controller/SensorErrors.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vt {
namespace {

// A NaN reading marks a sensor that gave no value in a status report.
constexpr float ABSENT = std::numeric_limits<float>::quiet_NaN();

// One report or dismissal: a message report with `flags` at `atMs`, a status with the three
// readings, or a dismissal of `dismiss`.
struct Step {
    // Decides which of the fields below the test loop reads: flags and atMs for Message, the three
    // readings for Status, dismiss for Dismiss.
    enum Kind { Message, Status, Dismiss } kind;
    uint16_t flags = 0;
    uint64_t atMs = 0;
    float temperature = 20.0f;
    float humidity = 50.0f;
    float co2 = 600.0f;
    std::string dismiss;
};

// The readings are filled in only to complete the aggregate; a Message step never reads them.
Step message(uint16_t flags, uint64_t atMs) {
    return {Step::Message, flags, atMs, 20.0f, 50.0f, 600.0f, ""};
}
Step status(float temperature, float humidity = 50.0f, float co2 = 600.0f) {
    return {Step::Status, 0, 0, temperature, humidity, co2, ""};
}
// The zero readings are never read for a Dismiss step.
Step dismissal(const std::string& reading) {
    return {Step::Dismiss, 0, 0, 0, 0, 0, reading};
}

struct Case {
    const char* what;
    std::vector<Step> steps;
    // Expected errors as (reading name, time of report), compared in order.
    std::vector<SensorErrors::Error> standing;
};

TEST(SensorErrors, StandUntilTheReadingIsBackOrDismissed) {
    // As the cases show, an error clears only at a present reading that follows an absent one,
    // with the report in between or the absence before it. Its time is that of the first report,
    // unless the sensor came back and was reported again.
    const std::vector<Case> cases = {
        {"no failure reported", {status(ABSENT), status(20.0f)}, {}},
        {"reported, then numbers only",
         {message(MSG_TEMP_SENSOR_ERROR, 5), status(20.0f)},
         {{"temperature", 5}}},
        {"absent, then back",
         {message(MSG_TEMP_SENSOR_ERROR, 5), status(ABSENT), status(20.0f)},
         {}},
        {"absent before the report, back after it",
         {status(ABSENT), message(MSG_TEMP_SENSOR_ERROR, 5), status(20.0f)},
         {}},
        {"back before the report does not count",
         {status(ABSENT), status(20.0f), message(MSG_TEMP_SENSOR_ERROR, 5), status(21.0f)},
         {{"temperature", 5}}},
        {"a repeated report keeps the first time",
         {message(MSG_RH_SENSOR_ERROR, 5), message(MSG_RH_SENSOR_ERROR, 9)},
         {{"humidity", 5}}},
        {"failed again after it was back",
         {message(MSG_CO2_SENSOR_ERROR, 5), status(20.0f, 50.0f, ABSENT), status(20.0f),
          message(MSG_CO2_SENSOR_ERROR, 9)},
         {{"co2", 9}}},
        {"each sensor on its own, in reading order",
         {message(MSG_CO2_SENSOR_ERROR | MSG_TEMP_SENSOR_ERROR | MSG_RH_SENSOR_ERROR, 5),
          status(20.0f, ABSENT, 600.0f), status(20.0f, 50.0f, 600.0f)},
         {{"temperature", 5}, {"co2", 5}}},
        {"other messages are no sensor failures",
         {message(MSG_RPI_RESET | MSG_CO2_LOW | MSG_BOARD_BOOTED | MSG_CO2_VENT_STUCK, 5)},
         {}},
        {"dismissed", {message(MSG_TEMP_SENSOR_ERROR, 5), dismissal("temperature")}, {}},
        {"dismissing another reading leaves it",
         {message(MSG_TEMP_SENSOR_ERROR, 5), dismissal("humidity"), dismissal("ph")},
         {{"temperature", 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object per case, so no case sees another's reports.
        SensorErrors errors;
        for (const Step& step : c.steps) {
            if (step.kind == Step::Message) {
                errors.reported(step.flags, step.atMs);
            } else if (step.kind == Step::Status) {
                // Value-initialised, so every field but the three readings is zero.
                ControlStatus report{};
                report.temperature = step.temperature;
                report.humidity = step.humidity;
                report.co2 = step.co2;
                errors.reported(report);
            } else {
                errors.dismiss(step.dismiss);
            }
        }
        // The order of the whole list matters: temperature comes before co2 even when both were
        // reported together.
        EXPECT_EQ(errors.current(), c.standing);
    }
}

// A fresh object holds no errors, yet dismiss still returns true for the three sensor names: it
// checks the name, not whether an error stands. Names are matched exactly, so "Temperature" and ""
// fail.
TEST(SensorErrors, DismissNamesOnlyTheReadingsThatFail) {
    SensorErrors errors;
    for (const char* reading : {"temperature", "humidity", "co2"})
        EXPECT_TRUE(errors.dismiss(reading)) << reading;
    for (const char* reading : {"ph", "", "Temperature", "vpd"})
        EXPECT_FALSE(errors.dismiss(reading)) << reading;
}

}  // namespace
}  // namespace vt
