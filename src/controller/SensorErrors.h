#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "link/BoardProtocol.h"

namespace vt {

// The sensor failures the board reported that still stand, so that the web interface can show
// them beside the readings they concern. The board tells of a failure once, in its message
// report; it stands until the board reports that reading again after it was absent (not a
// number) since the failure, or until the grower dismisses it. A board that goes on reporting
// a number after a failure cannot be told from one that recovered: its failure stands until
// it is dismissed.
//
// May be called from any thread.
class SensorErrors {
public:
    // A failure that stands: the status key of the reading it concerns and when the board first
    // reported it, in milliseconds since the epoch.
    struct Error {
        std::string reading;
        uint64_t sinceMs = 0;
        bool operator==(const Error& other) const {
            return reading == other.reading && sinceMs == other.sinceMs;
        }
    };

    // A message report with its flags, taken at `nowMs`. A failure that already stands keeps
    // the time of its first report.
    void reported(uint16_t flags, uint64_t nowMs);
    // A status report: a reading that is a number again after it was absent clears its failure.
    void reported(const ControlStatus& status);
    // Ends the failure of `reading` (a status key); false when the key names no sensor the
    // board reports failures of. Dismissing a reading without a failure does nothing.
    bool dismiss(const std::string& reading);
    // The failures that stand, in the order temperature, humidity, CO2.
    std::vector<Error> current() const;

private:
    struct Sensor {
        const char* reading;
        uint16_t flag;
        float ControlStatus::*field;
        bool failed = false;
        uint64_t sinceMs = 0;
        // The latest status report held no number for the reading.
        bool absent = false;
        // The reading was absent at some report since the failure.
        bool absentSinceFailure = false;
    };

    mutable std::mutex lock;
    Sensor sensors[3] = {
        {"temperature", MSG_TEMP_SENSOR_ERROR, &ControlStatus::temperature},
        {"humidity", MSG_RH_SENSOR_ERROR, &ControlStatus::humidity},
        {"co2", MSG_CO2_SENSOR_ERROR, &ControlStatus::co2},
    };
};

}  // namespace vt
