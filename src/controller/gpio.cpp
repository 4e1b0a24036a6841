/*
 * Drives the board's GPIO lines in two ways: plain levels through sysfs files, each written as one
 * open, write and close with every failure turned into a GPIOException, and alternate functions
 * through the function-select registers of a block mapped from /dev/mem once per process.
 * exportPin accepts a line that is already exported, so a sequence can be rerun over lines an
 * earlier run left behind.
 */
#include "controller/gpio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Platform.h"

namespace vt {

GPIOException::~GPIOException() = default;

const char* GPIOException::what() const noexcept {
    return message.c_str();
}

namespace gpio {
namespace {

constexpr off_t GPIO_BASE = 0x20200000;
constexpr size_t GPIO_BLOCK_SIZE = 4096;

// The descriptor is closed at once because the mapping stays valid without it; the failures here
// throw a string or an int, not a GPIOException.
volatile uint32_t* mapBlock() {
    int fd = ::open(platform::path("/dev/mem").c_str(), O_RDWR | O_SYNC);
    if (fd < 0)
        throw "can't open /dev/mem \n";
    void* block =
        ::mmap(nullptr, GPIO_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, GPIO_BASE);
    ::close(fd);
    if (block == MAP_FAILED)
        throw -1;
    return static_cast<volatile uint32_t*>(block);
}

// The function-select code of ALT0..ALT5 (ALT4 and ALT5 sit below ALT0 in the encoding).
uint32_t altCode(int32_t alt) {
    // ALT0 gives 4 and ALT3 gives 7; ALT4 gives 3, and any value of 5 or more falls through to 2.
    if (alt <= 3)
        return static_cast<uint32_t>(alt + 4);
    if (alt == 4)
        return 3;
    return 2;
}

}  // namespace

volatile uint32_t* mapRegisters() {
    // A static initialiser runs once even when several threads arrive together; when it
    // throws, the next call tries again.
    static volatile uint32_t* const registers = mapBlock();
    return registers;
}

void setAltFunction(int32_t pin, int32_t alt) {
    // Each select register holds ten pins of three bits each, so pin 14 uses register 1 at shift
    // 12.
    const int32_t reg = pin / 10;
    const int32_t shift = (pin % 10) * 3;
    volatile uint32_t* registers = mapRegisters();
    // The field is cleared in a first write so that the OR below sets exactly the new code;
    // between the two writes the field holds 0.
    registers[reg] = registers[reg] & ~(7u << shift);
    registers = mapRegisters();
    registers[reg] = registers[reg] | (altCode(alt) << shift);
}

void writeFile(const std::string& path, const std::string& value) {
    int fd = ::open(platform::path(path).c_str(), O_WRONLY);
    if (fd < 0)
        throw GPIOException("Failed to open " + path);
    ssize_t written = ::write(fd, value.data(), value.size());
    ::close(fd);
    // A short write counts as a failure, since the value must arrive in a single write.
    if (written < 0 || static_cast<size_t>(written) < value.size()) {
        throw GPIOException("Failed to write to " + path);
    }
}

bool isExported(int32_t pin) {
    struct stat info {};
    const std::string directory = platform::path("/sys/class/gpio/gpio" + std::to_string(pin));
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void exportPin(int32_t pin) {
    try {
        writeFile("/sys/class/gpio/export", std::to_string(pin));
    } catch (const GPIOException&) {
        // Writing to export fails for a line that is already exported; the error is thrown on only
        // when the line's directory is absent.
        if (!isExported(pin))
            throw;
    }
}

void unexportPin(int32_t pin) {
    writeFile("/sys/class/gpio/unexport", std::to_string(pin));
}

void setDirection(int32_t pin, const std::string& direction) {
    writeFile("/sys/class/gpio/gpio" + std::to_string(pin) + "/direction", direction);
}

void setValue(int32_t pin, int32_t value) {
    writeFile("/sys/class/gpio/gpio" + std::to_string(pin) + "/value", std::to_string(value));
}

}  // namespace gpio
}  // namespace vt
