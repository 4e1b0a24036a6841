#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "support/BoardWire.h"
#include "support/PtyPair.h"

namespace vt::test {

// The climate board as a test drives it, on the master side of a pseudo-terminal: every step
// sends a chunk of bytes (queued frames and acknowledgements first, then filler) and reads the
// link's answer, one byte for each. Intact frames of the service are acknowledged unless
// acknowledgements are withheld. Everything runs on the calling thread.
class BoardPeer {
public:
    explicit BoardPeer(size_t chunk = 32);

    PtyPair& pty() { return pair; }
    const WireReader& wire() const { return reader; }
    const Bytes& received() const { return answer; }

    // Queued bytes go out at the next steps, in order.
    void queue(const Bytes& bytes);
    void withholdAcks(bool withhold) { withholding = withhold; }
    // Bytes queued that have not gone out yet.
    size_t queued() const { return outgoing.size(); }

    // One exchange; false when the link answered none of the bytes within `bound`.
    bool step(std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Exchanges exactly `bytes`; returns the link's answer to them, short when it did not
    // answer every byte within `bound`.
    Bytes exchange(const Bytes& bytes, std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Steps until `done` holds; false when `bound` passed first or the link stopped answering.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(20),
                  std::chrono::milliseconds stepBound = std::chrono::seconds(5));

    // Bytes sent that the link never answered.
    size_t unanswered() const { return missing; }

    size_t framesWithId(uint8_t id) const;
    size_t acksOf(uint8_t seq) const;

private:
    void take(const Bytes& bytes);

    PtyPair pair;
    WireReader reader;
    Bytes answer;
    Bytes outgoing;
    size_t chunk;
    size_t framesSeen = 0;
    size_t missing = 0;
    bool withholding = false;
};

}  // namespace vt::test
