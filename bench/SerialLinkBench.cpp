// How many commands the serial link moves at the board's real pace: board-sim on its
// pseudo-terminal at 960 bytes/s (9600 baud), the link with the device's port settings, on a
// clean line and on one that damages 5 % of the bytes in both directions. The link sends a
// byte only for a byte it receives, so the board's 960 bytes/s bound both directions.
//
// Counters: commands/s; line bytes/s (what the board put on the line, about 960); bytes per
// command (line time each command took, in byte times); line use (the 27 bytes a two-byte
// command and its acknowledgement need at least, over the bytes each one took); resends;
// reports (the board's status reports during the run: it sends one every 2 s whatever the
// link does) and the bound they leave: each report's 105 bytes take line time that no command
// can use, so line use cannot pass 27 / (27 + report bytes per command), about 94.5 % at
// 960 bytes/s with a report every 2 s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/BoardProtocol.h"
#include "link/CommandInterface.h"
#include "support/BoardSimClient.h"
#include "support/ConsoleCapture.h"
#include "support/NumberedCommands.h"
#include "support/Sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double LINE_RATE = 960.0;
// A command with a two-byte payload is a 15-byte frame, its acknowledgement 12 bytes; with
// one command in flight nothing shorter carries one command.
constexpr double MIN_BYTES_PER_COMMAND = 15 + 12;
// The board's status report: a 12-byte header, the 92-byte status record, the checksum.
constexpr double STATUS_REPORT_BYTES = FRAME_HEADER_SIZE + sizeof(ControlStatus) + 1;

// Arguments: commands, damage in percent of bytes, the link's resend period in ms.
void BM_SerialLinkCommandsAt960BytesPerSecond(benchmark::State& state) {
    const size_t commands = static_cast<size_t>(state.range(0));
    const int damagePercent = static_cast<int>(state.range(1));
    const auto resend = std::chrono::milliseconds(state.range(2));

    for (auto _ : state) {
        vt::test::ConsoleCapture console;  // the link's lines, one per resend at this damage
        vt::test::Sandbox sandbox;
        // The board at its own pace and defaults (a status every 2 s, resends after 1 s).
        vt::test::BoardSimClient board(sandbox.dir(), {"--no-boot-report"}, false);
        if (damagePercent > 0) {
            board.command("corrupt " + std::to_string(damagePercent / 100.0) + " both");
        }
        vt::CommandInterface link(vt::CommandInterface::DEVICE, resend);
        link.open();
        vt::test::NumberedCommands numbered(link, board, 1);  // after the opening poll
        const auto before = board.state();
        const auto started = Clock::now();
        const auto deadline = started + std::chrono::minutes(10);
        for (size_t n = 0; n < commands; ++n) {
            if (!numbered.send(n, deadline))
                throw std::runtime_error("the board took no command for ten minutes");
        }
        if (!numbered.waitUntilTaken(commands - 1, deadline))
            throw std::runtime_error("the last command did not arrive in ten minutes");
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const auto after = board.state();
        state.SetIterationTime(seconds);

        const double lineBytes =
            after["bytes_out"].get<double>() - before["bytes_out"].get<double>();
        const double perCommand = lineBytes / static_cast<double>(commands);
        state.counters["commands/s"] = static_cast<double>(commands) / seconds;
        state.counters["line bytes/s"] = lineBytes / seconds;
        state.counters["bytes/command"] = perCommand;
        state.counters["line use"] = MIN_BYTES_PER_COMMAND / perCommand;
        state.counters["limit commands/s"] = LINE_RATE / MIN_BYTES_PER_COMMAND;
        state.counters["resends"] = static_cast<double>(console.count("RESENDING COMMAND:"));
        // Without a boot report the board sends no frame but its status reports here.
        const double reports =
            after["frames_sent"].get<double>() - before["frames_sent"].get<double>();
        state.counters["reports"] = reports;
        state.counters["bound with reports"] =
            MIN_BYTES_PER_COMMAND /
            (MIN_BYTES_PER_COMMAND + STATUS_REPORT_BYTES * reports / static_cast<double>(commands));
    }
}

BENCHMARK(BM_SerialLinkCommandsAt960BytesPerSecond)
    ->ArgNames({"commands", "damage%", "resend_ms"})
    ->Args({300, 0, 1000})
    ->Args({30, 5, 1000})
    ->Args({100, 5, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
