#include "support/GpioWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace vt::test {

using namespace std::chrono_literals;

SysfsWrites::SysfsWrites(const std::string& path) {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make a pipe at " + path);
    // Open for reading and writing: writers never block and the pipe never reports its end.
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    // The thread starts last, once fd is open, because collect reads from it straight away.
    reader = std::thread([this] { collect(); });
}

SysfsWrites::~SysfsWrites() {
    stop = true;
    // The descriptor is closed only after the reader has joined, so no read runs on a closed
    // descriptor.
    reader.join();
    ::close(fd);
}

std::string SysfsWrites::text() const {
    std::lock_guard<std::mutex> guard(mutex);
    return bytes;
}

void SysfsWrites::collect() {
    while (!stop) {
        pollfd entry{fd, POLLIN, 0};
        // The 10 ms bound on poll is what lets the loop notice stop; a timeout or error just loops
        // again.
        if (::poll(&entry, 1, 10) <= 0)
            continue;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            std::lock_guard<std::mutex> guard(mutex);
            bytes.append(buffer, static_cast<size_t>(n));
        }
    }
}

PowerLineSampler::PowerLineSampler(const Sandbox& sandbox) : box(sandbox) {
    sampler = std::thread([this] {
        while (!stop) {
            const auto from = std::chrono::steady_clock::now();
            // Only the first character of the direction file is kept, the 'o' or 'i' at the front
            // of levels.
            std::string levels = box.readFile("/sys/class/gpio/gpio19/direction").substr(0, 1);
            for (int line : {19, 14, 15, 7, 21}) {
                const std::string value =
                    box.readFile("/sys/class/gpio/gpio" + std::to_string(line) + "/value");
                // An empty read shows as '?', so every line keeps its fixed position in levels.
                levels += value.empty() ? '?' : value[0];
            }
            {
                std::lock_guard<std::mutex> guard(mutex);
                taken.push_back({from, std::chrono::steady_clock::now(), levels});
            }
            firstTaken.notify_all();
            std::this_thread::sleep_for(2ms);
        }
    });
    // A power-off counts only with a read before it: whatever the test does next comes after
    // the first read, however late the thread starts on a loaded machine.
    std::unique_lock<std::mutex> guard(mutex);
    firstTaken.wait(guard, [this] { return !taken.empty(); });
}

PowerLineSampler::~PowerLineSampler() {
    stop = true;
    sampler.join();
}

std::vector<PowerLineSampler::Sample> PowerLineSampler::samples() const {
    std::lock_guard<std::mutex> guard(mutex);
    return taken;
}

std::vector<PowerLineSampler::PowerOff> PowerLineSampler::powerOffs() const {
    using std::chrono::milliseconds;
    std::vector<PowerOff> found;
    const std::vector<Sample> all = samples();
    const Sample* before = nullptr;  // the last read that did not see the power off
    const Sample* first = nullptr;
    const Sample* last = nullptr;
    bool othersLow = false;
    for (const Sample& sample : all) {
        if (sample.levels.substr(0, 2) == "o1") {
            if (first == nullptr) {
                first = &sample;
                othersLow = false;
            }
            last = &sample;
            othersLow = othersLow || sample.levels.substr(2) == "0000";
            continue;
        }
        // A stretch seen from its start to its end: the power went off after `before` began
        // reading and came back before `sample` finished.
        if (first != nullptr && before != nullptr) {
            // For samples A 'i…', B 'o1…', C 'o1…', D 'i…', shortest is C.from minus B.at and
            // longest is D.at minus A.from; a stretch with no sample before it, or still running
            // at the last sample, is not reported.
            auto shortest = last->from - first->at;
            // With a single sample in the stretch, last->from minus first->at is that read's own
            // duration negated, so it is clamped to zero.
            if (shortest < shortest.zero())
                shortest = shortest.zero();
            found.push_back({std::chrono::duration_cast<milliseconds>(shortest),
                             std::chrono::duration_cast<milliseconds>(sample.at - before->from),
                             othersLow});
        }
        first = nullptr;
        before = &sample;
    }
    return found;
}

namespace {
constexpr off_t GPIO_BASE = 0x20200000;
}  // namespace

uint32_t gpioSelectRegister(const Sandbox& sandbox, int index) {
    uint32_t value = 0;
    const int mem = ::open(sandbox.path("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        throw std::runtime_error("cannot open the sandbox's dev/mem");
    // Reads four bytes in host byte order at GPIO_BASE plus four per index; the file is closed
    // before the length check, so a short read leaves no descriptor open.
    const ssize_t got = ::pread(mem, &value, sizeof value, GPIO_BASE + 4 * index);
    ::close(mem);
    if (got != static_cast<ssize_t>(sizeof value))
        throw std::runtime_error("cannot read the sandbox's dev/mem");
    return value;
}

void setGpioSelectRegister(const Sandbox& sandbox, int index, uint32_t value) {
    const int mem = ::open(sandbox.path("/dev/mem").c_str(), O_WRONLY | O_CLOEXEC);
    if (mem < 0)
        throw std::runtime_error("cannot open the sandbox's dev/mem");
    const ssize_t put = ::pwrite(mem, &value, sizeof value, GPIO_BASE + 4 * index);
    ::close(mem);
    if (put != static_cast<ssize_t>(sizeof value))
        throw std::runtime_error("cannot write the sandbox's dev/mem");
}

}  // namespace vt::test
