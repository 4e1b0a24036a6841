#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/CommandInterface.h"
#include "support/BoardSimClient.h"

namespace vt::test {

// A stream of numbered commands sent through a link to board-sim, and board-sim's log of them
// read back. Command n carries n scrambled into a u16 (`payloadOf`) and takes its id in turn
// from a few ids whose two-byte records the board takes, so that every payload is distinct and
// a command's id has left the queue before it is used again: command n is queued only once the
// board has taken one of the commands after n - IDS whole, and the link sends a command only
// once the one before it has been acknowledged.
//
// Why scrambled: the frame's XOR checksum passes a frame whose damaged bytes were all hit with
// the same value. Were the payload n itself, its low byte and the sequence number n + 1 would
// move together, and one value on both bytes often turns command n into another command of
// the stream, whole in every field. Scrambled, a damaged frame reads as another command only
// when three or more bytes were hit just so.
class NumberedCommands {
public:
    static constexpr size_t IDS = 4;

    // `firstSeq` is the sequence number the link gives command 0; the board's log is read
    // from index `logFrom` on.
    NumberedCommands(CommandInterface& link, BoardSimClient& board, uint8_t firstSeq,
                     uint64_t logFrom = 0);

    static COMMAND_IDS idOf(size_t n);
    // The u16 that stands for number n (a bijection of the 16-bit numbers), and back.
    static uint16_t payloadOf(size_t n);
    static size_t numberFromPayload(uint16_t payload);
    uint8_t seqOf(size_t n) const;
    // The number a log entry carries when it is one of these commands.
    static std::optional<size_t> numberOf(const nlohmann::json& entry);

    // Queues command n (numbers are sent in order, from 0). False when the board took none of
    // the commands that make room for it before `deadline`.
    bool send(size_t n, std::chrono::steady_clock::time_point deadline);
    // Polls the board's log until it has taken command n or a later one.
    bool waitUntilTaken(size_t n, std::chrono::steady_clock::time_point deadline);

    // Every log entry read so far, in the board's order.
    const std::vector<nlohmann::json>& entries() const { return log; }

private:
    void readLog();

    CommandInterface& link;
    BoardSimClient& board;
    const uint8_t firstSeq;
    uint64_t nextIndex;
    std::vector<nlohmann::json> log;
    // The highest number among the commands the board has taken; none before the first.
    std::optional<size_t> highestTaken;
    size_t sent = 0;
};

}  // namespace vt::test
