#pragma once

// The board's side of the wire format: building its frames and acknowledgements, and finding
// the service's frames in the byte stream. Written on its own, apart from the service's link
// code, so that a fault in one cannot hide the same fault in the other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt::boardsim {

using Bytes = std::vector<uint8_t>;

// A data frame: marker, id, seq, u16 length (little-endian), payload, XOR checksum.
Bytes encodeFrame(uint8_t id, uint8_t seq, const Bytes& payload);

// The 12-byte acknowledgement of `seq`: marker, id 0, seq 0, acked seq, acked seq XOR 0x17.
Bytes encodeAck(uint8_t seq);

std::string toHex(const Bytes& bytes);
// Accepts an even number of hex digits (either case); throws std::invalid_argument otherwise.
Bytes fromHex(const std::string& text);

// Finds frames in the incoming bytes. It keeps the unconsumed bytes and, when a candidate
// turns out to be broken (bad checksum, oversized length, bad acknowledgement check), looks
// again from the byte after that candidate's marker, so a good frame hidden behind a damaged
// header is still found.
class FrameParser {
public:
    struct Event {
        bool ack = false;
        uint8_t id = 0;
        uint8_t seq = 0;  // for an acknowledgement: the acknowledged sequence number
        Bytes payload;
    };

    // Appends the events completed by `byte` to `events`.
    void feed(uint8_t byte, std::vector<Event>& events);
    void reset() { pending.clear(); }

    uint64_t brokenFrames() const { return broken; }

private:
    void scan(std::vector<Event>& events);
    bool markerPrefixAt(size_t index) const;

    Bytes pending;
    uint64_t broken = 0;
};

}  // namespace vt::boardsim
