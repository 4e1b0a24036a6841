// The whole software update path in the simulated enclosure: System runs the sandbox's
// swupdate.sh, which serves the progress socket as the update agent does, and the worker
// follows the progress it streams.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/VeltranoController.h"
#include "platform/CommandRunner.h"
#include "platform/Platform.h"
#include "records/Diary.h"
#include "records/MessageService.h"
#include "settings/Settings.h"
#include "support/ConsoleCapture.h"
#include "support/RecordingRunner.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/WorkingDirectory.h"
#include "system/System.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the object's lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name(name) {
        if (const char* old = std::getenv(name))
            previous = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (previous)
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    const char* name;
    std::optional<std::string> previous;
};

// A working directory laid out as the run command lays it out: res/ with the sandbox scripts.
std::string prepareWorkdir(const test::Sandbox& box) {
    const std::string work = box.path("/work");
    const std::string command =
        "sh " + platform::shellQuote(std::string(VT_SOURCE_DIR) + "/sim/prepare-workdir.sh") + " " +
        platform::shellQuote(work) + " " + platform::shellQuote(box.path("/bin"));
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("workdir preparation failed");
    return work;
}

TEST(SandboxUpdate, StreamsProgressThroughTheSandboxUpdaterToTheEnd) {
    struct Case {
        const char* name;
        const char* image;
        const char* state;
        std::vector<uint32_t> progress;
        const char* last;         // the last command of the update
        bool withoutKey = false;  // the update key removed: every image is refused
    };
    const Case cases[] = {
        {"success", "image\n", "reboot", {30, 60, 80, 100}, "sleep 3; reboot"},
        {"apply fails", "image\napply=fail\n", "error", {30, 60}, "umount "},
        {"check fails", "image\ncheck=fail\n", "error", {}, "swupdate.sh check "},
        {"no update key", "image\n", "error", {}, "swupdate.sh check ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox box;
        test::WorkingDirectory working(prepareWorkdir(box));
        ScopedEnvironment root("VT_SANDBOX_ROOT", box.dir());
        test::ScopedRecordingRunner runner;
        // Only the sandbox's update script runs; reboot and umount are recorded.
        runner->passThrough([](const std::string& command) {
            return command.rfind("sh res/scripts/swupdate.sh ", 0) == 0;
        });
        test::ConsoleCapture console;
        box.writeFile("/tmp/upload/update.swu", c.image);
        if (c.withoutKey)
            std::filesystem::remove(box.path("/etc/swupdate/public.pem"));

        std::mutex lock;
        std::vector<uint32_t> seen;
        System::Options options;
        options.pass = 50ms;
        options.afterProgress = [&](uint32_t progress) {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(progress);
        };
        Settings settings;
        MessageService messages;
        VeltranoController controller(settings, messages);
        Diary diary;
        System system(controller, messages, diary, settings, options);

        ASSERT_TRUE(system.update("/tmp/upload/update.swu"));
        ASSERT_TRUE(test::waitUntil(
            [&] { return system.getUpdateStatus().state == c.state && runner->ran(c.last); },
            60000));
        ASSERT_TRUE(test::waitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(lock);
                return seen == c.progress;
            },
            test::PATIENT_WAIT_MS));
        EXPECT_EQ(runner->count("swupdate.sh apply"), c.progress.empty() ? 0u : 1u);
        const std::string log = test::readFile(box.path("/var/log/tools.log"));
        EXPECT_NE(log.find("swupdate.sh check " + box.path("/tmp/upload/update.swu")),
                  std::string::npos);
        // The updater has taken its socket away again.
        EXPECT_FALSE(box.exists(System::PROGRESS_SOCKET));
    }
}

}  // namespace
}  // namespace vt
