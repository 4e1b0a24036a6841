#include "board/GpioLines.h"

#include <fcntl.h>
#include <unistd.h>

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
    if (readHead(base + "direction").compare(0, 3, "out") != 0)
        return -1;
    std::string value = readHead(base + "value");
    if (value.empty())
        return -1;
    return value[0] == '0' ? 0 : 1;
}

GpioLevels GpioLines::read() const {
    GpioLevels levels;
    levels.powerCut = driven(19) == 1;
    levels.resetHeld = driven(7) == 0;
    levels.bootSelect = driven(21) == 0;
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
