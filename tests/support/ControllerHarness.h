#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "controller/VeltranoController.h"
#include "records/MessageService.h"
#include "settings/Settings.h"
#include "support/BoardPeer.h"
#include "support/Patience.h"
#include "support/RecordingRunner.h"
#include "support/Sandbox.h"

namespace vt::test {

template <typename T>
Bytes recordBytes(const T& record) {
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

template <typename T>
T recordOf(const Bytes& bytes) {
    T record{};
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(T)));
    return record;
}

// The controller in a sandbox with its settings and message service, its UART a
// pseudo-terminal on which the test plays the board (BoardPeer). Settings saves really move
// their files inside the sandbox; every other command is recorded.
class ControllerHarness {
public:
    ControllerHarness();
    ~ControllerHarness();
    ControllerHarness(const ControllerHarness&) = delete;
    ControllerHarness& operator=(const ControllerHarness&) = delete;

    // No firmware check, no resends and no cycle within any test's time.
    static VeltranoController::Options quietOptions();

    Sandbox& sandbox() { return box; }
    RecordingRunner& runner() { return *recording; }
    BoardPeer& board() { return peer; }
    Settings& settings() { return *settingsObject; }
    MessageService& messages() { return *messageService; }
    VeltranoController& controller() { return *controllerObject; }

    VeltranoController& build(VeltranoController::Options options = quietOptions());
    // Builds, connects and waits until the link has opened and sent its first frames.
    VeltranoController& start(VeltranoController::Options options = quietOptions());
    void destroyController() { controllerObject.reset(); }

    // The board's side: frames numbered as the board numbers them.
    void sendFrame(uint8_t id, const Bytes& payload = {});
    template <typename T>
    void sendRecord(uint8_t id, const T& record) {
        sendFrame(id, recordBytes(record));
    }
    // Steps the board until the link has sent `count` frames with `id` in all and everything
    // the board had queued (acknowledgements included) has gone out.
    bool waitForFrames(uint8_t id, size_t count, std::chrono::milliseconds bound = PATIENT_WAIT);
    // Every frame the link has sent, in order.
    std::vector<WireItem> frames() const { return peer.wire().frames(); }
    std::vector<uint8_t> frameIdsSince(size_t index) const;
    // Sends an empty CMD_MESSAGES and steps until the link's CMD_MESSAGES_RECEIVED for it has
    // arrived: every frame the board sent before has been handled by then, and whatever the
    // handlers queued has gone out before that answer.
    bool sync();

private:
    Sandbox box;
    ScopedRecordingRunner recording;
    BoardPeer peer;
    std::unique_ptr<Settings> settingsObject;
    std::unique_ptr<MessageService> messageService;
    std::unique_ptr<VeltranoController> controllerObject;
    uint8_t boardSeq = 0;
};

}  // namespace vt::test
