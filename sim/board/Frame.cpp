/*
 * Builds the board's outgoing frames and acknowledgements, converts bytes to and from hex text,
 * and pulls incoming frames out of a byte stream. FrameParser receives one byte at a time through
 * feed and rescans its pending buffer after each one, emitting every frame that is now complete
 * and dropping bytes that cannot start a frame.
 */
#include "board/Frame.h"

#include <cstring>
#include <stdexcept>

#include "link/BoardProtocol.h"

namespace vt::boardsim {

Bytes encodeFrame(uint8_t id, uint8_t seq, const Bytes& payload) {
    Bytes frame(FRAME_MARKER, FRAME_MARKER + FRAME_MARKER_SIZE);
    frame.push_back(id);
    frame.push_back(seq);
    // The length goes out low byte first: a 300-byte payload gives 0x2C, then 0x01.
    frame.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The checksum is the XOR of every byte before it, marker included, so the XOR over a whole
    // valid frame is 0, which is what scan checks.
    uint8_t check = 0;
    for (uint8_t byte : frame)
        check ^= byte;
    frame.push_back(check);
    return frame;
}

Bytes encodeAck(uint8_t seq) {
    Bytes frame(FRAME_MARKER, FRAME_MARKER + FRAME_MARKER_SIZE);
    frame.push_back(CMD_ACK);
    frame.push_back(0);
    frame.push_back(seq);
    frame.push_back(seq ^ ACK_CHECK_CONSTANT);
    return frame;
}

std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

Bytes fromHex(const std::string& text) {
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit in '" + text + "'");
    };
    // The length is checked first, so the loop can always read text[i + 1].
    if (text.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits");
    Bytes bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    }
    return bytes;
}

void FrameParser::feed(uint8_t byte, std::vector<Event>& events) {
    pending.push_back(byte);
    scan(events);
}

bool FrameParser::markerPrefixAt(size_t index) const {
    // Near the end of the buffer only the bytes present are compared, so a marker split across
    // reads stays pending as a possible frame start.
    size_t available = std::min(FRAME_MARKER_SIZE, pending.size() - index);
    return std::memcmp(pending.data() + index, FRAME_MARKER, available) == 0;
}

void FrameParser::scan(std::vector<Event>& events) {
    for (;;) {
        size_t start = 0;
        // Bytes before the first possible marker can never begin a frame and are discarded.
        while (start < pending.size() && !markerPrefixAt(start))
            ++start;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
        if (pending.size() < FRAME_HEADER_SIZE)
            return;

        // The id follows the 8-byte marker; in an acknowledgement, bytes 10 and 11 carry the
        // acknowledged seq and its check instead of a length.
        uint8_t id = pending[8];
        if (id == CMD_ACK) {
            if ((pending[10] ^ ACK_CHECK_CONSTANT) == pending[11]) {
                events.push_back(Event{true, CMD_ACK, pending[10], {}});
                pending.erase(pending.begin(), pending.begin() + ACK_FRAME_SIZE);
            } else {
                ++broken;
                // Dropping a single byte makes the next pass look for a marker starting at the
                // byte after this one.
                pending.erase(pending.begin());
            }
            continue;
        }
        size_t length = pending[10] | static_cast<size_t>(pending[11]) << 8;
        if (length > MAX_PAYLOAD_SIZE) {
            ++broken;
            pending.erase(pending.begin());
            continue;
        }
        size_t total = FRAME_HEADER_SIZE + length + 1;
        // A header that passes these checks but lacks the rest of its frame waits for more input
        // rather than being judged.
        if (pending.size() < total)
            return;
        uint8_t check = 0;
        for (size_t i = 0; i < total; ++i)
            check ^= pending[i];
        if (check != 0) {
            ++broken;
            pending.erase(pending.begin());
            continue;
        }
        Event event;
        event.id = id;
        event.seq = pending[9];
        event.payload.assign(pending.begin() + FRAME_HEADER_SIZE, pending.begin() + total - 1);
        events.push_back(std::move(event));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
    }
}

}  // namespace vt::boardsim
