// A board that stays silent makes the control link restart the service through the init
// system. The init system answers by stopping the service (SIGTERM) and returns only once the
// service has ended, so the shutdown must not wait for the command. A stand-in systemctl
// behaves like the init system here.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/ControllerProcess.h"
#include "support/PtyPair.h"
#include "support/Sandbox.h"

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
    test::ControllerProcess service(
        options, sandbox.dir() + "/service.log",
        {{"PATH", binDir + ":" + std::getenv("PATH")}, {"FAKE_SYSTEMCTL_LOG", logFile}});

    ASSERT_EQ(service.waitExit(60s), 0) << service.output();
    const std::string output = service.output();
    const auto received = output.find("received signal 15");
    ASSERT_NE(received, std::string::npos) << output;
    EXPECT_LT(received, output.find("joined api controller"));
    EXPECT_NE(output.find("service ended"), std::string::npos);
    EXPECT_EQ(test::readFile(logFile), "restart middleware\n");
}

}  // namespace
}  // namespace vt
