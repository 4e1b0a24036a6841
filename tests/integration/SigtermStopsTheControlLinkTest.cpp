// SIGTERM ends a service whose controller talks to board-sim within one cycle of the control
// link, whether the link is still checking the board's firmware or already cycling.

#include <gtest/gtest.h>

#include "core/VeltranoController.h"
#include "support/BoardSimClient.h"
#include "support/ControllerProcess.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

class SigtermStopsTheControlLink : public ::testing::Test {
protected:
    size_t count(const std::string& text, const std::string& fragment) {
        size_t n = 0;
        for (auto at = text.find(fragment); at != std::string::npos;
             at = text.find(fragment, at + 1))
            ++n;
        return n;
    }

    test::Sandbox sandbox;
    test::BoardSimClient board{sandbox.dir()};
    const long cycleMs = VeltranoController::CYCLE_PERIOD.count();
};

TEST_F(SigtermStopsTheControlLink, DuringTheFirmwareCheck) {
    // The device's options: firmware check, one-second resends, five-second cycle.
    test::ControllerProcess service(VeltranoController::Options{}, sandbox.dir() + "/service.log");
    ASSERT_TRUE(board.waitForCommand(CMD_FIRMWARE_VERSION, 0, 20s).has_value());
    service.terminate();

    ASSERT_EQ(service.waitExit(60s), 0) << service.output();
    EXPECT_GE(service.stopMilliseconds(), 0) << service.output();
    EXPECT_LT(service.stopMilliseconds(), cycleMs);
    const std::string output = service.output();
    EXPECT_EQ(count(output, "SERIAL OPEN"), 1u) << "the link never opened after the check";
    EXPECT_NE(output.find("joined api controller"), std::string::npos);
}

TEST_F(SigtermStopsTheControlLink, DuringACycle) {
    test::ControllerProcess service(VeltranoController::Options{}, sandbox.dir() + "/service.log");
    // The first cycle's timer states: the link now waits for its second cycle.
    ASSERT_TRUE(board.waitForCommand(CMD_TIMER_STATES, 0, 30s).has_value());
    service.terminate();

    ASSERT_EQ(service.waitExit(60s), 0) << service.output();
    EXPECT_GE(service.stopMilliseconds(), 0) << service.output();
    EXPECT_LT(service.stopMilliseconds(), cycleMs);
    EXPECT_NE(service.output().find("service ended"), std::string::npos);
}

}  // namespace
}  // namespace vt
