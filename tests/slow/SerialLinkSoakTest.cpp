// The serial link against board-sim on a line that damages 5 % of the bytes in both
// directions: a thousand commands and a hundred board reports, each taken once and in order
// while frames and acknowledgements are lost and repeated all the time.
//
// The frame's XOR checksum sees every single damaged byte but only 255 in 256 frames with
// more damage, and at this rate some thousands of damaged frames pass by in a run. So now and
// then a damaged frame is taken as if intact. When it carries the sequence number of the
// frame in flight, its acknowledgement retires that frame; when it comes between two copies
// of a resent frame, the receiver no longer sees the second copy as a repeat. The checks
// below tell these apart from faults of the link: every command the board took whole came in
// order and once, but for a copy of the last one taken again after a damaged frame, and every
// command it did not take whole was stood in for, at its place in the order, by a damaged
// frame with its number. The same holds for the reports the service handled. Commands and
// reports carry scrambled numbers, so that a damaged frame does not pass for another one of
// the stream, whole in every field.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "link/CommandInterface.h"
#include "support/BoardSimClient.h"
#include "support/ConsoleCapture.h"
#include "support/NumberedCommands.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::NumberedCommands;

constexpr size_t COMMANDS = 1000;
constexpr size_t REPORT_EVERY = 10;
constexpr size_t REPORTS = COMMANDS / REPORT_EVERY;
// Far above the one or two damaged frames a run lets through, far below what a link that
// garbled frames itself would show.
constexpr size_t DAMAGED_LIMIT = 10;

std::string u16Hex(uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%02x%02x", value & 0xFF, value >> 8);
    return text;
}

// The test's handlers print what they are given, so that it stands in one ordered stream
// with the link's own lines, all printed by the reader thread.
// Reports carry their numbers scrambled like the commands, so that a damaged report that
// passes the checksum reads as a number far out of range, not as another report.
void printReport(uint16_t value) {
    std::cout << "report:" << NumberedCommands::numberFromPayload(value) << std::endl;
}
void printForeign(unsigned id) {
    std::cout << "foreign:" << id << std::endl;
}

struct BoardTally {
    size_t wholeCommands = 0;
    size_t standIns = 0;
    size_t takenAgain = 0;
    size_t damaged = 0;
    size_t duplicates = 0;
};

// Walks the board's log: the frames the link sent are the opening poll (sequence number 0)
// and command n (sequence number n + 1), each whole, or in its place a damaged frame with
// its sequence number; damaged frames besides are counted, and a whole frame may come again
// only when it was the last one taken whole and a damaged frame came in between.
BoardTally tallyBoardLog(const std::vector<nlohmann::json>& entries) {
    struct Sent {
        uint8_t seq;
        std::pair<unsigned, std::string> command;
    };
    std::vector<Sent> sent;
    std::map<std::tuple<unsigned, unsigned, std::string>, size_t> whole;
    whole[{CMD_POLL_A, 0, ""}] = 0;
    sent.push_back({0, {CMD_POLL_A, ""}});
    for (size_t n = 0; n < COMMANDS; ++n) {
        const uint8_t seq = static_cast<uint8_t>(n + 1);
        const std::pair<unsigned, std::string> command{NumberedCommands::idOf(n),
                                                       u16Hex(NumberedCommands::payloadOf(n))};
        whole[{command.first, seq, command.second}] = n + 1;
        sent.push_back({seq, command});
    }

    BoardTally tally;
    size_t expected = 0;                  // index in `sent` of the next frame due
    std::multiset<unsigned> damagedSeqs;  // of damaged frames since the last whole one
    auto accountFor = [&](size_t upTo, const nlohmann::json& takenInstead) {
        for (; expected < upTo; ++expected) {
            auto standIn = damagedSeqs.find(sent[expected].seq);
            if (standIn == damagedSeqs.end()) {
                ADD_FAILURE() << "frame " << expected << " (seq " << int(sent[expected].seq)
                              << ") neither taken whole nor stood in for before "
                              << takenInstead.dump();
                continue;
            }
            damagedSeqs.erase(standIn);
            ++tally.standIns;
        }
    };
    for (const auto& entry : entries) {
        if (entry["duplicate"].get<bool>()) {
            ++tally.duplicates;
            continue;
        }
        auto found = whole.find({entry["id"].get<unsigned>(), entry["seq"].get<unsigned>(),
                                 entry["payload"].get<std::string>()});
        if (found == whole.end()) {
            ++tally.damaged;
            damagedSeqs.insert(entry["seq"].get<unsigned>());
            std::cerr << "soak: damaged frame taken by the board: " << entry.dump() << std::endl;
            continue;
        }
        const size_t index = found->second;
        if (index < expected) {
            // board-sim knows a repeat by comparing with the last frame it took, so a damaged
            // frame taken between two copies of the last whole one, whichever bytes it had
            // hit, makes the second copy look new. A damaged frame with this number is taken
            // as that copy; one with another number may still stand in for a later command.
            auto damagedCopy = damagedSeqs.find(sent[index].seq);
            if (index + 1 == expected && !damagedSeqs.empty()) {
                if (damagedCopy != damagedSeqs.end())
                    damagedSeqs.erase(damagedCopy);
                ++tally.takenAgain;
            } else {
                ADD_FAILURE() << "taken again or out of order: " << entry.dump();
            }
            continue;
        }
        accountFor(index, entry);
        ++expected;
        ++tally.wholeCommands;
        damagedSeqs.clear();
    }
    accountFor(sent.size(), nlohmann::json("the end of the log"));
    return tally;
}

TEST(SerialLinkSoak, CommandsAndReportsArriveOnceInOrderThroughCorruptedBytes) {
    test::ConsoleCapture console;
    test::Sandbox sandbox;
    // Short resend periods on both sides keep three thousand lost round trips within a minute.
    // The board's 96-byte status stays out: at this damage rate it hardly ever arrives whole.
    test::BoardSimClient board(sandbox.dir(), {"--no-boot-report", "--status-interval", "3600000",
                                               "--resend", "15", "--seed", "20240611"});
    board.command("corrupt 0.05 both");

    CommandInterface link(CommandInterface::DEVICE, 15ms);
    link.on<Messages>(CMD_MESSAGES, [](Messages m) { printReport(m.flags); });
    for (unsigned id = 1; id < 256; ++id) {
        if (id != CMD_MESSAGES) {
            link.registerHandler(static_cast<COMMAND_IDS>(id),
                                 [id](const uint8_t*, uint16_t) { printForeign(id); });
        }
    }
    link.open();

    const auto started = Clock::now();
    // Each step is bounded, not the whole run: a loaded machine (a sanitizer, more tests at
    // once than cores) slows every round trip, while a link that stopped stalls one step.
    const auto stepBound = 60s;
    NumberedCommands commands(link, board, 1);  // after the opening poll
    for (size_t n = 0; n < COMMANDS; ++n) {
        ASSERT_TRUE(commands.send(n, Clock::now() + stepBound))
            << "board took nothing after command " << n;
        if (n % REPORT_EVERY == 0) {
            board.command("send " + std::to_string(CMD_MESSAGES) + " " +
                          u16Hex(NumberedCommands::payloadOf(n / REPORT_EVERY + 1)));
        }
    }
    ASSERT_TRUE(commands.waitUntilTaken(COMMANDS - 1, Clock::now() + stepBound));
    ASSERT_TRUE(board.waitForState(
        [](const nlohmann::json& s) {
            return s["queued_frames"] == 0 && s["frames_acknowledged"] == REPORTS;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(stepBound)));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const auto state = board.state();

    const BoardTally onBoard = tallyBoardLog(commands.entries());
    EXPECT_EQ(onBoard.wholeCommands + onBoard.standIns, COMMANDS + 1);
    EXPECT_LE(onBoard.damaged, DAMAGED_LIMIT);

    // The service: report r, the board's frame with sequence number r - 1, handled once and in
    // order; one missing, or handled again, only where a damaged frame left a trace since the
    // last one (a value or id never sent, a size mismatch, or a sequence number other than
    // the last report's).
    size_t wholeReports = 0;
    size_t damagedReports = 0;
    size_t tracesSinceLast = 0;
    unsigned last = 0;
    for (const auto& line : console.lines()) {
        const auto after = [&](const std::string& prefix) -> std::optional<unsigned> {
            if (line.rfind(prefix, 0) != 0)
                return std::nullopt;
            return static_cast<unsigned>(std::stoul(line.substr(prefix.size())));
        };
        if (auto value = after("report:")) {
            if (*value < 1 || *value > REPORTS) {
                ++damagedReports;
                ++tracesSinceLast;
                continue;
            }
            if (*value == last && tracesSinceLast > 0) {
                tracesSinceLast = 0;
                continue;
            }
            if (*value <= last) {
                ADD_FAILURE() << "report " << *value << " handled again or out of order";
                continue;
            }
            EXPECT_LE(*value - last - 1, tracesSinceLast) << "reports lost before " << *value;
            last = *value;
            tracesSinceLast = 0;
            ++wholeReports;
        } else if (auto seq = after("INVALID COMMAND SEQUENCE:")) {
            // A repeat of the last report handled is the board missing its acknowledgement.
            if (last == 0 || *seq != last - 1) {
                ++damagedReports;
                ++tracesSinceLast;
            }
        } else if (after("foreign:") || line.rfind("ERROR: Packet size mismatch!", 0) == 0) {
            ++damagedReports;
            ++tracesSinceLast;
        }
    }
    EXPECT_LE(REPORTS - last, tracesSinceLast) << "reports lost at the end";
    EXPECT_LE(damagedReports, DAMAGED_LIMIT);

    // Both ways frames were lost and repeated, so the claims above were put to the test.
    EXPECT_GT(onBoard.duplicates, 0u);
    EXPECT_GT(console.count("RESENDING COMMAND:"), 0u);
    EXPECT_GT(console.count("INVALID COMMAND SEQUENCE:"), 0u);
    EXPECT_GT(state["resends"].get<uint64_t>(), 0u);
    EXPECT_EQ(console.count("DROPPING COMMAND ID:"), 4u) << "only those of open";

    std::cerr << "soak: " << COMMANDS << " commands and " << REPORTS << " reports in " << seconds
              << " s; service resends " << console.count("RESENDING COMMAND:")
              << ", board repeats seen by the service "
              << console.count("INVALID COMMAND SEQUENCE:")
              << ", service repeats seen by the board " << onBoard.duplicates
              << ", damaged frames that passed the checksum: " << onBoard.damaged
              << " at the board (" << onBoard.standIns << " in place of a command, "
              << onBoard.takenAgain << " before a command was taken again), " << damagedReports
              << " at the service (" << REPORTS - wholeReports << " reports missing)" << std::endl;
}

}  // namespace
}  // namespace vt
