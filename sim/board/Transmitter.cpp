/*
 * Feeds the link one byte at a time: nextByte drains the current buffer and, when it is used up,
 * startNext picks what goes next, with acknowledgements and repeated frames always ahead of the
 * front data frame. A data frame takes its sequence number and wire encoding the first time it
 * starts, keeps both for every resend, and stays at the front until onAck names that number. Each
 * buffer is followed by GAP_BYTES zeros, and FILLER goes out when nothing waits.
 */
#include "board/Transmitter.h"

namespace vt::boardsim {
namespace {

constexpr size_t GAP_BYTES = 10;
constexpr uint8_t FILLER = 'X';

}  // namespace

// Replacing only looks at frames without a sequence number, so a frame already on the wire keeps
// its payload; a replacement never counts against the queue limit.
bool Transmitter::queueFrame(uint8_t id, Bytes payload, bool replaceWaiting) {
    if (replaceWaiting) {
        for (auto& frame : frames) {
            if (frame.id == id && !frame.seq) {
                frame.payload = std::move(payload);
                return true;
            }
        }
    }
    if (frames.size() >= QUEUE_LIMIT)
        return false;
    Outgoing frame;
    frame.id = id;
    frame.payload = std::move(payload);
    frames.push_back(std::move(frame));
    return true;
}

bool Transmitter::hasWaiting(uint8_t id) const {
    for (const auto& frame : frames) {
        if (frame.id == id)
            return true;
    }
    return false;
}

void Transmitter::queueAck(uint8_t seq) {
    // When full, the oldest acknowledgement is dropped so the newest always gets out.
    if (oneShots.size() >= QUEUE_LIMIT)
        oneShots.pop_front();
    oneShots.push_back(encodeAck(seq));
}

bool Transmitter::repeatLastAcknowledged() {
    if (!lastAcknowledged)
        return false;
    oneShots.push_back(*lastAcknowledged);
    return true;
}

bool Transmitter::onAck(uint8_t seq) {
    // Only the frame in flight can be released: an acknowledgement for a stale number, or one
    // arriving before the front frame has gone out, changes nothing.
    if (frames.empty() || !frames.front().seq || *frames.front().seq != seq)
        return false;
    lastAcknowledged = frames.front().wire;
    frames.pop_front();
    // The front is now another frame, so nextByte must no longer stamp frames.front() when this
    // buffer ends.
    if (currentIsFront)
        currentIsFront = false;  // its remaining bytes still finish going out
    ++counts.acknowledged;
    return true;
}

void Transmitter::startNext(Clock::time_point now) {
    current.clear();
    position = 0;
    currentIsFront = false;
    if (!oneShots.empty()) {
        current = std::move(oneShots.front());
        oneShots.pop_front();
        ++counts.oneShotsSent;
    } else if (!frames.empty() && !framesHeld) {
        Outgoing& front = frames.front();
        // sentAt is unset while the frame goes out, so a resend is only due once resendAfter has
        // passed since its last byte.
        if (front.sentAt && now - *front.sentAt > resendAfter)
            front.due = true;
        if (front.due) {
            if (!front.seq) {
                // The counter is 8 bits and wraps: after 255 the next frame gets 0.
                front.seq = nextSeq++;
                front.wire = encodeFrame(front.id, *front.seq, front.payload);
            }
            // A frame already sent once counts as a resend; its first start counts as sent.
            if (front.sentOnce) {
                ++counts.resends;
            } else {
                ++counts.framesSent;
            }
            front.sentOnce = true;
            front.due = false;
            front.sentAt.reset();
            current = front.wire;
            currentIsFront = true;
        }
    }
    if (!current.empty())
        current.insert(current.end(), GAP_BYTES, 0x00);
}

uint8_t Transmitter::nextByte(Clock::time_point now) {
    if (position >= current.size())
        startNext(now);
    if (position >= current.size())
        return FILLER;
    // With an 8-byte frame and its 10-byte gap, current holds 18 bytes; the stamp happens when
    // position reaches 8, right after the frame's last byte.
    uint8_t byte = current[position++];
    // The resend timer runs from the frame's last byte, before its gap.
    if (currentIsFront && position == current.size() - GAP_BYTES)
        frames.front().sentAt = now;
    return byte;
}

void Transmitter::clear(bool keepSequence) {
    frames.clear();
    oneShots.clear();
    lastAcknowledged.reset();
    current.clear();
    position = 0;
    currentIsFront = false;
    // After power loss without keepSequence, numbering restarts at 0.
    if (!keepSequence)
        nextSeq = 0;
}

}  // namespace vt::boardsim
