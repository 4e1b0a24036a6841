#pragma once

// What the board sees of the Linux board's GPIO lines, read from the sandbox's sysfs files.
// A line drives the board only while its direction is "out" (at the level of its value file),
// "high" or "low": the sandbox's files exist from the start with direction "in", as undriven
// lines. The UART lines 14 and 15 carry the serial
// line only while their function-select bits in the sandbox's dev/mem say ALT5 (the mini-UART),
// as the Linux board's GPIO registers do.

#include <string>

namespace vt::boardsim {

struct GpioLevels {
    bool powerCut = false;    // GPIO 19 driven high: the board has no power
    bool resetHeld = false;   // GPIO 7 driven low: the board is held in reset
    bool bootSelect = false;  // GPIO 21 driven low: a released reset starts the bootloader
    bool uartCut = false;     // GPIO 14 or 15 not in ALT5: no byte passes either way

    bool operator==(const GpioLevels& other) const {
        return powerCut == other.powerCut && resetHeld == other.resetHeld &&
               bootSelect == other.bootSelect && uartCut == other.uartCut;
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
    // False while line 14 or 15 has another function than ALT5. A root without the register
    // block (no dev/mem, or one too short) leaves the UART as it is, connected.
    bool uartInAlt5() const;

    std::string root;
};

}  // namespace vt::boardsim
