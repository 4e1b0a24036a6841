/*
 * Keeps one failure flag per sensor under a single mutex. Message reports set failures, status
 * reports record whether each reading is a number and clear failures, and dismiss clears one by
 * its key.
 */
#include "controller/SensorErrors.h"

#include <cmath>

namespace vt {

void SensorErrors::reported(uint16_t flags, uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(lock);
    for (Sensor& sensor : sensors) {
        if (!(flags & sensor.flag) || sensor.failed)
            continue;
        sensor.failed = true;
        sensor.sinceMs = nowMs;
        // If the reading is already absent when the failure arrives, the next report with a number
        // clears it.
        sensor.absentSinceFailure = sensor.absent;
    }
}

void SensorErrors::reported(const ControlStatus& status) {
    std::lock_guard<std::mutex> guard(lock);
    for (Sensor& sensor : sensors) {
        // An infinite value counts as absent just as NaN does.
        sensor.absent = !std::isfinite(status.*sensor.field);
        if (!sensor.failed)
            continue;
        if (sensor.absent)
            sensor.absentSinceFailure = true;
        else if (sensor.absentSinceFailure)
            sensor.failed = false;
    }
}

bool SensorErrors::dismiss(const std::string& reading) {
    std::lock_guard<std::mutex> guard(lock);
    for (Sensor& sensor : sensors) {
        if (reading == sensor.reading) {
            sensor.failed = false;
            return true;
        }
    }
    return false;
}

std::vector<SensorErrors::Error> SensorErrors::current() const {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Error> standing;
    for (const Sensor& sensor : sensors) {
        if (sensor.failed)
            standing.push_back({sensor.reading, sensor.sinceMs});
    }
    return standing;
}

}  // namespace vt
