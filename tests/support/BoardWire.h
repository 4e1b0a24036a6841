#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt::test {

// The board's side of the wire, written apart from the service's framing code so that a fault
// of one cannot hide in the other.
using Bytes = std::vector<uint8_t>;

Bytes boardFrame(uint8_t id, uint8_t seq, const Bytes& payload = {});
Bytes boardAck(uint8_t seq);
Bytes filler(size_t count);
Bytes bytesOf(const std::string& text);

// One thing the service put on the wire.
struct WireItem {
    enum class Kind { Frame, Ack, Filler, Stray };
    Kind kind = Kind::Stray;
    uint8_t id = 0;
    uint8_t seq = 0;
    uint8_t acked = 0;
    Bytes payload;
    bool intact = false;  // checksum (frame) or check byte (acknowledgement) right
    size_t gap = 0;       // 0x00 bytes that followed it
    Bytes raw;            // the frame's own bytes, gap not included
};

// Splits the service's output into frames, acknowledgements and filler. Bytes are fed as they
// arrive; an item is reported once it is complete.
class WireReader {
public:
    void feed(const Bytes& bytes);
    const std::vector<WireItem>& items() const { return parsed; }
    std::vector<WireItem> frames() const;
    std::vector<WireItem> acks() const;
    size_t strays() const;

private:
    bool parseOne();

    Bytes pending;
    std::vector<WireItem> parsed;
};

}  // namespace vt::test
