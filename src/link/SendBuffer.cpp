/*
 * Builds outgoing frames and hands them out byte by byte. A command's tail is a copy of its
 * payload plus a checksum that XORs header and payload to zero. An acknowledgement has no tail and
 * packs its number and check into the length field. next walks header, tail and gap, stamping the
 * time at the checksum so resendDue can time a resend and rewind can start over.
 */
#include "link/SendBuffer.h"

#include <cstring>

namespace vt {

std::shared_ptr<SendBuffer> SendBuffer::command(COMMAND_IDS id, uint8_t seq, const void* payload,
                                                uint16_t length) {
    auto buffer = std::make_shared<SendBuffer>();
    buffer->id = id;
    buffer->seq = seq;
    buffer->length = length;
    // One byte past the payload holds the checksum.
    buffer->tail.resize(size_t{length} + 1);
    if (length > 0)
        std::memcpy(buffer->tail.data(), payload, length);
    uint8_t checksum = 0;
    for (size_t i = 0; i < FRAME_HEADER_SIZE; ++i)
        checksum ^= buffer->headerByte(i);
    for (size_t i = 0; i < length; ++i)
        checksum ^= buffer->tail[i];
    buffer->tail[length] = checksum;
    return buffer;
}

std::shared_ptr<SendBuffer> SendBuffer::acknowledgement(uint8_t acked) {
    auto buffer = std::make_shared<SendBuffer>();
    buffer->id = CMD_ACK;
    buffer->seq = 0;
    // The two length bytes carry the acknowledged number and its check, low byte first.
    const uint8_t check = acked ^ ACK_CHECK_CONSTANT;
    buffer->length = static_cast<uint16_t>(acked | (check << 8));
    return buffer;
}

uint8_t SendBuffer::headerByte(size_t index) const {
    if (index < FRAME_MARKER_SIZE)
        return marker[index];
    switch (index) {
        case 8:
            return id;
        case 9:
            return seq;
        case 10:
            return static_cast<uint8_t>(length & 0xFF);
        default:
            return static_cast<uint8_t>(length >> 8);
    }
}

uint8_t SendBuffer::next(uint64_t nowMs) {
    const size_t p = position++;
    if (p < FRAME_HEADER_SIZE)
        return headerByte(p);
    const size_t t = p - FRAME_HEADER_SIZE;
    if (t < tail.size()) {
        if (t + 1 == tail.size())
            sentAt = nowMs;
        return tail[t];
    }
    // Gap bytes, all zero; with a 4-byte payload, positions 12 to 16 are tail and 17 to 26 gap,
    // size() being 27.
    return 0x00;
}

bool SendBuffer::resendDue(uint64_t nowMs, uint64_t periodMs) const {
    // A zero sentAt means the frame has not fully gone out, so a frame still being sent is never
    // due.
    return sentAt != 0 && nowMs - sentAt > periodMs;
}

void SendBuffer::rewind() {
    sentAt = 0;
    position = 0;
}

}  // namespace vt
