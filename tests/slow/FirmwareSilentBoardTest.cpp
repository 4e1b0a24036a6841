// The firmware check's device timing against a board-sim that never answers: five version
// queries about five seconds apart, then the update.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "controller/Firmware.h"
#include "link/BoardProtocol.h"
#include "support/BoardSimClient.h"
#include "support/ConsoleCapture.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FirmwareSilentBoard, FiveQueriesAboutFiveSecondsApartThenTheUpdate) {
    test::Sandbox sandbox;
    test::BoardSimClient board(sandbox.dir());
    board.command("silence on");
    Firmware firmware;  // the device's waits
    test::ConsoleCapture console;

    auto checking = std::async(std::launch::async, [&] { firmware.check(); });
    std::vector<Clock::time_point> queries;
    while (checking.wait_for(5ms) != std::future_status::ready) {
        if (console.count("Checking firmware version") > queries.size())
            queries.push_back(Clock::now());
    }
    checking.get();

    ASSERT_EQ(queries.size(), 5u) << console.text();
    for (size_t i = 1; i < queries.size(); ++i) {
        const auto gap = queries[i] - queries[i - 1];
        EXPECT_GE(gap, 4900ms) << i;
        EXPECT_LE(gap, 7000ms) << i;
    }
    const auto lines = console.lines();
    const auto failed = std::find(lines.begin(), lines.end(), "Failed to get firmware version");
    ASSERT_NE(failed, lines.end());
    ASSERT_GE(lines.end() - failed, 2);
    EXPECT_EQ(failed[1], "Starting firmware update");
    // No image in this sandbox: the three attempts fail at once.
    EXPECT_EQ(console.count("Could not open firmware file"), 3u);
    EXPECT_FALSE(firmware.uploading.load());
    // A silent board paces nothing out of the link: not a byte of the query reached it.
    for (const auto& entry : board.log())
        EXPECT_NE(entry["id"], CMD_FIRMWARE_VERSION);
    EXPECT_EQ(board.stop(), 0);
}

}  // namespace
}  // namespace vt
