#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/Sandbox.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using platform::shellQuote;

// The device's update script and its sandbox stand-in take an image only when the update key
// is installed, or when the development opt-out file is there.
class SwupdateScriptTest : public ::testing::Test {
protected:
    SwupdateScriptTest() {
        // The update agent itself: logs its arguments and succeeds.
        test::writeFile(agentDir() + "/swupdate",
                        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + shellQuote(agentLog()) + "\n");
        fs::permissions(agentDir() + "/swupdate", fs::perms::owner_all);
        root.writeFile("/tmp/upload/update.swu", "an image\n");
    }

    std::string agentDir() const { return root.path("/agent"); }
    std::string agentLog() const { return root.path("/agent/calls.log"); }
    std::string image() const { return root.path("/tmp/upload/update.swu"); }
    std::string key() const { return root.path("/etc/swupdate/public.pem"); }
    std::string optOut() const { return root.path("/etc/swupdate/allow-unsigned"); }

    // Lays out the key and the opt-out file as asked; every earlier one is removed.
    void install(bool withKey, bool withOptOut) {
        fs::remove_all(root.path("/etc/swupdate"));
        fs::create_directories(root.path("/etc/swupdate"));
        if (withKey)
            test::writeFile(key(), "key\n");
        if (withOptOut)
            test::writeFile(optOut(), "");
        fs::remove(agentLog());
    }

    // The script's exit status.
    int run(const std::string& command) {
        const std::string full = "cd " + shellQuote(VT_SOURCE_DIR) +
                                 " && PATH=" + shellQuote(agentDir()) + ":\"$PATH\" " + command +
                                 " >/dev/null 2>&1";
        const int status = std::system(full.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string deviceScript(const std::string& action) const {
        return "sh res/scripts/swupdate.sh " + action + " " + shellQuote(image()) + " " +
               shellQuote(root.dir());
    }
    std::string sandboxScript(const std::string& action) const {
        return "VT_SANDBOX_ROOT=" + shellQuote(root.dir()) + " sh sim/scripts/swupdate.sh " +
               action + " " + shellQuote(image());
    }
    std::string agentCalls() const {
        return fs::exists(agentLog()) ? test::readFile(agentLog()) : "";
    }

    test::Sandbox root;
};

struct KeyCase {
    const char* name;
    bool key;
    bool optOut;
    int status;
};

const std::vector<KeyCase> KEY_CASES{
    {"no key: refused", false, false, 1},
    {"the key", true, false, 0},
    {"no key, the development opt-out", false, true, 0},
    {"the key and the opt-out", true, true, 0},
};

TEST_F(SwupdateScriptTest, TheDeviceScriptRefusesUnsignedImagesWithoutTheOptOut) {
    for (const KeyCase& c : KEY_CASES) {
        for (const std::string action : {"check", "apply"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + action);
            install(c.key, c.optOut);
            EXPECT_EQ(run(deviceScript(action)), c.status);
            const std::string flag = action == "check" ? "-c " : "";
            const std::string expected = c.status != 0 ? ""
                                         : c.key ? flag + "-i " + image() + " -k " + key() + "\n"
                                                 : flag + "-i " + image() + "\n";
            // A refused image never reaches the agent; a key present is always used.
            EXPECT_EQ(agentCalls(), expected);
        }
    }
}

TEST_F(SwupdateScriptTest, TheSandboxStandInRefusesAsTheDeviceDoes) {
    for (const KeyCase& c : KEY_CASES) {
        SCOPED_TRACE(c.name);
        install(c.key, c.optOut);
        EXPECT_EQ(run(sandboxScript("check")), c.status);
    }
    // A failing image fails with the key too.
    install(true, false);
    root.writeFile("/tmp/upload/update.swu", "check=fail\n");
    EXPECT_EQ(run(sandboxScript("check")), 1);
}

TEST_F(SwupdateScriptTest, APreparedSandboxHasItsKey) {
    EXPECT_TRUE(fs::exists(key()));
    EXPECT_FALSE(fs::exists(optOut()));
    EXPECT_EQ(run(sandboxScript("check")), 0);
}

}  // namespace
}  // namespace vt
