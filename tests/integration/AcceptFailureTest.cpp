// The service whose HTTP server stops accepting connections without a stop asked for: it exits
// with a status the init system counts as a failure (so the unit brings it back), and its
// console says why. The failure is injected into the service's accept by a preloaded library.

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/Sandbox.h"
#include "support/ServiceApi.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

// The environment that loads the failing accept into the service.
std::vector<std::string> acceptFailureEnvironment(const std::string& trigger) {
    std::vector<std::string> environment = {std::string("LD_PRELOAD=") + VT_ACCEPT_FAILURE_LIBRARY,
                                            "VT_ACCEPT_FAILS_AFTER=" + trigger};
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime wants to be the first library loaded; the preloaded one carries no
    // sanitizer and takes only accept.
    const char* options = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") +
                          ":verify_asan_link_order=0");
#endif
    return environment;
}

TEST(AcceptFailure, TheServiceExitsWithAFailureAndSaysWhy) {
    std::signal(SIGPIPE, SIG_IGN);
    test::ServiceSandbox box;
    const std::string trigger = box.workdir() + "/accept-fails";
    auto& service = box.start({}, acceptFailureEnvironment(trigger));
    auto client = test::serviceClient(box);
    ASSERT_TRUE(test::waitUntil([&] { return static_cast<bool>(client.Get("/api/version")); },
                                test::PATIENT_WAIT_MS))
        << service.output();

    test::writeFile(trigger, "");
    // The next connection is the one whose accept fails; it is closed unanswered.
    EXPECT_FALSE(client.Get("/api/version"));
    const int status = service.waitExit(30000);
    EXPECT_NE(status, 0) << service.output();
    EXPECT_NE(status, -1) << "still running:\n" << service.output();
    EXPECT_TRUE(service.waitForOutput("ERROR: the HTTP server stopped accepting connections", 0))
        << service.output();
    EXPECT_TRUE(service.waitForOutput("Cannot allocate memory", 0)) << service.output();
    EXPECT_TRUE(service.waitForOutput("MIDDLEWARE EXITING", 0)) << service.output();
}

// A stop asked for still ends with status 0, with the failing accept loaded but not triggered.
TEST(AcceptFailure, AStopAskedForIsNoFailure) {
    test::ServiceSandbox box;
    auto& service = box.start({}, acceptFailureEnvironment(box.workdir() + "/never-made"));
    auto client = test::serviceClient(box);
    ASSERT_TRUE(test::waitUntil([&] { return static_cast<bool>(client.Get("/api/version")); },
                                test::PATIENT_WAIT_MS))
        << service.output();
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(30000), 0) << service.output();
    EXPECT_EQ(service.output().find("stopped accepting"), std::string::npos) << service.output();
}

}  // namespace
}  // namespace vt
