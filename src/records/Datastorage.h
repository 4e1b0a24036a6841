#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/StatusSource.h"

namespace vt {

// The sensor history: samples the board's status every 10 s when the board has reported since
// the last sample (a silent board leaves a gap), keeps the samples in memory and
// appends them about every ten minutes to a CSV file per hour under /data/csvs, where files
// live for 30 days. The web API reads windows of it back and the diagnostics export copies it.
class Datastorage {
public:
    // One sample; the fields stand in the order of the CSV columns.
    struct Record {
        float temperature;
        float humidity;
        float vpd;
        float co2;
        float ph;
        float ec;
        float nl_temp;
        float light;
        float light_percent;
        float heating;
        float dehumidify;
        float humidify;
        float co2_vent;
        float fan_out;
        float fan_rpm;
        float is_day;
        float dosing_ec;
        float dosing_phup;
        float dosing_phdown;
        float chiller;
        uint64_t timestamp;  // milliseconds since the epoch
    };

    // Milliseconds since the epoch.
    using Clock = std::function<uint64_t()>;
    static uint64_t systemClock();

    explicit Datastorage(const StatusSource& controller);
    // `clock` stamps the samples and picks the hour file of a save; `slice` is the sampler's
    // unit of time: it looks for the link once a slice and sleeps ten slices between samples.
    // The device uses the system clock and 1-second slices; tests pass their own.
    Datastorage(const StatusSource& controller, Clock clock,
                std::chrono::milliseconds slice = std::chrono::seconds(1));
    ~Datastorage();

    Datastorage(const Datastorage&) = delete;
    Datastorage& operator=(const Datastorage&) = delete;

    // The lines of the hour files covering [from, to] (at most the 12 hours before `to`),
    // every `every`-th line counted across the files, then the unsaved samples when `to` lies
    // after the last save. A line that does not hold 21 values, or whose timestamp lies outside
    // its file's hour and the hour before (one cut by a power cut during a save), is skipped
    // and not counted.
    std::string read(uint64_t from, uint64_t to, uint32_t every);
    // Copies the hour files of the last seven days into the device directory `dir`.
    void copyLastWeek(const std::string& dir);
    // Appends the unsaved samples to the file of the current hour and removes old files. A
    // last line left cut by an earlier save is ended first, so it does not spoil a new line.
    void save();
    // The unsaved samples as CSV lines.
    std::string toCsv();
    // From now on saves write nothing. A factory reset calls this before it deletes the history,
    // so that the final save of the shutdown does not write it again; a save already running
    // is finished when this returns. The unsaved samples are dropped and sampling stops.
    void holdBackSaves();

    // The device path of the hour file that holds time `ms`.
    static std::string filePath(uint64_t ms);
    // The hour files whose hour starts at or after the hour of `from` and before `to`, oldest
    // first.
    static std::vector<std::string> filesInRange(uint64_t from, uint64_t to);
    // Vapour-pressure deficit in Pa from air temperature (°C) and relative humidity (%).
    static float vaporPressureDeficit(float temperature, float humidity);
    static Record makeRecord(const ControlStatus& status, uint64_t timestamp);

private:
    void sample();
    bool pause(int slices);
    std::string toCsvLocked() const;

    std::atomic<bool> running{false};
    std::thread sampler;
    std::vector<Record> unsaved;  // guarded by dataLock
    uint64_t lastSave = 0;        // guarded by dataLock
    const StatusSource& controller;

    const Clock clock;
    const std::chrono::milliseconds slice;
    // Held while the unsaved list, `lastSave` or the hour files change, and by a read for its
    // whole length, so that a save running beside a read neither hides samples from it nor
    // shows them twice.
    mutable std::mutex dataLock;
    // Keeps saves (with their clean-up) one at a time.
    std::mutex saveLock;
    std::atomic<bool> savesHeldBack{false};
    // Wakes the sampler from its pauses when the object is destroyed.
    std::mutex wakeLock;
    std::condition_variable wake;
};

}  // namespace vt
