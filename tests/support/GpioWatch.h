#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Sandbox.h"

namespace vt::test {

// A sysfs control file of the sandbox (export, unexport) replaced by a pipe whose bytes are
// collected, so that every write is seen in order; a plain file keeps only the last one.
class SysfsWrites {
public:
    // `path` is a real path.
    explicit SysfsWrites(const std::string& path);
    ~SysfsWrites();
    SysfsWrites(const SysfsWrites&) = delete;
    SysfsWrites& operator=(const SysfsWrites&) = delete;

    std::string text() const;

private:
    void collect();

    int fd = -1;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::string bytes;
    std::thread reader;
};

// Samples the sandbox's files of the board's power-cycle lines every few milliseconds, from a
// first read taken before the constructor returns.
class PowerLineSampler {
public:
    struct Sample {
        // The files were read between these two moments.
        std::chrono::steady_clock::time_point from;
        std::chrono::steady_clock::time_point at;
        // 'o' or 'i' for the direction of line 19, then the first character of the values of
        // lines 19, 14, 15, 7 and 21.
        std::string levels;
    };
    // A stretch in which line 19 was an output at 1: the board without power. Its true length
    // lies between the two bounds however late the sampler ran: `shortest` spans only reads that
    // saw it off, `longest` reaches the reads on either side that saw it on.
    struct PowerOff {
        std::chrono::milliseconds shortest;
        std::chrono::milliseconds longest;
        bool othersLow;  // 14, 15, 7 and 21 were all seen at 0 meanwhile
    };

    explicit PowerLineSampler(const Sandbox& sandbox);
    ~PowerLineSampler();
    PowerLineSampler(const PowerLineSampler&) = delete;
    PowerLineSampler& operator=(const PowerLineSampler&) = delete;

    std::vector<Sample> samples() const;
    std::vector<PowerOff> powerOffs() const;

private:
    const Sandbox& box;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::condition_variable firstTaken;
    std::vector<Sample> taken;
    std::thread sampler;
};

// The function-select register `index` of the GPIO block in the sandbox's dev/mem file.
uint32_t gpioSelectRegister(const Sandbox& sandbox, int index);
void setGpioSelectRegister(const Sandbox& sandbox, int index, uint32_t value);

}  // namespace vt::test
