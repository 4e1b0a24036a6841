// The whole service against the board simulator: the start-up pushes the control settings and
// the pairing to the board, and the shutdown joins the workers in reverse order of start.

#include <gtest/gtest.h>

#include <csignal>

#include "link/BoardProtocol.h"
#include "support/BoardSimClient.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

TEST(ServiceWithBoard, StartsTheLinkAndStopsInReverseOrder) {
    test::ServiceSandbox box;
    test::BoardSimClient board(box.root());
    auto& service = box.start();

    ASSERT_TRUE(service.waitForOutput("CONN DONE")) << service.output();
    ASSERT_TRUE(board.waitForCommand(CMD_SETTINGS)) << service.output();
    ASSERT_TRUE(board.waitForCommand(CMD_PAIRING));
    EXPECT_TRUE(service.waitForOutput("Firmware up to date"));
    // The board's status carries the settings timestamp it took: no mismatch once it is in.
    ASSERT_TRUE(board.waitForState(
        [](const nlohmann::json& state) { return state.contains("settings_timestamp"); }));

    service.signal(SIGTERM);
    ASSERT_EQ(service.waitExit(30000), 0) << service.output();
    const std::string output = service.output();
    const std::vector<std::string> order = {"MIDDLEWARE EXITING",   "joined api worker",
                                            "joined mail worker",   "joined network worker",
                                            "joined udp worker",    "joined api datastorage",
                                            "joined system worker", "joined api controller",
                                            "joined api cmd",       "joined api messages"};
    size_t previous = output.find(order.front());
    ASSERT_NE(previous, std::string::npos);
    for (size_t i = 1; i < order.size(); ++i) {
        size_t at = output.find(order[i], previous);
        ASSERT_NE(at, std::string::npos) << order[i] << " after " << order[i - 1] << "\n" << output;
        previous = at;
    }
}

}  // namespace
}  // namespace vt
