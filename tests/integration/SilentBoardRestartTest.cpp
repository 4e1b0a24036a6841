// A board that stays silent makes the control link restart the service through the init
// system. The init system answers by stopping the service (SIGTERM) and returns only once the
// service has ended, so the shutdown must not wait for the command. A stand-in systemctl
// behaves like the init system here.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/ControllerProcess.h"
#include "support/PtyPair.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Sends SIGTERM to the service, then waits until the service has ended (a zombie has ended;
// its parent reaps it later).
constexpr const char* FAKE_SYSTEMCTL = R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_SYSTEMCTL_LOG"
kill -TERM "$SERVICE_PID"
while [ -d "/proc/$SERVICE_PID" ] && ! grep -q '^State:.*Z' "/proc/$SERVICE_PID/status"; do
    sleep 0.05
done
)";

TEST(ControlLink, SilentBoardRestartEndsTheServiceCleanly) {
    test::Sandbox sandbox;
    test::PtyPair board;  // never says a word
    board.linkAt(sandbox.path("/dev/ttyS0"));
    const std::string binDir = sandbox.dir() + "/bin";
    ::mkdir(binDir.c_str(), 0755);
    test::writeFile(binDir + "/systemctl", FAKE_SYSTEMCTL);
    ::chmod((binDir + "/systemctl").c_str(), 0755);
    const std::string logFile = sandbox.dir() + "/systemctl.log";

    VeltranoController::Options options;
    options.checkFirmware = false;
    options.cyclePeriod = 10ms;
    const std::string outputFile = sandbox.dir() + "/service.log";
    test::ControllerProcess service(
        options, outputFile,
        {{"PATH", binDir + ":" + std::getenv("PATH")}, {"FAKE_SYSTEMCTL_LOG", logFile}});

    // Twenty-two cycles, a settings save at the start and another at the end: on a loaded
    // machine (a sanitizer, more tests at once than cores) that may take minutes. The wait
    // lasts for as long as the service moves on; each cycle prints the commands the silent
    // board never takes.
    int status = -1;
    ASSERT_TRUE(test::waitWhileProgressing([&] { return (status = service.waitExit(0ms)) >= 0; },
                                           [&] {
                                               std::error_code missing;
                                               const auto size =
                                                   std::filesystem::file_size(outputFile, missing);
                                               return missing ? 0 : static_cast<uint64_t>(size);
                                           },
                                           60000))
        << service.output();
    ASSERT_EQ(status, 0) << service.output();
    const std::string output = service.output();
    const auto received = output.find("received signal 15");
    ASSERT_NE(received, std::string::npos) << output;
    EXPECT_LT(received, output.find("joined api controller"));
    EXPECT_NE(output.find("service ended"), std::string::npos);
    EXPECT_EQ(test::readFile(logFile), "restart middleware\n");
}

}  // namespace
}  // namespace vt
