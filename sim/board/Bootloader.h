#pragma once

// The board's bootloader: echoes every byte it receives, waits for "_QZR", then the image
// size (big-endian u16) and the image bytes, and answers "_QZR" when it has taken the image.

#include <cstdint>
#include <string>

#include "board/Frame.h"

namespace vt::boardsim {

// Faults of one upload session.
struct BootFault {
    enum class Kind { None, WrongEcho, NoFinal, Silent };
    Kind kind = Kind::None;
    size_t dataByte = 0;  // WrongEcho: the 1-based image byte whose echo is wrong
};

class Bootloader {
public:
    enum class Phase { Handshake, SizeHigh, SizeLow, Data };
    enum class Outcome { Pending, Taken, Refused };

    // Starts listening for a handshake with the faults of the coming session.
    void begin(BootFault fault);

    // Feeds one received byte; appends what the bootloader sends back to `out`. Returns
    // Taken once the last image byte arrived and the image is accepted, Refused when the
    // session's fault withholds the final "_QZR" (the image is then discarded).
    Outcome feed(uint8_t byte, Bytes& out);

    const Bytes& image() const { return received; }
    Phase phase() const { return state; }
    bool sessionStarted() const { return state != Phase::Handshake || matched > 0; }
    size_t expectedSize() const { return size; }

private:
    BootFault fault;
    Phase state = Phase::Handshake;
    size_t matched = 0;
    size_t size = 0;
    Bytes received;
};

// The version a sandbox image carries: the text after "VERSION=" on the first line that
// starts with it (a trailing carriage return is not part of it); empty when there is none.
std::string imageVersion(const Bytes& image);

// A sandbox firmware image of exactly `size` bytes: the line "VERSION=<version>", Intel-HEX
// style data records and the end-of-file record. Throws std::invalid_argument when `size`
// is too small to hold the version line and the end record.
Bytes makeImage(const std::string& version, size_t size);

}  // namespace vt::boardsim
