#pragma once

// GPIO lines of the BCM2835: plain output levels through the kernel's sysfs interface, and the
// function-select registers (through /dev/mem) to give a line back its alternate function after
// it was driven as a plain output.
//
// All paths are device paths, rooted through the platform seam.

#include <cstdint>
#include <exception>
#include <string>

namespace vt {

// A sysfs GPIO file that could not be opened or written.
class GPIOException : public std::exception {
public:
    explicit GPIOException(std::string message) : message(std::move(message)) {}
    ~GPIOException() override;
    const char* what() const noexcept override;

private:
    std::string message;
};

namespace gpio {

// The GPIO register block (4096 bytes from physical 0x20200000), mapped on the first call and
// kept for the life of the process; concurrent first calls map it once.
// Throws the text "can't open /dev/mem \n" when /dev/mem cannot be opened, and the integer -1
// when the mapping fails.
volatile uint32_t* mapRegisters();

// Selects the alternate function ALT0..ALT5 named by `alt` for `pin` (5 and above mean ALT5).
void setAltFunction(int32_t pin, int32_t alt);

// Writes `value` into the file at the device path `path` in one write, without a line end.
// Throws GPIOException "Failed to open <path>" or "Failed to write to <path>".
void writeFile(const std::string& path, const std::string& value);

// True while the line is exported (its sysfs directory exists).
bool isExported(int32_t pin);

// A line that is exported already (left so by a run that was killed before it gave the line
// back) is used as it is: the kernel's refusal to export it again is not an error.
void exportPin(int32_t pin);
void unexportPin(int32_t pin);
// `direction` is written unchanged: "out" (an output, low until a value is written), or "low"
// and "high" (an output at that level from the first moment, without a glitch).
void setDirection(int32_t pin, const std::string& direction);
void setValue(int32_t pin, int32_t value);

}  // namespace gpio
}  // namespace vt
