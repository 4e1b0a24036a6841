#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/BoardProtocol.h"

namespace vt {

// Finds and checks the board's frames in the incoming byte stream, one byte at a time.
// While hunting, a 12-byte window slides over the bytes until its first eight hold the marker;
// a data header then switches to collecting its payload and checksum, and an acknowledgement is
// checked in the window itself. Filler and gap bytes between frames simply slide through.
class ReceiveState {
public:
    enum class Mode { Hunting, Collecting };

    // Feeds one byte. Afterwards `complete()` tells whether it finished an intact frame (or a
    // valid acknowledgement); both flags hold for this one byte only.
    void feed(uint8_t byte);

    bool complete() const { return frameComplete; }
    bool isAcknowledgement() const { return frameIsAck; }
    Mode mode() const { return state; }

    // The header of the last frame found: id, sequence number, payload length.
    const std::array<uint8_t, FRAME_HEADER_SIZE>& header() const { return window; }
    uint8_t id() const { return window[8]; }
    uint8_t seq() const { return window[9]; }
    uint16_t length() const { return static_cast<uint16_t>(window[10] | (window[11] << 8)); }
    // The sequence number an acknowledgement acknowledges.
    uint8_t acked() const { return window[10]; }
    // The payload of the completed frame, followed by its checksum byte.
    const uint8_t* payload() const { return buffer.data(); }

private:
    bool windowHoldsMarker() const;

    Mode state = Mode::Hunting;
    std::array<uint8_t, FRAME_HEADER_SIZE> window{};
    std::vector<uint8_t> buffer;
    uint16_t count = 0;
    bool frameComplete = false;
    bool frameIsAck = false;
};

}  // namespace vt
