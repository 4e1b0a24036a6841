/*
 * Builds the board's frames, acknowledgements and filler, and parses the service's output into
 * WireItems. A frame is the marker, id, seq, a two-byte little-endian payload length, the payload
 * and an XOR checksum. An acknowledgement is the marker, id 0, seq 0, the acknowledged seq and a
 * check byte. WireReader buffers input in `pending` and parses items off its front until one is
 * incomplete.
 */
#include "support/BoardWire.h"

#include <algorithm>

namespace vt::test {
namespace {

const std::string MARKER = "XX_QZRXX";

}  // namespace

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes filler(size_t count) {
    return Bytes(count, 'X');
}

// For a 3-byte payload the frame is 8 marker bytes, 4 header bytes, 3 payload bytes and 1
// checksum, 16 in all.
Bytes boardFrame(uint8_t id, uint8_t seq, const Bytes& payload) {
    Bytes frame = bytesOf(MARKER);
    frame.push_back(id);
    frame.push_back(seq);
    frame.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.insert(frame.end(), payload.begin(), payload.end());
    uint8_t sum = 0;
    // The checksum is the XOR of every byte before it, so the XOR over the whole frame is 0, which
    // parseOne checks.
    for (uint8_t b : frame)
        sum ^= b;
    frame.push_back(sum);
    return frame;
}

Bytes boardAck(uint8_t seq) {
    Bytes ack = bytesOf(MARKER);
    ack.push_back(0);
    ack.push_back(0);
    ack.push_back(seq);
    ack.push_back(static_cast<uint8_t>(seq ^ 0x17));
    return ack;
}

void WireReader::feed(const Bytes& bytes) {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    while (parseOne()) {
    }
}

// Consumes one item from the front of `pending`; false when more bytes are needed first.
bool WireReader::parseOne() {
    if (pending.empty())
        return false;
    const size_t prefix = std::min(pending.size(), MARKER.size());
    const bool markerSoFar = std::equal(pending.begin(), pending.begin() + prefix, MARKER.begin());
    // Input that matches the marker as far as it goes waits until the 12 bytes up to the length
    // field have arrived, so a marker split across chunks is not read as stray bytes.
    if (markerSoFar && pending.size() < 12)
        return false;
    if (markerSoFar) {
        WireItem item;
        item.id = pending[8];
        item.seq = pending[9];
        size_t size = 12;
        // Id 0 marks an acknowledgement of a fixed 12 bytes; its check byte must equal the
        // acknowledged seq XOR 0x17.
        if (item.id == 0) {
            item.kind = WireItem::Kind::Ack;
            item.acked = pending[10];
            item.intact = pending[11] == (pending[10] ^ 0x17);
        } else {
            item.kind = WireItem::Kind::Frame;
            // The length is little-endian: bytes 3 and 1 give 259, so the frame waits until 12 +
            // 259 + 1 = 272 bytes are pending.
            const size_t length = pending[10] | (pending[11] << 8);
            size = 12 + length + 1;
            if (pending.size() < size)
                return false;
            item.payload.assign(pending.begin() + 12, pending.begin() + 12 + length);
            uint8_t sum = 0;
            for (size_t i = 0; i < size; ++i)
                sum ^= pending[i];
            item.intact = sum == 0;
        }
        item.raw.assign(pending.begin(), pending.begin() + size);
        pending.erase(pending.begin(), pending.begin() + size);
        parsed.push_back(std::move(item));
        return true;
    }
    const uint8_t byte = pending.front();
    pending.erase(pending.begin());
    // A zero after a frame or acknowledgement adds to its gap; after filler, after a stray byte or
    // with nothing parsed yet, it becomes a stray item.
    if (byte == 0 && !parsed.empty() && parsed.back().kind != WireItem::Kind::Filler &&
        parsed.back().kind != WireItem::Kind::Stray) {
        ++parsed.back().gap;
        return true;
    }
    WireItem item;
    item.kind = byte == 'X' ? WireItem::Kind::Filler : WireItem::Kind::Stray;
    item.raw = {byte};
    parsed.push_back(std::move(item));
    return true;
}

std::vector<WireItem> WireReader::frames() const {
    std::vector<WireItem> result;
    for (const auto& item : parsed) {
        if (item.kind == WireItem::Kind::Frame)
            result.push_back(item);
    }
    return result;
}

std::vector<WireItem> WireReader::acks() const {
    std::vector<WireItem> result;
    for (const auto& item : parsed) {
        if (item.kind == WireItem::Kind::Ack)
            result.push_back(item);
    }
    return result;
}

size_t WireReader::strays() const {
    return static_cast<size_t>(std::count_if(parsed.begin(), parsed.end(), [](const WireItem& i) {
        return i.kind == WireItem::Kind::Stray;
    }));
}

}  // namespace vt::test
