// The receive state machine takes whatever the UART delivers: noise, cut frames, false markers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/BoardProtocol.h"
#include "link/ReceiveState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vt::ReceiveState state;
    for (size_t i = 0; i < size; ++i) {
        state.feed(data[i]);
        if (!state.complete())
            continue;
        if (state.isAcknowledgement()) {
            if (state.id() != CMD_ACK)
                std::abort();
            continue;
        }
        // A completed frame fits a frame and its checksum closes the XOR over all its bytes.
        if (state.length() > MAX_PAYLOAD_SIZE)
            std::abort();
        uint8_t sum = 0;
        for (uint8_t b : state.header())
            sum ^= b;
        for (size_t k = 0; k <= state.length(); ++k)
            sum ^= state.payload()[k];
        if (sum != 0)
            std::abort();
    }
    return 0;
}
