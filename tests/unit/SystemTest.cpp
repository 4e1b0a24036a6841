/*
 * Tests System's background worker, update path, clock, version, reboot and factory reset. The
 * worker runs the bootloader script once, reads fixed-size progress messages from the updater's
 * Unix socket one per pass, and runs the webcam script every 31 passes. Updates run a check script
 * and then an apply script, ending in "reboot" or "error". All commands go through platform's
 * command runner, which the fixture replaces with a RecordingRunner, sometimes wrapped in a
 * GatedRunner, so commands are recorded. File commands run for real only where a test lets them
 * through. The afterPass and afterProgress hooks report into a WorkerTrace, which the test thread
 * polls. The fixture builds the components before System and destroys System first.
 */
#include "system/System.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "controller/VeltranoController.h"
#include "platform/CommandRunner.h"
#include "platform/Platform.h"
#include "records/Datastorage.h"
#include "records/Diary.h"
#include "records/MessageService.h"
#include "settings/Settings.h"
#include "support/ConsoleCapture.h"
#include "support/RecordingRunner.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/WallClockWindow.h"
#include "support/WorkingDirectory.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::waitUntil;

// The updater's side of the progress socket, as swupdate serves it: it listens, the worker
// connects, and the test sends progress messages.
class ProgressServer {
public:
    // Binds a listening Unix socket at `path` and throws if creating, binding or listening fails.
    // strncpy leaves the last byte of sun_path as the zero from value-initialisation, so the
    // address stays terminated even when the path is cut.
    explicit ProgressServer(const std::string& path) : path(path) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 4) != 0) {
            throw std::runtime_error("cannot serve " + path);
        }
    }
    // Removing the socket file lets the next server in a loop bind the same path again.
    ~ProgressServer() {
        closeConnection();
        ::close(listener);
        ::unlink(path.c_str());
    }

    // Waits for the worker's next connection; false after `bound`.
    bool accept(std::chrono::milliseconds bound = 5s) {
        // The previous connection is dropped first, so every successful accept yields the worker's
        // fresh connection. poll bounds the wait that a bare accept4 would not.
        closeConnection();
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(bound.count())) != 1)
            return false;
        connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return connection >= 0;
    }

    // A message is System::PROGRESS_MESSAGE_SIZE zero bytes, with the step at byte offset 16 and
    // the percent at offset 20, both in host byte order.
    static std::string message(uint32_t step, uint32_t percent) {
        std::string bytes(System::PROGRESS_MESSAGE_SIZE, '\0');
        std::memcpy(&bytes[16], &step, sizeof(step));
        std::memcpy(&bytes[20], &percent, sizeof(percent));
        return bytes;
    }

    // The test fails unless the whole buffer goes out in one call. MSG_NOSIGNAL turns a closed
    // peer into an error instead of a SIGPIPE.
    void send(const std::string& bytes) const {
        ASSERT_EQ(::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void send(uint32_t step, uint32_t percent) const { send(message(step, percent)); }

    // Resetting to -1 makes repeated calls harmless, as in accept() and the destructor.
    void closeConnection() {
        if (connection >= 0)
            ::close(connection);
        connection = -1;
    }

private:
    std::string path;
    // Both descriptors use -1 for none.
    int listener = -1;
    int connection = -1;
};

// Lets every command through to a recording runner, except that commands containing `fragment`
// wait until open() is called.
class GatedRunner : public platform::CommandRunner {
public:
    GatedRunner(std::shared_ptr<test::RecordingRunner> inner, std::string fragment)
        : inner(std::move(inner)), fragment(std::move(fragment)) {}

    // A command containing the fragment registers as waiting, wakes waitForCaller, and blocks
    // until open(). After that, every later match passes straight through. Other commands never
    // wait.
    int run(const std::string& command) override {
        if (command.find(fragment) != std::string::npos) {
            std::unique_lock<std::mutex> guard(lock);
            ++waiting;
            changed.notify_all();
            changed.wait(guard, [this] { return opened; });
        }
        return inner->run(command);
    }
    // Reads are never gated.
    std::string read(const std::string& command) override { return inner->read(command); }

    // True once any gated command is waiting; false after 10 s without one.
    bool waitForCaller() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 10s, [this] { return waiting > 0; });
    }
    // Releases the blocked callers and every later gated one, since `opened` is never reset.
    void open() {
        std::lock_guard<std::mutex> guard(lock);
        opened = true;
        changed.notify_all();
    }

private:
    std::shared_ptr<test::RecordingRunner> inner;
    std::string fragment;
    std::mutex lock;
    std::condition_variable changed;
    int waiting = 0;
    bool opened = false;
};

// Only the pass length is set; every other option keeps its default.
System::Options passOf(std::chrono::milliseconds pass) {
    System::Options options;
    options.pass = pass;
    return options;
}

// Values the worker reports through its hooks, guarded for the test thread.
struct WorkerTrace {
    // Guards all fields. Tests that read progressTimes directly take this lock themselves.
    std::mutex lock;
    std::vector<uint32_t> progress;
    std::vector<std::chrono::steady_clock::time_point> progressTimes;
    size_t passes = 0;

    // The arrival time is kept with each value so tests can check the spacing between passes.
    void addProgress(uint32_t value) {
        std::lock_guard<std::mutex> guard(lock);
        progress.push_back(value);
        progressTimes.push_back(std::chrono::steady_clock::now());
    }
    void addPass() {
        std::lock_guard<std::mutex> guard(lock);
        ++passes;
    }
    // Returns a copy, so callers can compare it without holding the lock.
    std::vector<uint32_t> progressSeen() {
        std::lock_guard<std::mutex> guard(lock);
        return progress;
    }
    size_t passCount() {
        std::lock_guard<std::mutex> guard(lock);
        return passes;
    }
};

// The components System needs, built in the start-up's order and destroyed in reverse.
struct Components {
    // The declaration order is the construction order. The controller takes settings and messages,
    // so those two must come before it.
    Settings settings;
    MessageService messages;
    VeltranoController controller{settings, messages};
    Diary diary;
};

class SystemTest : public ::testing::Test {
protected:
    // The recording runner is installed before any component or System can issue a command.
    SystemTest() { platform::setCommandRunner(runner); }
    ~SystemTest() override {
        // System is destroyed before the components it was built from, and the runner is cleared
        // last.
        system.reset();
        components.reset();
        platform::setCommandRunner(nullptr);
    }

    // Commands go to `other` from now on (still never to the shell).
    void useRunner(std::shared_ptr<platform::CommandRunner> other) {
        // Only later commands go to the new runner, so tests set it before start().
        platform::setCommandRunner(std::move(other));
    }

    // Builds the System; hooks that the options leave empty report to `trace`.
    System& start(System::Options options = {}) {
        // Only empty hooks are filled, so a test's own afterPass takes the place of the pass
        // count. A rebootPause left at its default becomes 10 ms, while an explicitly chosen one
        // is kept.
        if (!options.afterPass)
            options.afterPass = [this] { trace.addPass(); };
        if (!options.afterProgress)
            options.afterProgress = [this](uint32_t value) { trace.addProgress(value); };
        if (options.rebootPause == System::Options{}.rebootPause)
            options.rebootPause = 10ms;
        system = std::make_unique<System>(components->controller, components->messages,
                                          components->diary, components->settings, options);
        return *system;
    }

    std::string progressPath() const { return sandbox.path(System::PROGRESS_SOCKET); }

    // Waits until the update thread has left the scripts (status no longer "check" or "apply").
    bool updateEnds() {
        // Any state other than "check" or "apply" counts as ended, so call this only after
        // update() has been accepted. Gives up after PATIENT_WAIT_MS.
        return waitUntil(
            [&] {
                auto state = system->getUpdateStatus().state;
                return state != "check" && state != "apply";
            },
            test::PATIENT_WAIT_MS);
    }

    test::Sandbox sandbox;
    // Shared so the platform can hold it while the test inspects what it recorded.
    std::shared_ptr<test::RecordingRunner> runner = std::make_shared<test::RecordingRunner>();
    test::ConsoleCapture console;
    std::unique_ptr<Components> components = std::make_unique<Components>();
    WorkerTrace trace;
    std::unique_ptr<System> system;
};

// Commands other than the worker's webcam script.
std::vector<std::string> withoutWebcam(const std::vector<std::string>& commands) {
    // The webcam script runs on a pass schedule, so removing it makes the command lists
    // comparable.
    std::vector<std::string> kept;
    for (const auto& command : commands) {
        if (command.find("webcam.sh") == std::string::npos)
            kept.push_back(command);
    }
    return kept;
}

TEST(SystemProgress, StepsMapToOverallPercent) {
    struct Case {
        uint32_t step;
        uint32_t percent;
        uint32_t current;
        uint32_t expected;
    };
    // Step 1 maps its percent onto 0–60 and step 2 onto 60–100, both truncated: 1,99 gives 59.4,
    // so 59; 2,1 gives 60.4, so 60; 2,99 gives 99.6, so 99. Steps 1 and 2 ignore the current
    // value. Any other step, including 0, returns the current value unchanged.
    const Case cases[] = {
        {1, 50, 7, 30},  {2, 50, 7, 80},  {2, 100, 7, 100}, {3, 10, 77, 77},
        {0, 50, 12, 12}, {1, 0, 40, 0},   {1, 99, 0, 59},   {2, 1, 0, 60},
        {2, 99, 0, 99},  {1, 100, 0, 60}, {2, 0, 100, 60},  {4, 100, 3, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(System::progressFor(c.step, c.percent, c.current), c.expected)
            << "step " << c.step << " percent " << c.percent;
    }
}

TEST_F(SystemTest, StartsIdleRunsTheBootloaderScriptOnceAndJoinsItsWorker) {
    start();
    EXPECT_EQ(system->getUpdateStatus().state, "idle");
    EXPECT_EQ(system->getUpdateStatus().progress, 0u);
    // Waiting for two passes gives the bootloader script the chance to run a second time, which
    // must not happen. It must also be the worker's first command.
    ASSERT_TRUE(waitUntil([&] { return trace.passCount() >= 2; }, test::PATIENT_WAIT_MS));
    EXPECT_EQ(runner->count("sh res/scripts/bootloader.sh"), 1u);
    EXPECT_EQ(runner->commands().front(), "sh res/scripts/bootloader.sh");
    // Destroying System joins the worker, which prints its joined line exactly once.
    system.reset();
    EXPECT_EQ(console.count("joined system worker\n"), 1u);
}

TEST_F(SystemTest, ProgressMessagesOfSteps1And2SetTheProgressAndOtherStepsLeaveIt) {
    ProgressServer server(progressPath());
    start(passOf(20ms));
    ASSERT_TRUE(server.accept());
    // Step 1 at 50 % gives 30; step 2 at 50 % gives 80.
    server.send(1, 50);
    ASSERT_TRUE(
        waitUntil([&] { return system->getUpdateStatus().progress == 30; }, test::PATIENT_WAIT_MS));
    server.send(2, 50);
    ASSERT_TRUE(
        waitUntil([&] { return system->getUpdateStatus().progress == 80; }, test::PATIENT_WAIT_MS));
    // A message handed over in two pieces still counts as one.
    const std::string whole = ProgressServer::message(2, 100);
    // The first 1000 bytes arrive 30 ms before the rest, and progress reaches 100 only once the
    // whole message has been read.
    server.send(whole.substr(0, 1000));
    std::this_thread::sleep_for(30ms);
    server.send(whole.substr(1000));
    ASSERT_TRUE(waitUntil([&] { return system->getUpdateStatus().progress == 100; },
                          test::PATIENT_WAIT_MS));
    // Step 3 leaves the progress at 100, but afterProgress still reports it, which makes the
    // fourth entry.
    server.send(3, 10);
    // The end of the connection ends the reading: by the end of that pass the step-3 message
    // has been taken.
    server.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return trace.progressSeen().size() == 4; }, test::PATIENT_WAIT_MS));
    EXPECT_EQ(trace.progressSeen(), (std::vector<uint32_t>{30, 80, 100, 100}));
    EXPECT_EQ(system->getUpdateStatus().progress, 100u);
    // No update was started, so the state stays idle.
    EXPECT_EQ(system->getUpdateStatus().state, "idle");
}

TEST_F(SystemTest, MessagesArrivingAtOnceAreTakenOnePerPassInOrder) {
    ProgressServer server(progressPath());
    const auto pass = 100ms;
    start(passOf(pass));
    ASSERT_TRUE(server.accept());
    // Three messages in one send give 6 (10 % of 60), 30 and 60.
    server.send(ProgressServer::message(1, 10) + ProgressServer::message(1, 50) +
                ProgressServer::message(2, 0));
    ASSERT_TRUE(waitUntil([&] { return trace.progressSeen().size() == 3; }, test::PATIENT_WAIT_MS));
    EXPECT_EQ(trace.progressSeen(), (std::vector<uint32_t>{6, 30, 60}));
    // The lock is held while reading progressTimes directly. Each gap of at least one pass shows
    // that only one message is taken per pass.
    std::lock_guard<std::mutex> guard(trace.lock);
    for (size_t i = 1; i < trace.progressTimes.size(); ++i)
        EXPECT_GE(trace.progressTimes[i] - trace.progressTimes[i - 1], pass);
}

TEST_F(SystemTest, AShortReadEndsTheConnectionAndTheWorkerConnectsAgain) {
    ProgressServer server(progressPath());
    start(passOf(20ms));
    ASSERT_TRUE(server.accept());
    // 1000 bytes are fewer than a message. Closing after them makes the read short, so the worker
    // drops them, reconnects, and reports only the next full message.
    server.send(std::string(1000, '\x01'));
    server.closeConnection();
    ASSERT_TRUE(server.accept());
    server.send(1, 50);
    ASSERT_TRUE(
        waitUntil([&] { return system->getUpdateStatus().progress == 30; }, test::PATIENT_WAIT_MS));
    EXPECT_EQ(trace.progressSeen(), (std::vector<uint32_t>{30}));
}

TEST_F(SystemTest, ASilentUpdaterDoesNotHoldTheShutdown) {
    ProgressServer server(progressPath());
    start(passOf(20ms));
    ASSERT_TRUE(server.accept());
    // The connection stays open and nothing is sent: the worker waits in its read.
    auto destroyed = std::async(std::launch::async, [&] { system.reset(); });
    ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(console.contains("joined system worker\n"));
}

TEST_F(SystemTest, TheWebcamScriptRunsOnThe31stPassAndEvery31PassesAfter) {
    std::mutex lock;
    std::vector<size_t> webcamRunsAtPass;
    auto options = passOf(1ms);
    // Each pass records how often the webcam script has run so far. After pass n that count must
    // be n/31 truncated: 0 through pass 30, 1 for passes 31–61, 2 for 62–92, and 3 at 93.
    options.afterPass = [&] {
        std::lock_guard<std::mutex> guard(lock);
        webcamRunsAtPass.push_back(runner->count("sh res/scripts/webcam.sh"));
    };
    start(options);
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return webcamRunsAtPass.size() >= 93;
        },
        test::PATIENT_WAIT_MS));
    // Stops the worker so no further pass appends while the vector is checked.
    system.reset();
    std::lock_guard<std::mutex> guard(lock);
    for (size_t pass = 1; pass <= 93; ++pass)
        EXPECT_EQ(webcamRunsAtPass[pass - 1], pass / 31) << "after pass " << pass;
}

TEST_F(SystemTest, UpdateOutcomesFollowTheScriptsExitStatuses) {
    struct Case {
        const char* name;
        int checkStatus;
        int applyStatus;
        const char* finalState;
        uint32_t finalProgress;
        std::vector<std::string> commandsAfterCheck;
        // The event-log entry the outcome leaves, with its level; empty: none.
        const char* logDetail;
        Verbosity logLevel;
    };
    // Paths are rooted in the sandbox and single-quoted, as the commands are expected to carry
    // them.
    const std::string image = "'" + sandbox.path("/tmp/upload/update.swu") + "'";
    const std::string check = "sh res/scripts/swupdate.sh check " + image;
    const std::string apply = "sh res/scripts/swupdate.sh apply " + image;
    const std::string umount = "umount '" + sandbox.path("/tmp/datadst") + "'";
    // The statuses are raw wait statuses: 256 is exit 1, 512 is exit 2, and 9 is signal 9. A
    // failed check is a warning, runs nothing more and keeps the earlier progress of 30. A failed
    // apply is an error, resets the progress to 0 and unmounts the data directory. Success runs
    // apply, then the delayed reboot, and logs nothing.
    const Case cases[] = {
        {"check fails",
         256,
         0,
         "error",
         30,
         {},
         "The image was refused by its check (exit status 1); nothing was installed.",
         VERBOSITY_WARNING},
        {"apply fails",
         0,
         512,
         "error",
         0,
         {apply, umount},
         "Installing the image failed (exit status 2); the software in use stays.",
         VERBOSITY_ERROR},
        {"apply killed",
         0,
         9,
         "error",
         0,
         {apply, umount},
         "Installing the image failed (ended by signal 9); the software in use stays.",
         VERBOSITY_ERROR},
        {"success", 0, 0, "reboot", 0, {apply, "sleep 3; reboot"}, "", VERBOSITY_INFO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder per case keeps one case's answers and commands out of the next.
        auto recorder = std::make_shared<test::RecordingRunner>();
        recorder->answer("swupdate.sh check", "", c.checkStatus);
        recorder->answer("swupdate.sh apply", "", c.applyStatus);
        useRunner(recorder);
        {
            // The server is destroyed, and its socket file removed, before the update begins.
            ProgressServer server(progressPath());
            start(passOf(20ms));
            // Progress from an earlier message, to see whether the update resets it.
            ASSERT_TRUE(server.accept());
            server.send(1, 50);
            ASSERT_TRUE(waitUntil([&] { return system->getUpdateStatus().progress == 30; },
                                  test::PATIENT_WAIT_MS));
            server.closeConnection();
        }
        // Clearing here leaves only the update's commands to compare. The log size is taken so
        // that only new entries are counted.
        recorder->clear();
        const size_t logged = components->messages.getLog().size();
        ASSERT_TRUE(system->update("/tmp/upload/update.swu"));
        ASSERT_TRUE(updateEnds());
        const std::vector<std::string> last = c.commandsAfterCheck;
        // The state may change before the last expected command has run, so the test waits for
        // that command as well.
        ASSERT_TRUE(waitUntil([&] { return last.empty() || recorder->ran(last.back()); },
                              test::PATIENT_WAIT_MS));
        EXPECT_EQ(system->getUpdateStatus().state, c.finalState);
        EXPECT_EQ(system->getUpdateStatus().progress, c.finalProgress);
        // A failure tells why in the event log, entered before the state turns to "error".
        const auto log = components->messages.getLog();  // newest first
        // An empty detail means the outcome must add no log entry at all.
        if (*c.logDetail == '\0') {
            EXPECT_EQ(log.size(), logged);
        } else {
            ASSERT_EQ(log.size(), logged + 1);
            EXPECT_EQ(log[0].message, "Software update failed!");
            EXPECT_EQ(log[0].detail, c.logDetail);
            EXPECT_EQ(log[0].verbosity, c.logLevel);
        }
        std::vector<std::string> expected{check};
        expected.insert(expected.end(), c.commandsAfterCheck.begin(), c.commandsAfterCheck.end());
        EXPECT_EQ(withoutWebcam(recorder->commands()), expected);
        // Each case gets a new System from start(), while the components live on across cases.
        system.reset();
    }
}

TEST_F(SystemTest, ASecondUpdateWhileOneRunsIsRefused) {
    auto recorder = std::make_shared<test::RecordingRunner>();
    // Holding the check script keeps the first update in "check" while the second is attempted.
    auto gated = std::make_shared<GatedRunner>(recorder, "swupdate.sh check");
    useRunner(gated);
    start();
    EXPECT_FALSE(system->isUpdating());
    ASSERT_TRUE(system->update("/tmp/upload/update.swu"));
    ASSERT_TRUE(gated->waitForCaller());
    EXPECT_TRUE(system->isUpdating());
    EXPECT_EQ(system->getUpdateStatus().state, "check");
    // The refusal leaves the running update's state untouched.
    EXPECT_FALSE(system->update("/tmp/upload/update.swu"));
    EXPECT_EQ(system->getUpdateStatus().state, "check");
    gated->open();
    ASSERT_TRUE(waitUntil([&] { return recorder->ran("sleep 3; reboot"); }, test::PATIENT_WAIT_MS));
    ASSERT_TRUE(waitUntil([&] { return !system->isUpdating(); }, test::PATIENT_WAIT_MS));
    EXPECT_EQ(recorder->count("swupdate.sh check"), 1u);
    EXPECT_EQ(recorder->count("swupdate.sh apply"), 1u);
    EXPECT_EQ(system->getUpdateStatus().state, "reboot");
    // Once the first has ended, a new update is taken.
    ASSERT_TRUE(
        waitUntil([&] { return system->update("/tmp/upload/update.swu"); }, test::PATIENT_WAIT_MS));
    ASSERT_TRUE(
        waitUntil([&] { return recorder->count("sleep 3; reboot") == 2; }, test::PATIENT_WAIT_MS));
}

TEST_F(SystemTest, TheImagePathIsRootedAndQuotedInTheUpdateCommands) {
    start();
    // The path's quote, space and $(…) must reach the command prefixed with the sandbox root and
    // quoted by platform::shellQuote.
    ASSERT_TRUE(system->update("/tmp/upload/it's $(here).swu"));
    ASSERT_TRUE(waitUntil([&] { return runner->ran("sleep 3; reboot"); }, test::PATIENT_WAIT_MS));
    EXPECT_TRUE(runner->ran("sh res/scripts/swupdate.sh check " +
                            platform::shellQuote(sandbox.path("/tmp/upload/it's $(here).swu"))));
    // A relative path throws invalid_argument and leaves the earlier update's "reboot" state as it
    // was.
    EXPECT_THROW(system->update("relative.swu"), std::invalid_argument);
    EXPECT_EQ(system->getUpdateStatus().state, "reboot");
}

TEST_F(SystemTest, SetTimeCutsTheMilliseconds) {
    start();
    // The milliseconds are divided by 1000 and truncated: 1700000000999 gives 1700000000, 999
    // gives 0, and the largest uint64 gives 18446744073709551. Each call issues exactly one date
    // command.
    const std::pair<uint64_t, std::string> cases[] = {
        {1700000000999ULL, "date +%s -s @1700000000"},
        {1700000001000ULL, "date +%s -s @1700000001"},
        {999, "date +%s -s @0"},
        {18446744073709551615ULL, "date +%s -s @18446744073709551"},
    };
    for (const auto& [ms, command] : cases) {
        runner->clear();
        system->setTime(ms);
        EXPECT_EQ(runner->count("date "), 1u);
        EXPECT_TRUE(runner->ran(command)) << command;
    }
}

TEST_F(SystemTest, CurrentTimeIsTheSystemClockInMilliseconds) {
    start();
    // The window's clock readings, taken before and after, bracket the reported value.
    test::WallClockWindow window;
    const uint64_t reported = system->currentTimeMs();
    window.close();
    EXPECT_GE(reported, window.earliest()) << window.describe();
    EXPECT_LE(reported, window.latest()) << window.describe();
}

TEST_F(SystemTest, TheVersionFollowsItsFile) {
    start();
    const std::string dir = sandbox.path("/work");
    std::filesystem::create_directories(dir + "/res");
    test::WorkingDirectory working(dir);
    const std::string file = dir + "/res/mwversion.json";

    // res/mwversion.json is found through the working directory and read on each call, so a
    // rewrite shows at once.
    test::writeFile(file, R"({"version": "2.1.0", "build": 7})");
    EXPECT_EQ(system->getVersion(), "2.1.0");
    test::writeFile(file, R"({"version": "2.2.0-rc1"})");
    EXPECT_EQ(system->getVersion(), "2.2.0-rc1");

    // A missing file, malformed JSON, no version key, a non-text version, and a non-object top
    // level must each throw json::exception.
    const std::pair<const char*, const char*> broken[] = {
        {"missing", nullptr},
        {"malformed", R"({"version": )"},
        {"no version", R"({"name": "x"})"},
        {"version not a text", R"({"version": 2})"},
        {"not an object", R"(["2.0.0"])"},
    };
    for (const auto& [name, content] : broken) {
        std::filesystem::remove(file);
        if (content != nullptr)
            test::writeFile(file, content);
        EXPECT_THROW(system->getVersion(), json::exception) << name;
    }
}

TEST_F(SystemTest, RebootAnnouncesItselfThenReboots) {
    start();
    runner->clear();
    system->reboot();
    EXPECT_TRUE(console.contains("REBOOT REQUESTED\n"));
    auto log = components->messages.getLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().message, "Reboot requested!");
    EXPECT_EQ(log.front().detail, "");
    EXPECT_EQ(log.front().verbosity, VERBOSITY_INFO);
    // After the console line and the info log entry, the only command besides the webcam script is
    // reboot.
    EXPECT_EQ(withoutWebcam(runner->commands()), std::vector<std::string>{"reboot"});
}

// The sensor history as the factory reset meets it: a board whose link is up, so that the
// history holds unsaved samples that its destructor would write.
class LinkedBoard : public StatusSource {
public:
    ControlStatus getStatus() const override { return {}; }
    bool isLinkUp() const override { return true; }
    // A report before every look.
    uint64_t statusReports() const override { return ++reports; }

private:
    // Mutable so the const override can count; atomic because the count may be read concurrently.
    mutable std::atomic<uint64_t> reports{0};
};

TEST(SystemFactoryReset, DeletesTheStateAndNoSaverWritesItAgain) {
    // The run without a reset is the control: it shows that the shutdown's savers would write the
    // files back, which the reset must prevent.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "with reset" : "without reset (control)");
        test::Sandbox box;
        test::ScopedRecordingRunner commands;
        // File commands inside the box really run, so the rm -rf commands actually delete.
        commands->passThrough(test::fileCommandsInside(box.dir()));
        test::ConsoleCapture console;
        box.writeFile("/data/messages.json", "[]");
        box.writeFile("/data/csvs/old.csv", "1\n");
        box.writeFile("/data/log.json", "[]");
        box.writeFile("/data/settings.local.json.legacy", "{}");
        const char* const leftovers[] = {"/data/settings.local.json.tmp",
                                         "/data/settings.local.json.bak.tmp"};
        auto parts = std::make_unique<Components>();
        // Adding an entry writes diary.json; the settings and their backup must already exist.
        parts->diary.addMessage("first week");
        ASSERT_TRUE(box.exists("/data/settings.local.json"));
        ASSERT_TRUE(box.exists("/data/settings.local.json.bak"));
        ASSERT_TRUE(box.exists("/data/diary.json"));
        // What a save cut short leaves: written after the start's own save.
        for (const char* leftover : leftovers)
            box.writeFile(leftover, "{}");

        LinkedBoard board;
        auto history = std::make_unique<Datastorage>(
            board, [] { return 1700000000000ULL; }, 1h);
        // Waits until the history holds a sample, so that its destructor would have something to
        // write.
        ASSERT_TRUE(waitUntil([&] { return !history->toCsv().empty(); }, test::PATIENT_WAIT_MS));

        System::Options options;
        options.rebootPause = 10ms;
        auto system = std::make_unique<System>(parts->controller, parts->messages, parts->diary,
                                               parts->settings, options);
        // The callback holds the history's saves back on reset. The returned handle must be
        // released before the history is destroyed.
        auto historyHeld = system->holdBackOnReset([&] { history->holdBackSaves(); });
        if (reset) {
            commands->clear();
            system->factoryReset();
            const std::string data = "'" + box.path("/data");
            // Every settings variant, including the cut-short leftovers, is removed, then
            // messages, the diary and the contents of csvs, and finally the reboot. log.json is
            // not among them.
            const std::vector<std::string> expected{
                "rm -rf " + data + "/settings.local.json'",
                "rm -rf " + data + "/settings.local.json.bak'",
                "rm -rf " + data + "/settings.local.json.legacy'",
                "rm -rf " + data + "/settings.local.json.tmp'",
                "rm -rf " + data + "/settings.local.json.bak.tmp'",
                "rm -rf " + data + "/messages.json'",
                "rm -rf " + data + "/diary.json'",
                "rm -rf " + data + "/csvs'/*",
                "reboot",
            };
            EXPECT_EQ(withoutWebcam(commands->commands()), expected);
            EXPECT_EQ(parts->diary.get(), json::array());
            const auto log = parts->messages.getLog();
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.front().message, "Factory reset issued!");
            EXPECT_EQ(log.front().verbosity, VERBOSITY_INFO);
            // Later changes stay in memory only.
            parts->settings.save();
            parts->messages.addMessage("warn_co2_low", VERBOSITY_WARNING);
            parts->diary.addMessage("after the reset");
        }
        // The shutdown, in the start-up's reverse order.
        historyHeld = {};
        history.reset();
        system.reset();
        parts.reset();

        const bool kept = !reset;
        EXPECT_EQ(box.exists("/data/settings.local.json"), kept);
        EXPECT_EQ(box.exists("/data/settings.local.json.bak"), kept);
        EXPECT_EQ(box.exists("/data/settings.local.json.legacy"), kept);
        // Without the reset the shutdown's save moves them into place itself.
        for (const char* leftover : leftovers)
            EXPECT_FALSE(box.exists(leftover)) << leftover;
        EXPECT_EQ(box.exists("/data/messages.json"), kept);
        EXPECT_EQ(box.exists("/data/csvs/old.csv"), kept);
        EXPECT_EQ(box.exists(Datastorage::filePath(1700000000000ULL)), kept);
        // log.json survives in both runs.
        EXPECT_TRUE(box.exists("/data/log.json"));
        ASSERT_TRUE(box.exists("/data/diary.json"));
        // After the reset, the diary file holds no entries, not the one added after the reset.
        EXPECT_EQ(json::parse(box.readFile("/data/diary.json")).size(), reset ? 0u : 1u);
    }
}

TEST_F(SystemTest, AFailedRebootAfterAResetIsReportedAndSavingStaysHeldBack) {
    struct Case {
        int status;
        bool reported;
    };
    size_t reports = 0;
    // Reboot statuses 0, 1 and 127 are tried. `reports` accumulates because one console capture
    // spans every case.
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{127, true}}) {
        SCOPED_TRACE("reboot status " + std::to_string(c.status));
        auto answering = std::make_shared<test::RecordingRunner>();
        answering->answer("reboot", "", c.status);
        useRunner(answering);
        // Fresh components give each case its own settings, messages and diary.
        components = std::make_unique<Components>();
        start();
        system->factoryReset();
        if (c.reported)
            ++reports;
        EXPECT_EQ(console.count("ERROR: reboot after factory reset failed\n"), reports);
        const auto log = components->messages.getLog();
        ASSERT_FALSE(log.empty());
        if (c.reported) {
            EXPECT_EQ(log.front().message, "Reboot after factory reset failed");
            EXPECT_NE(log.front().detail.find("status " + std::to_string(c.status)),
                      std::string::npos);
            EXPECT_EQ(log.front().verbosity, VERBOSITY_ERROR);
        } else {
            EXPECT_EQ(log.front().message, "Factory reset issued!");
        }
        // The reset stays a reset: nothing is written again.
        EXPECT_TRUE(components->diary.savesHeldBack());
        // The file is removed and then saved: it must not reappear while saves are held back.
        std::filesystem::remove(sandbox.path("/data/settings.local.json"));
        components->settings.save();
        EXPECT_FALSE(sandbox.exists("/data/settings.local.json"));
        system.reset();
    }
}

TEST_F(SystemTest, ASaverRegisteredAfterAResetIsHeldBackAtOnce) {
    start();
    system->factoryReset();
    int heldBack = 0;
    // A saver registered after the reset has already happened is held back immediately, exactly
    // once.
    auto late = system->holdBackOnReset([&] { ++heldBack; });
    EXPECT_EQ(heldBack, 1);
}

}  // namespace
}  // namespace vt
