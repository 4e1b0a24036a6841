// The system services inside the running service, against board-sim: a factory reset that the
// board requests stays a reset through the shutdown, and the clock thread sets the system clock
// from the board's clock at start.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "link/BoardProtocol.h"
#include "support/BoardSimClient.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::waitUntil;

bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    std::string each;
    while (std::getline(lines, each)) {
        if (each == line)
            return true;
    }
    return false;
}

TEST(SystemService, BoardRequestedFactoryResetStaysAResetThroughTheShutdown) {
    test::ServiceSandbox box;
    test::BoardSimClient board(box.root());
    test::writeFile(box.path("/data/csvs/2023-11-14-22.csv"), "1\n");
    auto& service = box.start();
    // The clock from the board shows that the link handles the board's frames in sequence
    // (the first frame after the link opens is only acknowledged).
    ASSERT_TRUE(service.waitForOutput("Set system time from rtc\n", 60000)) << service.output();
    ASSERT_TRUE(
        waitUntil([&] { return std::filesystem::exists(box.path("/data/settings.local.json")); },
                  test::PATIENT_WAIT_MS));

    const uint64_t from = board.state()["commands_received"].get<uint64_t>();
    board.command("factory-reset");
    // The fake reboot only logs; the test then stops the service as the reboot would.
    ASSERT_TRUE(
        waitUntil([&] { return hasLine(box.toolsLog(), "reboot "); }, test::PATIENT_WAIT_MS))
        << service.output();
    bool announced = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& entry : board.log(from))
                announced |= entry["id"] == CMD_SET_INDICATOR && entry["payload"] == "0400";
            return announced;
        },
        test::PATIENT_WAIT_MS));

    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(30000), 0) << service.output();
    EXPECT_NE(service.output().find("joined system worker"), std::string::npos);
    for (const char* gone : {"/data/settings.local.json", "/data/settings.local.json.bak",
                             "/data/messages.json", "/data/csvs/2023-11-14-22.csv"}) {
        EXPECT_FALSE(std::filesystem::exists(box.path(gone))) << gone;
    }
    // The sensor history held samples of the running link: its final save wrote none back.
    const std::filesystem::path csvs = box.path("/data/csvs");
    if (std::filesystem::exists(csvs)) {
        for (const auto& left : std::filesystem::directory_iterator(csvs))
            ADD_FAILURE() << "left after the reset: " << left.path();
    }
    EXPECT_EQ(test::readFile(box.path("/data/diary.json")), "[]\n");
    auto log = json::parse(test::readFile(box.path("/data/log.json")));
    bool logged = false;
    for (const auto& entry : log)
        logged |= entry["message"] == "Factory reset issued!";
    EXPECT_TRUE(logged);
}

TEST(SystemService, SetsTheSystemClockFromTheBoardAtStart) {
    test::ServiceSandbox box;
    test::BoardSimClient board(box.root());
    board.command("time 1700000000123");
    auto& service = box.start();
    ASSERT_TRUE(service.waitForOutput("Set system time from rtc\n", 60000)) << service.output();
    std::optional<uint64_t> seconds;
    std::istringstream lines(box.toolsLog());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("date +%s -s @", 0) == 0)
            seconds = std::stoull(line.substr(13));
    }
    ASSERT_TRUE(seconds.has_value()) << box.toolsLog();
    EXPECT_GE(*seconds, 1700000000u);
    EXPECT_LE(*seconds, 1700000000u + 120);
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(30000), 0) << service.output();
}

}  // namespace
}  // namespace vt
