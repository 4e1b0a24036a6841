/*
 * Advances the frame search one byte at a time: hunting slides the header window until it holds
 * the marker, and collecting fills in the payload and checksum, after which the whole frame is
 * checked.
 */
#include "link/ReceiveState.h"

#include <algorithm>
#include <cstring>

namespace vt {

bool ReceiveState::windowHoldsMarker() const {
    return std::memcmp(window.data(), FRAME_MARKER, FRAME_MARKER_SIZE) == 0;
}

void ReceiveState::feed(uint8_t byte) {
    frameComplete = false;
    frameIsAck = false;

    if (state == Mode::Collecting) {
        buffer[count++] = byte;
        if (count < buffer.size())
            return;
        uint8_t sum = 0;
        for (uint8_t b : window)
            sum ^= b;
        for (uint8_t b : buffer)
            sum ^= b;
        // The checksum makes the XOR of header, payload and checksum zero; hunting resumes whether
        // or not it matched.
        frameComplete = sum == 0;
        state = Mode::Hunting;
        return;
    }

    std::rotate(window.begin(), window.begin() + 1, window.end());
    window.back() = byte;
    if (!windowHoldsMarker())
        return;

    if (id() != CMD_ACK) {
        // A length beyond what a frame may carry is a false or damaged header: keep hunting.
        if (length() > MAX_PAYLOAD_SIZE)
            return;
        // The extra byte holds the checksum.
        buffer.assign(size_t{length()} + 1, 0);
        count = 0;
        state = Mode::Collecting;
        return;
    }
    if (window[11] == (window[10] ^ ACK_CHECK_CONSTANT)) {
        frameComplete = true;
        frameIsAck = true;
    }
}

}  // namespace vt
