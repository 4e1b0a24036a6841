#include "support/NumberedCommands.h"

#include <thread>

namespace vt::test {
namespace {

constexpr COMMAND_IDS CYCLE[NumberedCommands::IDS] = {CMD_SET_INDICATOR, CMD_CLEAR_INDICATOR,
                                                      CMD_TIMER_STATES, CMD_PROGRAMMING_CHANNEL};
constexpr auto POLL_PAUSE = std::chrono::milliseconds(2);
// An odd factor and its inverse modulo 2^16 make the scrambling a bijection.
constexpr uint32_t SCRAMBLE_FACTOR = 0x9E37;
constexpr uint32_t UNSCRAMBLE_FACTOR = 0x7787;
constexpr uint32_t SCRAMBLE_OFFSET = 0x5A5A;
static_assert((SCRAMBLE_FACTOR * UNSCRAMBLE_FACTOR & 0xFFFF) == 1, "inverse factors");

}  // namespace

NumberedCommands::NumberedCommands(CommandInterface& link, BoardSimClient& board, uint8_t firstSeq,
                                   uint64_t logFrom)
    : link(link), board(board), firstSeq(firstSeq), nextIndex(logFrom) {}

COMMAND_IDS NumberedCommands::idOf(size_t n) {
    return CYCLE[n % IDS];
}

uint16_t NumberedCommands::payloadOf(size_t n) {
    return static_cast<uint16_t>(static_cast<uint32_t>(n) * SCRAMBLE_FACTOR + SCRAMBLE_OFFSET);
}

size_t NumberedCommands::numberFromPayload(uint16_t payload) {
    return static_cast<uint16_t>((payload - SCRAMBLE_OFFSET) * UNSCRAMBLE_FACTOR);
}

uint8_t NumberedCommands::seqOf(size_t n) const {
    return static_cast<uint8_t>(firstSeq + n);
}

std::optional<size_t> NumberedCommands::numberOf(const nlohmann::json& entry) {
    const std::string payload = entry.at("payload").get<std::string>();
    if (payload.size() != 4)
        return std::nullopt;
    const size_t n = numberFromPayload(static_cast<uint16_t>(
        std::stoul(payload.substr(2, 2) + payload.substr(0, 2), nullptr, 16)));
    if (entry.at("id").get<unsigned>() != idOf(n))
        return std::nullopt;
    return n;
}

void NumberedCommands::readLog() {
    for (auto& entry : board.log(nextIndex)) {
        nextIndex = entry.at("n").get<uint64_t>() + 1;
        if (!entry.at("duplicate").get<bool>()) {
            // A damaged frame that passed the checksum may carry anything; only a whole one
            // says where the queue stands.
            auto n = numberOf(entry);
            if (n && *n < sent && entry.at("seq").get<unsigned>() == seqOf(*n) &&
                (!highestTaken || *n > *highestTaken)) {
                highestTaken = n;
            }
        }
        log.push_back(std::move(entry));
    }
}

bool NumberedCommands::waitUntilTaken(size_t n, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        readLog();
        if (highestTaken && *highestTaken >= n)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(POLL_PAUSE);
    }
}

bool NumberedCommands::send(size_t n, std::chrono::steady_clock::time_point deadline) {
    // The board taking a later command means the link had the acknowledgement of command
    // n - IDS, the last one with this id, and removed it from the queue.
    if (n >= IDS && !waitUntilTaken(n - IDS + 1, deadline))
        return false;
    const uint16_t payload = payloadOf(n);
    link.send(idOf(n), &payload, sizeof payload);
    sent = n + 1;
    return true;
}

}  // namespace vt::test
