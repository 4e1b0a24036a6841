/*
 * Measures two costs of Datastorage inside a throwaway device root: reading a twelve-hour window
 * from hour files written beforehand, and rendering the records a save would write. Each benchmark
 * creates the TemporaryRoot first, so the store's paths resolve under it, and the store last, so
 * the store is destroyed before the console and the root are restored. SilentController keeps the
 * read benchmark free of samples. GatedController feeds a fixed number of samples and then parks
 * the sampler until release().
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>

#include "platform/Platform.h"
#include "records/Datastorage.h"
#include "records/NumberFormat.h"

namespace {

using vt::Datastorage;

constexpr uint64_t HOUR = 3600000;
// A multiple of HOUR, so windows measured from it start on an hour boundary and their file count
// below is exact.
constexpr uint64_t BASE_HOUR = 1700000000000 - 1700000000000 % HOUR;

ControlStatus typicalStatus() {
    // Value-initialised, so every field not assigned below is zero.
    ControlStatus status{};
    status.temperature = 24.37f;
    status.humidity = 58.2f;
    status.co2 = 612.0f;
    status.ph = 6.12f;
    status.ec = 1.873f;
    status.nl_temp = 20.94f;
    status.light = 1.0f;
    status.light_percent = 87.5f;
    status.heating = 0.0f;
    status.dehumidify = 1.0f;
    status.humidify = 0.0f;
    status.co2_vent = 0.0f;
    status.fan_out = 43.2f;
    status.fan_rpm = 1287.0f;
    status.is_day = 1.0f;
    status.dosing_ec = 0.0f;
    status.dosing_phup = 0.0f;
    status.dosing_phdown = 0.0f;
    status.chiller = 0.0f;
    return status;
}

// A device root in a temporary directory for as long as the benchmark runs.
class TemporaryRoot {
public:
    TemporaryRoot() {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern sits in a
        // writable std::string and dir is taken from it only afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "vt-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        std::filesystem::create_directories(dir + "/data/csvs");
        vt::platform::setRoot(dir);
    }
    ~TemporaryRoot() {
        // Sets the root back to "/", not to whatever it was before, then deletes the whole tree
        // along with the files the store wrote.
        vt::platform::setRoot("/");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

// Keeps the console lines of the store out of the benchmark's report.
class SilencedConsole {
public:
    // The member order matters: sink is declared before saved, so it is already constructed when
    // its address goes to std::cout.
    SilencedConsole() : saved(std::cout.rdbuf(&sink)) {}
    ~SilencedConsole() { std::cout.rdbuf(saved); }

private:
    struct Sink : std::streambuf {
        // Returning the character rather than EOF reports each write as done while dropping it, so
        // std::cout never enters a failed state.
        int overflow(int c) override { return c; }
    } sink;
    std::streambuf* saved;
};

// A controller whose link never comes up: the store only serves reads.
class SilentController : public vt::StatusSource {
public:
    ControlStatus getStatus() const override { return typicalStatus(); }
    bool isLinkUp() const override { return false; }
    uint64_t statusReports() const override { return 0; }
};

// A controller that hands out `limit` statuses, then holds the sampler until released.
class GatedController : public vt::StatusSource {
public:
    explicit GatedController(int limit) : remaining(limit) {}
    // Blocks while the quota is spent and release() has not been called. After release, every call
    // returns at once.
    ControlStatus getStatus() const override {
        std::unique_lock<std::mutex> guard(lock);
        opened.wait(guard, [this] { return released || remaining > 0; });
        if (remaining > 0)
            --remaining;
        return typicalStatus();
    }
    bool isLinkUp() const override { return true; }
    // A report before every look: every look takes a sample.
    uint64_t statusReports() const override { return ++reports; }
    void release() {
        {
            std::lock_guard<std::mutex> guard(lock);
            released = true;
        }
        opened.notify_all();
    }

private:
    // These fields are mutable because the const StatusSource methods consume the quota and count
    // reports. reports is atomic because statusReports reads it without the lock.
    mutable std::mutex lock;
    mutable std::condition_variable opened;
    mutable int remaining;
    bool released = false;
    mutable std::atomic<uint64_t> reports{0};
};

std::string typicalLine(uint64_t timestamp) {
    const Datastorage::Record r = Datastorage::makeRecord(typicalStatus(), timestamp);
    const float fields[] = {r.temperature, r.humidity,  r.vpd,         r.co2,           r.ph,
                            r.ec,          r.nl_temp,   r.light,       r.light_percent, r.heating,
                            r.dehumidify,  r.humidify,  r.co2_vent,    r.fan_out,       r.fan_rpm,
                            r.is_day,      r.dosing_ec, r.dosing_phup, r.dosing_phdown, r.chiller};
    std::string line;
    for (float field : fields)
        line += vt::formatNumber(field) + ";";
    return line + std::to_string(timestamp) + "\n";
}

// GET /api/data for the longest window: 12 hours of samples every 10 s, 4320 lines spread
// over the 13 hour files that the window touches.
void BM_ReadTwelveHours(benchmark::State& state) {
    TemporaryRoot root;
    // to lies half an hour past hour 12, so from is half an hour past BASE_HOUR and the window
    // touches hours 0 to 12: 13 files.
    const uint64_t to = BASE_HOUR + 12 * HOUR + 1800000;
    const uint64_t from = to - 12 * HOUR;
    const auto files = Datastorage::filesInRange(from, to);
    if (files.size() != 13)
        throw std::logic_error("window does not cover 13 files");
    size_t lines = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        std::ofstream out(vt::platform::path(files[i]), std::ios::binary);
        // 4320 / 13 = 332 remainder 4, so the first four files get 333 lines and the other nine
        // get 332: 4 × 333 + 9 × 332 = 4320.
        const size_t count = 4320 / 13 + (i < 4320 % 13 ? 1 : 0);
        // Timestamps advance 10 s per line and run on from one file into the next.
        for (size_t n = 0; n < count; ++n, ++lines)
            out << typicalLine(from + lines * 10000);
    }
    SilentController controller;
    SilencedConsole quiet;
    Datastorage store(controller, [] { return BASE_HOUR; });
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = store.read(from, to, 1);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadTwelveHours)->Unit(benchmark::kMicrosecond);

// The text of one save at the device's pace: ten minutes of samples.
void BM_ToCsvSixtyRecords(benchmark::State& state) {
    TemporaryRoot root;
    GatedController controller(60);
    SilencedConsole quiet;
    Datastorage store(
        controller, [] { return BASE_HOUR; }, std::chrono::milliseconds(0));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text;
    // Waits until at least 60 lines are buffered, giving up after 30 s. GatedController gives out
    // exactly 60 statuses, so no further samples arrive while the loop below is timed.
    while ((text = store.toCsv()).size() == 0 || std::count(text.begin(), text.end(), '\n') < 60) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("no samples");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto _ : state) {
        std::string csv = store.toCsv();
        benchmark::DoNotOptimize(csv);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    // Lets a sampler blocked in getStatus return before the store is destroyed at the end of the
    // scope.
    controller.release();
}
BENCHMARK(BM_ToCsvSixtyRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
