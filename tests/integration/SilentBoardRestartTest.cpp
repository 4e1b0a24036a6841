// A board that stays silent makes the control link restart the service through the init
// system. The init system answers by stopping the service (SIGTERM) and returns only once the
// service has ended, so the shutdown must not wait for the command. Here the service is a child
// process with the controller, and a stand-in systemctl behaves like the init system.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/MessageService.h"
#include "core/Settings.h"
#include "core/VeltranoController.h"
#include "support/PtyPair.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Sends SIGTERM to the service, then waits like the init system until the service has ended
// (a zombie has ended; its parent reaps it later). Its own output goes nowhere, so that it
// holds no pipe of the service open.
constexpr const char* FAKE_SYSTEMCTL = R"(#!/bin/sh
exec >/dev/null 2>&1
printf '%s\n' "$*" >> "$FAKE_SYSTEMCTL_LOG"
kill -TERM "$SERVICE_PID"
while [ -d "/proc/$SERVICE_PID" ] && ! grep -q '^State:.*Z' "/proc/$SERVICE_PID/status"; do
    sleep 0.05
done
)";

int terminationPipe[2] = {-1, -1};

void onTerminate(int) {
    const char byte = 1;
    ssize_t ignored = ::write(terminationPipe[1], &byte, 1);
    (void)ignored;
}

// The service: the controller with a fast cycle until SIGTERM, then its orderly end.
void serveUntilTerminated(const std::string& binDir, const std::string& logFile) {
    ::alarm(60);  // a shutdown that hangs ends the child with SIGALRM
    const std::string path = binDir + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("SERVICE_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_LOG", logFile.c_str(), 1);
    if (::pipe(terminationPipe) != 0)
        _exit(3);
    struct sigaction action {};
    action.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &action, nullptr);

    {
        Settings settings;
        MessageService::Options messageOptions;
        messageOptions.saverSlice = 10ms;
        messageOptions.saverSlices = 100;
        MessageService messages(messageOptions);
        VeltranoController::Options options;
        options.checkFirmware = false;
        options.cyclePeriod = 10ms;
        VeltranoController controller(settings, messages, options);
        controller.connect();

        char byte = 0;
        while (::read(terminationPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        std::fprintf(stderr, "received signal 15\n");
    }
    std::fprintf(stderr, "service ended\n");
    std::fflush(stderr);
    _exit(0);
}

TEST(ControlLink, SilentBoardRestartEndsTheServiceCleanly) {
    test::Sandbox sandbox;
    test::PtyPair board;  // never says a word
    board.linkAt(sandbox.path("/dev/ttyS0"));
    const std::string binDir = sandbox.dir() + "/bin";
    ::mkdir(binDir.c_str(), 0755);
    test::writeFile(binDir + "/systemctl", FAKE_SYSTEMCTL);
    ::chmod((binDir + "/systemctl").c_str(), 0755);
    const std::string logFile = sandbox.dir() + "/systemctl.log";

    EXPECT_EXIT(serveUntilTerminated(binDir, logFile), ::testing::ExitedWithCode(0),
                "received signal 15.*service ended");
    EXPECT_EQ(test::readFile(logFile), "restart middleware\n");
}

}  // namespace
}  // namespace vt
