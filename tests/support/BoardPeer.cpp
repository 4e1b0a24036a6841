/*
 * Plays the board over a pseudo-terminal: step takes up to `chunk` queued bytes and pads them with
 * filler, then exchange writes them and reads back as many answer bytes. A shortfall is counted,
 * and each answer is kept whole and fed to a WireReader. take then queues an acknowledgement for
 * each newly completed intact frame, which goes out on a later step.
 */
#include "support/BoardPeer.h"

#include <algorithm>

namespace vt::test {

BoardPeer::BoardPeer(size_t chunk) : chunk(chunk) {}

void BoardPeer::queue(const Bytes& bytes) {
    outgoing.insert(outgoing.end(), bytes.begin(), bytes.end());
}

Bytes BoardPeer::exchange(const Bytes& bytes, std::chrono::milliseconds bound) {
    pair.write(bytes);
    Bytes back = pair.read(bytes.size(), bound);
    // A short read adds to the count; 32 bytes sent and 30 read adds 2.
    missing += bytes.size() - back.size();
    take(back);
    return back;
}

bool BoardPeer::step(std::chrono::milliseconds bound) {
    Bytes bytes;
    // With chunk 32 and 12 bytes queued, the 12 go out followed by 20 filler bytes.
    const size_t n = std::min(outgoing.size(), chunk);
    bytes.assign(outgoing.begin(), outgoing.begin() + static_cast<std::ptrdiff_t>(n));
    outgoing.erase(outgoing.begin(), outgoing.begin() + static_cast<std::ptrdiff_t>(n));
    if (bytes.size() < chunk) {
        Bytes pad = filler(chunk - bytes.size());
        bytes.insert(bytes.end(), pad.begin(), pad.end());
    }
    return !exchange(bytes, bound).empty();
}

bool BoardPeer::runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound,
                         std::chrono::milliseconds stepBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        // The deadline is checked before each step, so the loop can overrun `bound` by up to one
        // `stepBound`.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!step(stepBound))
            return false;
    }
    return true;
}

void BoardPeer::take(const Bytes& bytes) {
    answer.insert(answer.end(), bytes.begin(), bytes.end());
    reader.feed(bytes);
    const auto& items = reader.items();
    // framesSeen marks items already looked at, so a frame completed while acknowledgements are
    // withheld is never acknowledged later.
    for (; framesSeen < items.size(); ++framesSeen) {
        const WireItem& item = items[framesSeen];
        if (item.kind == WireItem::Kind::Frame && item.intact && !withholding) {
            queue(boardAck(item.seq));
        }
    }
}

size_t BoardPeer::framesWithId(uint8_t id) const {
    size_t n = 0;
    for (const auto& frame : reader.frames())
        n += frame.id == id ? 1 : 0;
    return n;
}

size_t BoardPeer::acksOf(uint8_t seq) const {
    size_t n = 0;
    for (const auto& ack : reader.acks())
        n += ack.acked == seq ? 1 : 0;
    return n;
}

}  // namespace vt::test
