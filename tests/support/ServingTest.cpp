/*
 * SetUp starts the service and asserts that its status API answers; TearDown sends SIGTERM and
 * expects status 0 within 30 s.
 */
#include "support/ServingTest.h"

#include <csignal>

#include "support/ServiceApi.h"

namespace vt::test {

void ServingTest::SetUp() {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(startServingApi(box, "/api/status"));
}

void ServingTest::TearDown() {
    box.service().signal(SIGTERM);
    EXPECT_EQ(box.service().waitExit(30000), 0) << box.service().output();
}

}  // namespace vt::test
