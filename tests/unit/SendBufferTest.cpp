/*
 * Checks the bytes a SendBuffer yields for the board link, one at a time through hasNext and next.
 * A command frame is the eight marker bytes, command, sequence number, a little-endian length, a
 * copy of the payload and an XOR checksum. An acknowledgement is the marker, two zero bytes, the
 * acknowledged number and a checksum. Ten zero gap bytes follow either kind. next stamps sentAt
 * when the checksum byte goes out, rewind starts the same frame over, and resendDue decides from
 * sentAt and a period whether the frame goes again.
 */
#include "link/SendBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vt {
namespace {

using Bytes = std::vector<uint8_t>;

// Everything the buffer sends, frame and gap, stamping each byte with the time `now`.
Bytes drain(SendBuffer& buffer, uint64_t now = 1) {
    // Runs until hasNext is false, so the gap bytes are included.
    Bytes out;
    while (buffer.hasNext())
        out.push_back(buffer.next(now));
    return out;
}

const Bytes TEN_ZEROS(10, 0x00);

// a is taken by value, so the caller's vector is left unchanged.
Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SendBuffer, FrameWithoutPayloadIsThirteenBytesThenTheGap) {
    // The marker bytes XOR to 0x06; 0x06 ^ 3 ^ 5 ^ 0 ^ 0 = 0x00.
    auto buffer = SendBuffer::command(CMD_GET_TIME, 5, nullptr, 0);
    // 8 marker bytes + command + sequence + two length bytes + checksum = 13 bytes.
    const Bytes frame = {'X', 'X', '_', 'Q', 'Z', 'R', 'X', 'X', 0x03, 0x05, 0x00, 0x00, 0x00};
    EXPECT_EQ(buffer->tail.size(), 1u);
    // size counts the ten gap bytes too: 13 + 10 = 23.
    EXPECT_EQ(buffer->size(), 13u + 10u);
    EXPECT_EQ(drain(*buffer), join(frame, TEN_ZEROS));
    EXPECT_FALSE(buffer->hasNext());
}

TEST(SendBuffer, FrameCarriesACopyOfThePayloadLittleEndianLength) {
    uint8_t mask[2] = {0x04, 0x02};  // INDICATOR_REBOOT | INDICATOR_UPDATE, low byte first
    auto buffer = SendBuffer::command(CMD_SET_INDICATOR, 0x17, mask, sizeof(mask));
    mask[0] = 0xFF;  // the caller's bytes may change once queued
    // 0x06 ^ 0x0B ^ 0x17 ^ 0x02 ^ 0x00 ^ 0x04 ^ 0x02 = 0x1E
    const Bytes frame = {'X',  'X',  '_',  'Q',  'Z',  'R',  'X', 'X',
                         0x0B, 0x17, 0x02, 0x00, 0x04, 0x02, 0x1E};
    // 8 marker + command + sequence + 2 length + 2 payload + checksum = 15 frame bytes.
    EXPECT_EQ(drain(*buffer), join(frame, TEN_ZEROS));
}

TEST(SendBuffer, LongPayloadLengthSpansBothLengthBytes) {
    Bytes payload(300, 0xA5);
    auto buffer = SendBuffer::command(CMD_SETTINGS, 200, payload.data(), 300);
    Bytes out = drain(*buffer);
    // 12 header bytes + 300 payload + 1 checksum + 10 gap = 323.
    ASSERT_EQ(out.size(), 12u + 300u + 1u + 10u);
    // Low byte first: 300 is 0x012C, so 0x2C then 0x01.
    EXPECT_EQ(out[10], 0x2C);  // 300 = 0x012C
    EXPECT_EQ(out[11], 0x01);
    uint8_t sum = 0;
    // The 313 bytes are the whole frame with its checksum and without the gap.
    for (size_t i = 0; i < 313; ++i)
        sum ^= out[i];
    EXPECT_EQ(sum, 0) << "an intact frame XORs to 0";
}

TEST(SendBuffer, AcknowledgementsAreTwelveBytesThenTheGap) {
    struct Case {
        uint8_t acked;
        uint8_t check;
    };
    // Each check is 0x17 ^ acked, for example 0x17 ^ 0xFF = 0xE8 and 0x17 ^ 0x17 = 0x00.
    const std::vector<Case> cases = {{0x00, 0x17}, {0x17, 0x00}, {0x01, 0x16}, {0xFF, 0xE8}};
    for (const auto& c : cases) {
        auto ack = SendBuffer::acknowledgement(c.acked);
        const Bytes frame = {'X', 'X', '_', 'Q', 'Z', 'R', 'X', 'X', 0x00, 0x00, c.acked, c.check};
        EXPECT_TRUE(ack->tail.empty());
        EXPECT_EQ(drain(*ack), join(frame, TEN_ZEROS)) << int(c.acked);
        // sentAt stays 0 even after every byte has gone out.
        EXPECT_EQ(ack->sentAt, 0u) << "an acknowledgement is never resent";
    }
}

TEST(SendBuffer, SentAtIsStampedWhenTheChecksumGoesOut) {
    auto buffer = SendBuffer::command(CMD_POLL_B, 1, nullptr, 0);
    // A frame without payload has 12 bytes before its checksum, so the 13th next() sends the
    // checksum.
    for (int i = 0; i < 12; ++i)
        buffer->next(100);
    EXPECT_EQ(buffer->sentAt, 0u);
    buffer->next(777);  // checksum
    EXPECT_EQ(buffer->sentAt, 777u);
    while (buffer->hasNext())
        buffer->next(999);  // gap bytes do not move it
    EXPECT_EQ(buffer->sentAt, 777u);
}

TEST(SendBuffer, RewindSendsTheSameFrameAgain) {
    uint8_t pwm = 42;
    auto buffer = SendBuffer::command(CMD_TEST_FAN, 9, &pwm, 1);
    Bytes first = drain(*buffer, 50);
    // rewind clears position and sentAt, and the second drain at another time yields the same
    // bytes.
    buffer->rewind();
    EXPECT_EQ(buffer->position, 0);
    EXPECT_EQ(buffer->sentAt, 0u);
    EXPECT_EQ(drain(*buffer, 60), first);
}

TEST(SendBuffer, ResendIsDueOnlyAfterThePeriodOfACompletelySentFrame) {
    struct Case {
        uint64_t sentAt;
        uint64_t now;
        bool due;
    };
    // A resend is due when sentAt is not 0 and the unsigned difference now - sentAt exceeds the
    // period. In the 9999 case it wraps to UINT64_MAX, and in the last case it is only 5.
    const std::vector<Case> cases = {
        {0, 5000, false},       // not (completely) sent yet
        {10000, 10000, false},  //
        {10000, 11000, false},  // exactly the period
        {10000, 11001, true},   // just over
        {10000, 9999, true},    // clock set back: the difference wraps
        {UINT64_MAX - 5, UINT64_MAX, false},
    };
    for (const auto& c : cases) {
        // A default buffer with only sentAt set: resendDue is judged from sentAt, now and the
        // period alone.
        SendBuffer buffer;
        buffer.sentAt = c.sentAt;
        EXPECT_EQ(buffer.resendDue(c.now, 1000), c.due) << c.sentAt << " " << c.now;
    }
}

}  // namespace
}  // namespace vt
