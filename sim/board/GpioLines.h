#pragma once

// What the board sees of the Linux board's GPIO lines, read from the sandbox's sysfs files.
// A line drives the board only while its direction is "out": the sandbox's files exist from
// the start with direction "in", as undriven lines.

#include <string>

namespace vt::boardsim {

struct GpioLevels {
    bool powerCut = false;    // GPIO 19 driven high: the board has no power
    bool resetHeld = false;   // GPIO 7 driven low: the board is held in reset
    bool bootSelect = false;  // GPIO 21 driven low: a released reset starts the bootloader

    bool operator==(const GpioLevels& other) const {
        return powerCut == other.powerCut && resetHeld == other.resetHeld &&
               bootSelect == other.bootSelect;
    }
    bool operator!=(const GpioLevels& other) const { return !(*this == other); }
};

class GpioLines {
public:
    explicit GpioLines(std::string root) : root(std::move(root)) {}

    GpioLevels read() const;

    // "in", "out 0", "out 1" or "absent", for the state report.
    std::string describe(int pin) const;

private:
    // 0 or 1 when the line is driven, -1 when it is not.
    int driven(int pin) const;

    std::string root;
};

}  // namespace vt::boardsim
