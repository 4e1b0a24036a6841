/*
 * Feeds streams built by the board-wire helpers into ReceiveState one byte at a time and records
 * what it reports at each byte where a message completes. The state hunts for the marker
 * "XX_QZRXX", reads four header bytes (id, sequence, length low, length high), and for a data
 * header collects the payload and one checksum byte before hunting again. An acknowledgement is a
 * header alone: id 0, sequence 0, the acknowledged number in the low length byte and a check byte
 * in the high one. Bad checks, corrupted bytes and lengths of 1024 and more give no event.
 */
#include "link/ReceiveState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/BoardWire.h"

namespace vt {
namespace {

using test::boardAck;
using test::boardFrame;
using test::Bytes;
using test::bytesOf;
using test::filler;

// What the state machine reported at one byte.
struct Event {
    // True when the completed message was an acknowledgement rather than a data frame.
    bool ack = false;
    uint8_t id = 0;
    uint8_t seq = 0;  // acknowledged number for an acknowledgement
    // Copied out at the byte where complete() held.
    Bytes payload;
    bool operator==(const Event& o) const {
        return ack == o.ack && id == o.id && seq == o.seq && payload == o.payload;
    }
};

// Lets failure messages show an event; only the payload size is printed.
std::ostream& operator<<(std::ostream& out, const Event& e) {
    out << (e.ack ? "ack " : "frame id ") << int(e.id) << " seq " << int(e.seq) << " payload "
        << e.payload.size();
    return out;
}

Event frame(uint8_t id, uint8_t seq, Bytes payload = {}) {
    return {false, id, seq, payload};
}
Event ack(uint8_t seq) {
    return {true, 0, seq, {}};
}

// complete() must be checked after every byte, since it holds only for the byte that ends a
// message.
std::vector<Event> run(const Bytes& stream) {
    ReceiveState state;
    std::vector<Event> events;
    for (uint8_t byte : stream) {
        state.feed(byte);
        if (!state.complete())
            continue;
        if (state.isAcknowledgement()) {
            events.push_back(ack(state.acked()));
        } else {
            const uint8_t* p = state.payload();
            events.push_back(frame(state.id(), state.seq(), Bytes(p, p + state.length())));
        }
    }
    return events;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes corrupt(Bytes bytes, size_t at) {
    // Flipping bit 0x40 changes the byte: at index 12 it is the first payload byte, at index 9 the
    // sequence.
    bytes.at(at) ^= 0x40;
    return bytes;
}

Bytes prefix(const Bytes& bytes, size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + n);
}

// The marker plus the four header bytes, low length byte first, with no payload or checksum.
Bytes header(uint8_t id, uint8_t seq, uint8_t lengthLow, uint8_t lengthHigh) {
    return cat({bytesOf("XX_QZRXX"), {id, seq, lengthLow, lengthHigh}});
}

TEST(ReceiveState, FindsFramesAndAcknowledgementsInByteStreams) {
    const Bytes status(96, 0x11);
    // 1023 is the largest length accepted; header(16, 0, 0x00, 0x04) asks for 1024 and is ignored.
    const Bytes maxPayload(1023, 0x5A);
    // 7 ^ 0x17 is 0x10, so these 12 bytes form a valid acknowledgement of 7; inside a payload they
    // must not be reported.
    const Bytes markerInside = cat({bytesOf("XX_QZRXX"), {0, 0, 7, 0x10}});
    struct Case {
        std::string name;
        Bytes stream;
        std::vector<Event> expected;
    };
    // In the truncated case the 96-byte header asks for 97 more bytes after its 12; the prefix
    // gives 28, so the next 69 are swallowed: the 21-byte frame and 48 filler bytes. The
    // acknowledgement of 4 has the check byte 4 ^ 0x17 = 0x13; its low bit flipped makes 0x12 and
    // the header is dropped.
    const std::vector<Case> cases = {
        {"filler only", filler(40), {}},
        {"nothing but zeros", Bytes(30, 0), {}},
        {"frame without payload among filler",
         cat({filler(3), boardFrame(3, 5), filler(2)}),
         {frame(3, 5)}},
        {"frame with payload", cat({boardFrame(16, 9, status), filler(1)}), {frame(16, 9, status)}},
        {"largest payload", boardFrame(7, 1, maxPayload), {frame(7, 1, maxPayload)}},
        {"acknowledgements of 0 and 0x17",
         cat({filler(5), boardAck(0), Bytes(10, 0), boardAck(0x17)}),
         {ack(0), ack(0x17)}},
        {"acknowledgement with a wrong check byte",
         cat({header(0, 0, 4, 4 ^ 0x17 ^ 1), filler(3), boardAck(4)}),
         {ack(4)}},
        {"frames back to back",
         cat({boardFrame(18, 0, Bytes(8, 1)), boardAck(3), boardFrame(20, 1, {1, 0})}),
         {frame(18, 0, Bytes(8, 1)), ack(3), frame(20, 1, {1, 0})}},
        {"garbage and partial markers between frames",
         cat({bytesOf("\x01\xffXX_QZR"),
              bytesOf("XX_Q"),
              boardFrame(25, 2, Bytes(8, 3)),
              bytesOf("X_QZRXXXX_QZR"),
              {0x00, 0x7F},
              boardFrame(21, 3)}),
         {frame(25, 2, Bytes(8, 3)), frame(21, 3)}},
        {"corrupted checksum is dropped, the next frame is found",
         cat({corrupt(boardFrame(20, 4, {0x20, 0}), 12), filler(4), boardFrame(20, 5, {0x20, 0})}),
         {frame(20, 5, {0x20, 0})}},
        {"corrupted header byte is dropped",
         cat({corrupt(boardFrame(18, 6, Bytes(8, 9)), 9), filler(4),
              boardFrame(18, 7, Bytes(8, 9))}),
         {frame(18, 7, Bytes(8, 9))}},
        {"length 1024 is ignored and hunting goes on at once",
         cat({header(16, 0, 0x00, 0x04), boardFrame(3, 1)}),
         {frame(3, 1)}},
        {"length 0xFFFF is ignored",
         cat({header(16, 0, 0xFF, 0xFF), filler(2), boardAck(9)}),
         {ack(9)}},
        {"truncated frame swallows what follows; a later frame is found",
         cat({prefix(boardFrame(16, 0, status), 40), boardFrame(18, 1, Bytes(8, 2)), filler(70),
              boardFrame(18, 2, Bytes(8, 2))}),
         {frame(18, 2, Bytes(8, 2))}},
        {"a marker inside a payload is payload",
         cat({boardFrame(7, 8, markerInside), filler(2)}),
         {frame(7, 8, markerInside)}},
        {"filler right before the marker", cat({filler(1), boardFrame(12, 255)}), {frame(12, 255)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.stream), c.expected) << c.name;
    }
}

// Any byte after a completed message clears both complete() and isAcknowledgement().
TEST(ReceiveState, CompleteHoldsForOneByteOnly) {
    ReceiveState state;
    for (uint8_t b : boardAck(2))
        state.feed(b);
    EXPECT_TRUE(state.complete());
    EXPECT_TRUE(state.isAcknowledgement());
    state.feed('X');
    EXPECT_FALSE(state.complete());
    EXPECT_FALSE(state.isAcknowledgement());

    for (uint8_t b : boardFrame(3, 1))
        state.feed(b);
    EXPECT_TRUE(state.complete());
    EXPECT_FALSE(state.isAcknowledgement());
    state.feed('X');
    EXPECT_FALSE(state.complete());
}

TEST(ReceiveState, CollectsAfterADataHeaderAndHuntsAgainAfterTheChecksum) {
    ReceiveState state;
    EXPECT_EQ(state.mode(), ReceiveState::Mode::Hunting);
    Bytes bytes = boardFrame(20, 0, {1, 0});
    // The first 12 bytes are the marker and header; a data header moves the state to collecting.
    for (size_t i = 0; i < 12; ++i)
        state.feed(bytes[i]);
    EXPECT_EQ(state.mode(), ReceiveState::Mode::Collecting);
    for (size_t i = 12; i < bytes.size(); ++i)
        state.feed(bytes[i]);
    EXPECT_EQ(state.mode(), ReceiveState::Mode::Hunting);
    EXPECT_TRUE(state.complete());
    EXPECT_EQ(state.length(), 2);
    EXPECT_EQ(state.payload()[0], 1);
    // For a payload of 2 bytes, index 2 is the checksum byte, the last byte of the 15-byte frame.
    EXPECT_EQ(state.payload()[2], bytes.back()) << "the checksum follows the payload";
}

}  // namespace
}  // namespace vt
