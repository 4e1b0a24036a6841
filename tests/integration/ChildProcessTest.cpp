// A process a test started ends together with the commands it started: the test removes the
// stand-ins of the machine's tools right after, and an orphaned command that looks up its tool
// then would start the machine's own.

#include "support/ServiceProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ProcessTree.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

TEST(ChildProcess, EndsTheCommandsItsProcessStartedWithIt) {
    test::Sandbox box;
    // A command of its own and one a command of its own started.
    auto child = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "sleep 600 & (sleep 600; :) & wait"}, box.dir(),
        box.dir() + "/output");
    ASSERT_TRUE(test::waitUntil([&] { return test::descendantsOf(child->pid()).size() == 3; },
                                test::PATIENT_WAIT_MS));
    const std::vector<pid_t> commands = test::descendantsOf(child->pid());

    child.reset();
    for (pid_t command : commands)
        EXPECT_TRUE(test::hasEnded(command)) << "command " << command << " outlived its process";
}

}  // namespace
}  // namespace vt
