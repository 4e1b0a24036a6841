#include "board/GpioLines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace vt::boardsim {
namespace {

// The first bytes of a small sysfs-like file; empty when it cannot be read.
std::string readHead(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buffer[16];
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : "";
}

}  // namespace

int GpioLines::driven(int pin) const {
    std::string base = root + "/sys/class/gpio/gpio" + std::to_string(pin) + "/";
    const std::string direction = readHead(base + "direction");
    // "high" and "low" make the line an output at that level in one write; the kernel then
    // reads the direction back as "out". Here the file keeps the word until the next write.
    if (direction.compare(0, 4, "high") == 0)
        return 1;
    if (direction.compare(0, 3, "low") == 0)
        return 0;
    if (direction.compare(0, 3, "out") != 0)
        return -1;
    std::string value = readHead(base + "value");
    if (value.empty())
        return -1;
    return value[0] == '0' ? 0 : 1;
}

bool GpioLines::uartInAlt5() const {
    // Function-select register 1 (lines 10-19) of the block at physical 0x20200000: three
    // bits per line, ALT5 is 010.
    constexpr off_t SELECT_REGISTER_1 = 0x20200000 + 4;
    constexpr uint32_t ALT5 = 2;
    int fd = ::open((root + "/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    uint32_t select = 0;
    ssize_t count = ::pread(fd, &select, sizeof select, SELECT_REGISTER_1);
    ::close(fd);
    if (count != static_cast<ssize_t>(sizeof select))
        return true;
    return ((select >> 12) & 7u) == ALT5 && ((select >> 15) & 7u) == ALT5;
}

GpioLevels GpioLines::read() const {
    GpioLevels levels;
    levels.powerCut = driven(19) == 1;
    levels.resetHeld = driven(7) == 0;
    levels.bootSelect = driven(21) == 0;
    levels.uartCut = !uartInAlt5();
    return levels;
}

std::string GpioLines::describe(int pin) const {
    std::string base = root + "/sys/class/gpio/gpio" + std::to_string(pin) + "/";
    std::string direction = readHead(base + "direction");
    if (direction.empty())
        return "absent";
    int level = driven(pin);
    if (level < 0)
        return "in";
    return level == 0 ? "out 0" : "out 1";
}

}  // namespace vt::boardsim
