// SIGTERM ends a service whose controller talks to board-sim within one cycle of the control
// link, whether the link is still checking the board's firmware or already cycling.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "controller/VeltranoController.h"
#include "support/BoardSimClient.h"
#include "support/ControllerProcess.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/TextLines.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

class SigtermStopsTheControlLink : public ::testing::Test {
protected:
    // The device's options: firmware check, one-second resends, five-second cycle. A restart
    // would reach the sandbox's stand-in of systemctl, never the machine's.
    std::unique_ptr<test::ControllerProcess> startService() {
        const std::string binDir = sandbox.dir() + "/bin";
        ::mkdir(binDir.c_str(), 0755);
        ::symlink(VT_SOURCE_DIR "/sim/tools/fake-tool", (binDir + "/systemctl").c_str());
        return std::make_unique<test::ControllerProcess>(
            VeltranoController::Options{}, sandbox.dir() + "/service.log",
            std::vector<std::pair<std::string, std::string>>{
                {"PATH", binDir + ":" + std::getenv("PATH")}, {"VT_SANDBOX_ROOT", sandbox.dir()}});
    }

    // Waits until the service's console holds the text.
    static bool waitForConsole(test::ControllerProcess& service, const std::string& text) {
        return test::waitUntil(
            [&] {
                try {
                    return service.output().find(text) != std::string::npos;
                } catch (const std::exception&) {
                    return false;  // the log file does not exist yet
                }
            },
            test::PATIENT_WAIT_MS);
    }

    test::Sandbox sandbox;
    std::optional<test::BoardSimClient> board{std::in_place, sandbox.dir()};
    const long cycleMs = VeltranoController::CYCLE_PERIOD.count();
};

TEST_F(SigtermStopsTheControlLink, DuringTheFirmwareCheck) {
    // The board acknowledges the query but holds its answer until the service has taken the
    // stop: an answer that came first would end the check, and the link would rightly open
    // before the signal is handled.
    board->command("hold-frames on");
    auto running = startService();
    auto& service = *running;
    ASSERT_TRUE(board->waitForCommand(CMD_FIRMWARE_VERSION).has_value());
    service.terminate();
    ASSERT_TRUE(waitForConsole(service, "Firmware check stopped")) << service.output();
    board->command("hold-frames off");

    ASSERT_EQ(service.waitExit(60s), 0) << service.output();
    EXPECT_GE(service.stopMilliseconds(), 0) << service.output();
    EXPECT_LT(service.stopMilliseconds(), cycleMs);
    const std::string output = service.output();
    EXPECT_EQ(test::countOccurrences(output, "SERIAL OPEN"), 1u)
        << "the link opened after the check: " << output;
    EXPECT_EQ(output.find("Firmware version:"), std::string::npos) << output;
    EXPECT_NE(output.find("joined api controller"), std::string::npos);
}

TEST_F(SigtermStopsTheControlLink, DuringTheFirmwareCheckOfASilentBoard) {
    // A silent board would keep the check asking for half a minute and then try to flash it.
    board->command("silence on");
    auto running = startService();
    auto& service = *running;
    ASSERT_TRUE(waitForConsole(service, "Checking firmware version"));
    service.terminate();

    ASSERT_EQ(service.waitExit(60s), 0) << service.output();
    EXPECT_LT(service.stopMilliseconds(), cycleMs) << service.output();
    const std::string output = service.output();
    EXPECT_NE(output.find("Firmware check stopped"), std::string::npos) << output;
    EXPECT_EQ(output.find("Starting firmware update"), std::string::npos) << output;
}

TEST_F(SigtermStopsTheControlLink, DuringAFirmwareUpload) {
    // An outdated board whose bootloader takes bytes at its real pace (19200 baud): the image
    // would take about 16 s.
    board.reset();
    board.emplace(sandbox.dir(),
                  std::vector<std::string>{"--version", "0.0.1-old", "--boot-rate", "1920"});
    std::string image = "VERSION=1.4.2\n";
    image.resize(30000, 'A');
    sandbox.writeFile("/qzr/res/firmware.hex", image);
    auto running = startService();
    auto& service = *running;
    ASSERT_TRUE(waitForConsole(service, "Uploading... 5%"));
    service.terminate();

    ASSERT_EQ(service.waitExit(60s), 0) << service.output();
    EXPECT_GE(service.stopMilliseconds(), 0) << service.output();
    EXPECT_LT(service.stopMilliseconds(), cycleMs) << service.output();
    const std::string output = service.output();
    EXPECT_NE(output.find("Firmware upload stopped"), std::string::npos) << output;
    EXPECT_NE(output.find("Firmware check stopped"), std::string::npos) << output;
    EXPECT_EQ(output.find("Sending firmware OK"), std::string::npos) << output;
    EXPECT_EQ(test::countOccurrences(output, "Starting firmware update"), 1u) << output;
}

TEST_F(SigtermStopsTheControlLink, DuringACycle) {
    auto running = startService();
    auto& service = *running;
    // The first cycle's timer states: the link now waits for its second cycle.
    ASSERT_TRUE(board->waitForCommand(CMD_TIMER_STATES).has_value());
    service.terminate();

    ASSERT_EQ(service.waitExit(60s), 0) << service.output();
    EXPECT_GE(service.stopMilliseconds(), 0) << service.output();
    EXPECT_LT(service.stopMilliseconds(), cycleMs);
    EXPECT_NE(service.output().find("service ended"), std::string::npos);
}

}  // namespace
}  // namespace vt
