#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "link/BoardProtocol.h"

namespace vt {

// One frame on its way to the board: the header in wire order, the tail (payload and checksum,
// empty for an acknowledgement), how far it has gone out and when its last frame byte went.
// Every frame is followed by ten 0x00 gap bytes; they are part of what the buffer sends.
struct SendBuffer {
    static constexpr size_t GAP_SIZE = 10;

    uint8_t marker[FRAME_MARKER_SIZE] = {'X', 'X', '_', 'Q', 'Z', 'R', 'X', 'X'};
    uint8_t id = 0;
    uint8_t seq = 0;
    uint16_t length = 0;
    std::vector<uint8_t> tail;
    uint16_t position = 0;
    // System-clock milliseconds at which the checksum went out; 0 until the frame has gone out
    // completely since it was built or last rewound.
    uint64_t sentAt = 0;

    // A command frame carrying a copy of `length` bytes at `payload` (null when `length` is 0).
    static std::shared_ptr<SendBuffer> command(COMMAND_IDS id, uint8_t seq, const void* payload,
                                               uint16_t length);
    // The acknowledgement of the board's data frame with sequence number `acked`.
    static std::shared_ptr<SendBuffer> acknowledgement(uint8_t acked);

    // Bytes the buffer sends in all: header, tail and gap.
    size_t size() const { return FRAME_HEADER_SIZE + tail.size() + GAP_SIZE; }
    bool hasNext() const { return position < size(); }
    // The byte at the current position; advances the position and, when the byte is the
    // checksum, stamps `sentAt` with `nowMs` (an acknowledgement, never resent, is not stamped).
    uint8_t next(uint64_t nowMs);
    uint8_t headerByte(size_t index) const;

    // True when the frame went out completely and more than `periodMs` have passed since. The
    // difference is taken as unsigned, so a clock set back makes it huge and the frame is due.
    bool resendDue(uint64_t nowMs, uint64_t periodMs) const;
    void rewind();
};

}  // namespace vt
