#include "support/ControllerHarness.h"

namespace vt::test {

using namespace std::chrono_literals;

namespace {

MessageService::Options quickMessageService() {
    MessageService::Options options;
    // A changed log reaches the disk within a second.
    options.saverPeriod = 1s;
    return options;
}

}  // namespace

ControllerHarness::ControllerHarness() {
    recording->passThrough(fileCommandsInside(box.dir()));
    peer.pty().linkAt(box.path("/dev/ttyS0"));
    settingsObject = std::make_unique<Settings>();
    messageService = std::make_unique<MessageService>(quickMessageService());
}

ControllerHarness::~ControllerHarness() {
    controllerObject.reset();
    messageService.reset();
    settingsObject.reset();
}

VeltranoController::Options ControllerHarness::quietOptions() {
    VeltranoController::Options options;
    options.checkFirmware = false;
    options.resendPeriod = 1h;
    options.cyclePeriod = 1h;
    return options;
}

VeltranoController& ControllerHarness::build(VeltranoController::Options options) {
    controllerObject =
        std::make_unique<VeltranoController>(*settingsObject, *messageService, std::move(options));
    return *controllerObject;
}

VeltranoController& ControllerHarness::start(VeltranoController::Options options) {
    build(std::move(options));
    controllerObject->connect();
    // The records queued at construction and the poll of the opening.
    waitForFrames(CMD_POLL_A, 1);
    return *controllerObject;
}

void ControllerHarness::sendFrame(uint8_t id, const Bytes& payload) {
    peer.queue(boardFrame(id, boardSeq++, payload));
}

bool ControllerHarness::waitForFrames(uint8_t id, size_t count, std::chrono::milliseconds bound) {
    if (!peer.runUntil([&] { return peer.framesWithId(id) >= count; }, bound))
        return false;
    // The acknowledgements of what arrived go out too, so that the link's queue is free for
    // another command with the same id.
    return peer.runUntil([&] { return peer.queued() == 0; }, bound);
}

std::vector<uint8_t> ControllerHarness::frameIdsSince(size_t index) const {
    std::vector<uint8_t> ids;
    const auto all = frames();
    for (size_t i = index; i < all.size(); ++i)
        ids.push_back(all[i].id);
    return ids;
}

bool ControllerHarness::sync() {
    const size_t answered = peer.framesWithId(CMD_MESSAGES_RECEIVED);
    sendRecord(CMD_MESSAGES, Messages{0});
    return waitForFrames(CMD_MESSAGES_RECEIVED, answered + 1);
}

}  // namespace vt::test
