#pragma once

#include <gtest/gtest.h>

#include "support/ServiceProcess.h"

namespace vt::test {

// A test of middleware-sim serving in a fresh sandbox: SetUp starts it and waits until its API
// answers (SIGPIPE ignored, for the server may close a connection a test still writes to);
// TearDown stops it with SIGTERM and expects a clean exit.
class ServingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    int port() const { return box.httpPort(); }

    ServiceSandbox box;
};

}  // namespace vt::test
