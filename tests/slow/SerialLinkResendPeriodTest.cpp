// The link's device timing: an unacknowledged command goes out again after just over a second.

#include <gtest/gtest.h>

#include <chrono>

#include "link/CommandInterface.h"
#include "support/BoardPeer.h"
#include "support/ConsoleCapture.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(SerialLinkResendPeriod, UnacknowledgedCommandIsResentAfterOneSecond) {
    test::ConsoleCapture console;
    test::Sandbox sandbox;
    test::BoardPeer board;
    board.pty().linkAt(sandbox.path("/dev/ttyS0"));
    CommandInterface link;  // the device's path and period
    board.withholdAcks(true);
    link.send(CMD_GET_TIME, nullptr, 0);
    link.open();

    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_GET_TIME) == 1; }));
    const auto firstOut = std::chrono::steady_clock::now();
    ASSERT_TRUE(board.runUntil([&] { return board.framesWithId(CMD_GET_TIME) == 2; }));
    // The first copy was out before it was seen, so this is a lower bound that cannot fail
    // on a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - firstOut, 990ms);
    EXPECT_EQ(console.count("RESENDING COMMAND:3 (SEQ:0)"), 1u);
    EXPECT_EQ(board.framesWithId(CMD_POLL_A), 0u);
}

}  // namespace
}  // namespace vt
