/*
 * Unit tests for MailService run it against a sandboxed controller harness, with a wall clock the
 * test sets and a fast worker loop. They check how the email settings section is read and saved,
 * when the periodic status mail goes out, how test mails and build failures are reported, and that
 * destruction joins the worker. SetUp writes a complete email section before any test runs, and
 * start() constructs the service from it, so any setEmail() meant to be read at construction must
 * come before start(). The afterPass hook counts worker passes, and nextPass() waits on that
 * count. statusMails() and the stderr capture then show what each pass did.
 */
#include "mail/MailService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/ConsoleCapture.h"
#include "support/ControllerHarness.h"
#include "support/ServiceProcess.h"
#include "support/StderrCapture.h"

namespace vt {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Matched as plain text by statusMails(), so a change to the page heading printed by the service
// must be mirrored here.
const char* const STATUS_HEADING = "<h3>Current status of your Veltrano Controller</h3>";
// Fixed starting wall-clock time in milliseconds; tests assign offsets from it to `now` so the
// interval arithmetic is exact.
constexpr int64_t START_MS = 1700000000000;
// Equal to the statusinterval SetUp writes, so START_MS + MINUTE_MS is exactly one interval after
// the start.
constexpr int64_t MINUTE_MS = 60000;

// The service on a controller in a sandbox, with a wall clock the test moves and a worker
// pass every few milliseconds. No mail reaches a server: the host is empty, so every transfer
// fails at once, and the status page printed before each transfer counts the status mails.
class MailServiceTest : public ::testing::Test {
protected:
    // Every key the service reads at construction must be present, since a missing one makes
    // start() throw; tests that need other values call setEmail() again before start().
    void SetUp() override {
        setEmail({{"enabled", true},
                  {"statusinterval", MINUTE_MS},
                  {"host", ""},
                  {"user", "grower"},
                  {"password", "s3cret"}});
        harness.build();
    }

    void setEmail(const json& values) {
        // Merges the given keys into the email section one at a time, leaving the other keys
        // intact, so later calls override only what they name.
        harness.settings().update([&](json& document) {
            for (const auto& [key, value] : values.items())
                document["email"][key] = value;
        });
    }

    // The service reads its settings when it is constructed here, so setEmail() calls placed after
    // start() only take effect through updateSettings().
    MailService& start() {
        MailService::Options options;
        // Reads the atomic `now` on every call, so assigning to `now` moves time for the worker
        // while it runs.
        options.wallClock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(now.load()));
        };
        // A 2 ms pass period keeps each nextPass() wait short.
        options.passPeriod = 2ms;
        options.afterPass = [this] { ++passes; };
        service = std::make_unique<MailService>(harness.settings(), harness.controller(), options);
        return *service;
    }

    // Returns once a whole pass of the worker has run after the call.
    bool nextPass() {
        // Waits for two more completed passes, not one: a pass already running at the call may
        // have read the clock before the test changed it, so only the second is sure to have
        // started afterwards.
        const unsigned seen = passes;
        return test::waitUntil([&] { return passes >= seen + 2; }, test::PATIENT_WAIT_MS);
    }

    // Counts occurrences of the heading in everything captured so far, so each expectation below
    // is cumulative for the test.
    size_t statusMails() const { return console.count(STATUS_HEADING); }

    test::ControllerHarness harness;
    test::ConsoleCapture console;
    test::StderrCapture errors;
    // Milliseconds since the epoch returned by wallClock; atomic because the worker thread reads
    // it while the test thread writes it.
    std::atomic<int64_t> now{START_MS};
    // Incremented on the worker thread by afterPass and read by nextPass() on the test thread.
    std::atomic<unsigned> passes{0};
    // Declared last so it is destroyed first, which stops the worker before `now`, `passes`, the
    // captures and the harness it uses are destroyed.
    std::unique_ptr<MailService> service;
};

TEST_F(MailServiceTest, ReadsTheSectionAtConstruction) {
    setEmail({{"sender_name", "Box"},
              {"sender_mail", "box@example.org"},
              {"receiver_mail", "me@example.org"},
              {"port", 465},
              {"encryption", 2},
              {"notifications", true}});
    // statusinterval reads 60000 because SetUp wrote MINUTE_MS; host is empty for the same reason.
    const MailSettings mail = start().getSettings();
    EXPECT_TRUE(mail.enabled);
    EXPECT_TRUE(mail.notifications);
    EXPECT_EQ(mail.statusinterval, 60000u);
    EXPECT_EQ(mail.sender_name, "Box");
    EXPECT_EQ(mail.sender_mail, "box@example.org");
    EXPECT_EQ(mail.receiver_mail, "me@example.org");
    EXPECT_EQ(mail.host, "");
    EXPECT_EQ(mail.port, 465u);
    EXPECT_EQ(mail.encryption, 2);
    EXPECT_EQ(mail.user, "grower");
    EXPECT_EQ(mail.password, "s3cret");
}

TEST_F(MailServiceTest, ASectionThatLacksAKeyFailsTheConstruction) {
    // The missing value surfaces as json::type_error during conversion rather than being replaced
    // by a default.
    harness.settings().update([](json& document) { document["email"].erase("user"); });
    EXPECT_THROW(start(), json::type_error);
}

TEST_F(MailServiceTest, UpdateSettingsPutsTheRecordInForceAndSavesTheSection) {
    MailService& mail = start();
    MailSettings posted;
    posted.enabled = true;
    posted.notifications = true;
    posted.statusinterval = 3600000;
    posted.sender_name = "Tent";
    posted.sender_mail = "tent@example.org";
    posted.receiver_mail = "me@example.org";
    posted.host = "smtp.example.org";
    posted.port = 587;
    posted.encryption = 1;
    posted.user = "me";
    posted.password = "n3w";
    // updateSettings puts the record in force, stores it in the in-memory email section and saves
    // it to the local settings file.
    mail.updateSettings(posted);

    // The service prints this line during an update, and the test pins that output.
    EXPECT_TRUE(console.contains("STILL HERE\n"));
    const json expected = {{"enabled", true},
                           {"notifications", true},
                           {"statusinterval", 3600000},
                           {"sender_name", "Tent"},
                           {"sender_mail", "tent@example.org"},
                           {"receiver_mail", "me@example.org"},
                           {"host", "smtp.example.org"},
                           {"port", 587},
                           {"encryption", 1},
                           {"user", "me"},
                           {"password", "n3w"}};
    EXPECT_EQ(harness.settings().section("email"), expected);
    // Reads the persisted local settings file, so the check covers the save to disk and not only
    // the section in memory.
    const json saved = json::parse(harness.sandbox().readFile("/data/settings.local.json"));
    EXPECT_EQ(saved["email"], expected);
    EXPECT_EQ(mail.getSettings().host, "smtp.example.org");

    // The service stores whatever record it is given: an empty one clears the whole section.
    mail.updateSettings(MailSettings{});
    // A default-constructed MailSettings maps to false, zero or an empty string for every key.
    const json cleared = {{"enabled", false},    {"notifications", false},
                          {"statusinterval", 0}, {"sender_name", ""},
                          {"sender_mail", ""},   {"receiver_mail", ""},
                          {"host", ""},          {"port", 0},
                          {"encryption", 0},     {"user", ""},
                          {"password", ""}};
    EXPECT_EQ(harness.settings().section("email"), cleared);
}

TEST_F(MailServiceTest, StatusMailGoesOutOnlyOnceMoreThanTheIntervalHasPassed) {
    start();
    ASSERT_TRUE(nextPass());  // the first pass takes the start of the interval
    now = START_MS + MINUTE_MS;
    ASSERT_TRUE(nextPass());
    // The comparison is strict: an elapsed time of exactly 60000 ms does not send.
    EXPECT_EQ(statusMails(), 0u) << "exactly the interval is not more than the interval";

    // 60001 ms after the interval start sends one mail, and a further pass at the same time sends
    // no second one.
    now = START_MS + MINUTE_MS + 1;
    ASSERT_TRUE(nextPass());
    EXPECT_EQ(statusMails(), 1u);
    ASSERT_TRUE(nextPass());
    EXPECT_EQ(statusMails(), 1u);

    // The next interval counts from the end of the previous send.
    now = START_MS + 2 * MINUTE_MS + 1;
    // Counting from the send at START_MS + MINUTE_MS + 1, this is exactly one interval later, so
    // no mail goes out; one millisecond more sends the second.
    ASSERT_TRUE(nextPass());
    EXPECT_EQ(statusMails(), 1u);
    now = START_MS + 2 * MINUTE_MS + 2;
    ASSERT_TRUE(nextPass());
    EXPECT_EQ(statusMails(), 2u);
    // A failed transfer is not retried.
    EXPECT_TRUE(errors.contains("curl_easy_perform() failed:"));
}

// While mail is disabled, nothing is sent even ten intervals on. Re-enabling sends on the very
// next pass, because more than one interval has already passed since the recorded start.
TEST_F(MailServiceTest, SwitchingMailBackOnAfterALongPauseSendsAtOnce) {
    MailService& mail = start();
    ASSERT_TRUE(nextPass());
    MailSettings off = mail.getSettings();
    off.enabled = false;
    mail.updateSettings(off);
    now = START_MS + 10 * MINUTE_MS;
    ASSERT_TRUE(nextPass());
    EXPECT_EQ(statusMails(), 0u);

    MailSettings on = off;
    on.enabled = true;
    mail.updateSettings(on);
    ASSERT_TRUE(nextPass());
    EXPECT_EQ(statusMails(), 1u);
}

TEST_F(MailServiceTest, NoStatusMailWhenOffOrWithoutAnIntervalThatCanPass) {
    struct Case {
        const char* name;
        bool enabled;
        uint64_t interval;
    };
    const Case cases[] = {
        {"disabled", false, 1},
        {"interval 0 means no status mails", true, 0},
        // Counted in nanoseconds these would wrap around a signed 64-bit value.
        {"beyond 2^63 ns", true, 10000000000000ull},
        {"largest interval", true, UINT64_MAX},
    };
    // Each case resets the service first, so its worker is joined before the settings change. It
    // then restarts at START_MS, so the first pass takes that time as the interval start.
    for (const Case& c : cases) {
        service.reset();
        now = START_MS;
        setEmail({{"enabled", c.enabled}, {"statusinterval", c.interval}});
        start();
        ASSERT_TRUE(nextPass()) << c.name;
        // A hundred years is about 3.15×10^12 ms, below both large intervals, so those cases must
        // not fire either; the disabled and zero cases must never send at all.
        now = START_MS + 100LL * 365 * 24 * 3600 * 1000;  // a hundred years on
        ASSERT_TRUE(nextPass()) << c.name;
        ASSERT_TRUE(nextPass()) << c.name;
        EXPECT_EQ(statusMails(), 0u) << c.name;
    }
}

// sendTestMail builds and attempts a transfer with only the record it is given and returns
// libcurl's result code. Neither the stored section nor the settings in force change.
TEST_F(MailServiceTest, TestMailUsesTheGivenSettingsAndStoresNothing) {
    setEmail({{"enabled", false}});
    MailService& mail = start();
    const json sectionBefore = harness.settings().section("email");

    MailSettings given;
    given.enabled = false;
    given.host = "smtp.example.org";
    given.encryption = 3;
    EXPECT_EQ(mail.sendTestMail(given), 3);  // libcurl's "URL using bad/illegal format"
    EXPECT_TRUE(console.contains("<h3>Testmail</h3>"));
    EXPECT_TRUE(errors.contains(
        "curl_easy_perform() failed: URL using bad/illegal format or missing URL\n"));
    EXPECT_EQ(harness.settings().section("email"), sectionBefore);
    EXPECT_EQ(mail.getSettings().host, "");
    EXPECT_FALSE(mail.getSettings().enabled);
}

TEST_F(MailServiceTest, AStatusMailThatCannotBeBuiltIsReportedAndTheWorkerGoesOn) {
    // Removing a controller key that the status page reads makes building the status mail fail.
    harness.settings().update(
        [](json& document) { document["controller"]["fan"].erase("enabled"); });
    start();
    ASSERT_TRUE(nextPass());
    now = START_MS + MINUTE_MS + 1;
    ASSERT_TRUE(nextPass());
    // A further pass completes only if the worker survived the failed build and its reported
    // error.
    ASSERT_TRUE(nextPass());
    EXPECT_TRUE(errors.contains("Status mail not sent: "));
    EXPECT_EQ(statusMails(), 0u);
}

TEST_F(MailServiceTest, DestructionJoinsTheWorker) {
    start();
    ASSERT_TRUE(nextPass());
    service.reset();
    // The join message is the last console line, so nothing the worker prints can come after it.
    EXPECT_EQ(console.lines().back(), "joined mail worker");
}

}  // namespace
}  // namespace vt
