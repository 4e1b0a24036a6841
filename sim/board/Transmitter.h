#pragma once

// The board's sending side of the link: its own data frames, numbered and sent one at a time
// until acknowledged, the acknowledgements of the service's frames, ten 0x00 bytes after
// each of them and the filler "X" when there is nothing else to say.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "board/Frame.h"

namespace vt::boardsim {

using Clock = std::chrono::steady_clock;

class Transmitter {
public:
    explicit Transmitter(std::chrono::milliseconds resendAfter) : resendAfter(resendAfter) {}

    // Queues a data frame; its sequence number is taken when it first goes out. With
    // `replaceWaiting`, a frame of the same id that has not gone out yet takes the new payload
    // instead (a fresh status replaces a stale one).
    // False when the queue is full (a board has little RAM) and the frame was dropped.
    bool queueFrame(uint8_t id, Bytes payload, bool replaceWaiting = false);
    bool hasWaiting(uint8_t id) const;
    size_t waitingFrames() const { return frames.size(); }

    // Acknowledgements beyond the limit push out the oldest waiting one.
    void queueAck(uint8_t seq);

    static constexpr size_t QUEUE_LIMIT = 256;
    // Sends the last acknowledged frame once more with its old sequence number.
    bool repeatLastAcknowledged();

    // An acknowledgement from the service; true when it released the frame in flight.
    bool onAck(uint8_t seq);

    // The next byte on the wire.
    uint8_t nextByte(Clock::time_point now);

    // Forgets everything queued (the board lost power). The sequence counter survives only
    // when `keepSequence` is set.
    void clear(bool keepSequence);

    // Held data frames wait in the queue (a frame already going out finishes) while
    // acknowledgements still go out: a board that is slow to answer but keeps the link.
    void holdFrames(bool hold) { framesHeld = hold; }
    bool holdsFrames() const { return framesHeld; }

    void setNextSeq(uint8_t seq) { nextSeq = seq; }
    uint8_t peekNextSeq() const { return nextSeq; }

    struct Counters {
        uint64_t framesSent = 0;  // first transmissions
        uint64_t resends = 0;
        uint64_t acknowledged = 0;
        uint64_t oneShotsSent = 0;  // acknowledgements and repeated frames
    };
    const Counters& counters() const { return counts; }

private:
    struct Outgoing {
        uint8_t id = 0;
        Bytes payload;
        std::optional<uint8_t> seq;  // set once the frame has started to go out
        Bytes wire;
        bool sentOnce = false;
        std::optional<Clock::time_point> sentAt;  // last byte out; unset while going out
        bool due = true;                          // wants to (re)start going out
    };

    void startNext(Clock::time_point now);

    std::chrono::milliseconds resendAfter;
    std::deque<Outgoing> frames;  // front is the one in flight
    std::deque<Bytes> oneShots;   // acknowledgements and repeated frames, sent once each
    std::optional<Bytes> lastAcknowledged;
    uint8_t nextSeq = 0;
    bool framesHeld = false;

    Bytes current;
    size_t position = 0;
    bool currentIsFront = false;
    Counters counts;
};

}  // namespace vt::boardsim
