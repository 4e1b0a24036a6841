#include "records/Datastorage.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "records/NumberFormat.h"
#include "support/ConsoleCapture.h"
#include "support/RecordingRunner.h"
#include "support/Sandbox.h"

namespace {

using vt::Datastorage;
using namespace std::chrono_literals;

constexpr uint64_t HOUR = 3600000;
// 2023-11-14 22:00:00 UTC, a whole hour.
constexpr uint64_t BASE_HOUR = 1700000000000 - 1700000000000 % HOUR;

// The controller as the sensor history sees it.
class FakeController : public vt::StatusSource {
public:
    ControlStatus getStatus() const override {
        std::lock_guard<std::mutex> guard(lock);
        ++statusReadCount;
        return status;
    }
    bool isLinkUp() const override {
        ++linkChecks;
        return link;
    }
    // While the board talks it has reported again before every look; a silent board has not.
    uint64_t statusReports() const override {
        ++reportLooks;
        return silent ? reports.load() : ++reports;
    }
    void setStatus(const ControlStatus& next) {
        std::lock_guard<std::mutex> guard(lock);
        status = next;
    }
    void setLinkUp(bool up) { link = up; }
    void setSilent(bool quiet) { silent = quiet; }
    int checks() const { return linkChecks; }
    // One read per sample taken.
    int statusReads() const { return statusReadCount; }
    // One look per sampling turn, whether or not it takes a sample.
    int looks() const { return reportLooks; }

private:
    mutable std::mutex lock;
    ControlStatus status{};
    std::atomic<bool> link{false};
    std::atomic<bool> silent{false};
    mutable std::atomic<uint64_t> reports{0};
    mutable std::atomic<int> linkChecks{0};
    mutable std::atomic<int> statusReadCount{0};
    mutable std::atomic<int> reportLooks{0};
};

// A clock the test sets by hand.
class ManualClock {
public:
    explicit ManualClock(uint64_t start) : now(std::make_shared<std::atomic<uint64_t>>(start)) {}
    Datastorage::Clock function() const {
        auto shared = now;
        return [shared] { return shared->load(); };
    }
    void set(uint64_t ms) { *now = ms; }

private:
    std::shared_ptr<std::atomic<uint64_t>> now;
};

bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string hourFile(uint64_t hour) {
    return "/data/csvs/" + std::to_string(hour) + ".csv";
}

// A line as a save writes it: twenty numbers, then `timestamp`, which tells the lines apart.
std::string sampleLine(uint64_t timestamp) {
    std::string line;
    for (int value = 1; value <= 20; ++value)
        line += std::to_string(value) + ";";
    return line + std::to_string(timestamp) + "\n";
}

class DatastorageTest : public ::testing::Test {
protected:
    DatastorageTest() { runner->passThrough(vt::test::fileCommandsInside(sandbox.dir())); }

    // A store whose sampler sleeps an hour per slice: with the link up it takes exactly one
    // sample right away, then nothing until it is destroyed.
    std::unique_ptr<Datastorage> oneSampleStore(uint64_t at) {
        clock.set(at);
        controller.setLinkUp(true);
        auto store = std::make_unique<Datastorage>(controller, clock.function(), 1h);
        EXPECT_TRUE(eventually([&] { return !store->toCsv().empty(); }));
        return store;
    }

    // A store whose link stays down: it never samples.
    std::unique_ptr<Datastorage> idleStore(uint64_t at) {
        clock.set(at);
        return std::make_unique<Datastorage>(controller, clock.function(), 1h);
    }

    vt::test::Sandbox sandbox;
    vt::test::ScopedRecordingRunner runner;
    FakeController controller;
    ManualClock clock{BASE_HOUR};
};

ControlStatus numberedStatus() {
    ControlStatus status{};
    status.temperature = 25.0f;
    status.humidity = 60.0f;
    status.co2 = 3.0f;
    status.ph = 4.0f;
    status.ec = 5.0f;
    status.nl_temp = 6.0f;
    status.light = 7.0f;
    status.light_percent = 8.0f;
    status.heating = 9.0f;
    status.dehumidify = 10.0f;
    status.humidify = 11.0f;
    status.cooler = 99.0f;
    status.co2_vent = 12.0f;
    status.fan_out = 13.0f;
    status.fan_rpm = 14.0f;
    status.is_day = 15.0f;
    status.chiller = 19.0f;
    status.dosing_ec = 16.0f;
    status.dosing_phup = 17.0f;
    status.dosing_phdown = 18.0f;
    status.pairing_checksum = 1234;
    status.settings_timestamp = 5678;
    return status;
}

// --- Vapour-pressure deficit and the CSV line -------------------------------------------------

TEST(DatastorageVpd, TetensFormulaMatchesReferenceValues) {
    // 25 °C, 60 %: es 3.1678 kPa, deficit 40 % of it.
    EXPECT_EQ(vt::formatNumber(Datastorage::vaporPressureDeficit(25.0f, 60.0f)), "1267.11");
    // Saturated air has no deficit.
    EXPECT_FLOAT_EQ(Datastorage::vaporPressureDeficit(30.0f, 100.0f), 0.0f);
    // Dry air: the whole saturation pressure (FAO-56 tables: 2.338 kPa at 20 °C, 4.243 at 30 °C).
    EXPECT_NEAR(Datastorage::vaporPressureDeficit(20.0f, 0.0f), 2338.0f, 1.0f);
    EXPECT_NEAR(Datastorage::vaporPressureDeficit(30.0f, 0.0f), 4243.0f, 1.0f);
    // A failed sensor yields no number, not a made-up one.
    EXPECT_TRUE(std::isnan(Datastorage::vaporPressureDeficit(NAN, 50.0f)));
}

TEST_F(DatastorageTest, SampleLineHoldsTwentyNumbersThenTheTimestamp) {
    controller.setStatus(numberedStatus());
    auto store = oneSampleStore(BASE_HOUR + 1234);
    const std::string line = store->toCsv();
    // Cooler (99) is left out and chiller follows the three dosing fields.
    EXPECT_EQ(line, "25;60;1267.11;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;" +
                        std::to_string(BASE_HOUR + 1234) + "\n");
    EXPECT_EQ(countOf(line, ";"), 20u);
    EXPECT_NE(line[line.size() - 2], ';');
}

TEST_F(DatastorageTest, NanReadingsAreWrittenAsNan) {
    ControlStatus status = numberedStatus();
    status.temperature = -NAN;
    status.ph = NAN;
    controller.setStatus(status);
    auto store = oneSampleStore(BASE_HOUR);
    EXPECT_EQ(store->toCsv().substr(0, 21), "nan;60;nan;3;nan;5;6;");
}

// --- Hour files ------------------------------------------------------------------------------

TEST(DatastorageFiles, FilePathNamesTheStartOfTheHour) {
    EXPECT_EQ(Datastorage::filePath(BASE_HOUR), hourFile(BASE_HOUR));
    EXPECT_EQ(Datastorage::filePath(BASE_HOUR + HOUR - 1), hourFile(BASE_HOUR));
    EXPECT_EQ(Datastorage::filePath(BASE_HOUR + HOUR), hourFile(BASE_HOUR + HOUR));
    EXPECT_EQ(Datastorage::filePath(0), "/data/csvs/0.csv");
}

TEST(DatastorageFiles, FilesInRangeCoverHoursStartingBeforeTo) {
    struct Case {
        uint64_t from;
        uint64_t to;
        std::vector<uint64_t> hours;
    };
    const uint64_t h = BASE_HOUR;
    const Case cases[] = {
        {h, h, {}},
        {h + 10, h, {}},
        {h + 5, h + 6, {h}},
        {h + 5, h + HOUR, {h}},
        {h + 5, h + HOUR + 1, {h, h + HOUR}},
        {h - 1, h + 1, {h - HOUR, h}},
        {h, h + 3 * HOUR, {h, h + HOUR, h + 2 * HOUR}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        for (uint64_t hour : c.hours)
            expected.push_back(hourFile(hour));
        EXPECT_EQ(Datastorage::filesInRange(c.from, c.to), expected) << c.from << " " << c.to;
    }
}

TEST(DatastorageFiles, FilesInRangeEndsAtTheTopOfTheClock) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const auto files = Datastorage::filesInRange(max - 2 * HOUR, max);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files.back(), Datastorage::filePath(max));
}

TEST_F(DatastorageTest, ConstructionCreatesTheHistoryDirectory) {
    auto store = idleStore(BASE_HOUR);
    EXPECT_TRUE(runner->ran("mkdir -p " + vt::platform::shellPath("/data/csvs")));
    EXPECT_TRUE(std::filesystem::is_directory(sandbox.path("/data/csvs")));
}

// --- Reading ---------------------------------------------------------------------------------

// One line per hour file, stamped with the hour; files for 30 hours before `to` and 2 after.
void writeHourFiles(const vt::test::Sandbox& sandbox, uint64_t to) {
    const uint64_t last = to - to % HOUR;
    for (uint64_t hour = last - 30 * HOUR; hour <= last + 2 * HOUR; hour += HOUR) {
        sandbox.writeFile(hourFile(hour), sampleLine(hour));
    }
}

TEST_F(DatastorageTest, ReadOverADayReadsAtMostTheLastTwelveHours) {
    struct Case {
        uint64_t to;
        uint64_t firstHour;
        size_t files;
    };
    const uint64_t h = BASE_HOUR + 40 * HOUR;
    const Case cases[] = {
        {h + 1800000, h - 12 * HOUR, 13},  // the hour holding to - 12 h through the hour of to
        {h, h - 12 * HOUR, 12},            // the hour that begins at `to` is not read
        {h + 1, h - 12 * HOUR, 13},
    };
    auto store = idleStore(BASE_HOUR);
    for (const Case& c : cases) {
        writeHourFiles(sandbox, c.to);
        testing::internal::CaptureStdout();
        const std::string text = store->read(c.to - 24 * HOUR, c.to, 1);
        const std::string console = testing::internal::GetCapturedStdout();

        std::string expected;
        for (size_t i = 0; i < c.files; ++i) {
            expected += sampleLine(c.firstHour + i * HOUR);
        }
        EXPECT_EQ(text, expected) << c.to;
        EXPECT_NE(console.find("REQ:" + std::to_string(c.to - 24 * HOUR) + " " +
                               std::to_string(c.to) + "\n"),
                  std::string::npos);
        EXPECT_NE(console.find("FILECOUNT:" + std::to_string(c.files) + "\n"), std::string::npos);
        EXPECT_EQ(countOf(console, "READ FILE:"), c.files);
        EXPECT_NE(console.find("READ FILE:" + hourFile(c.firstHour) + "\n"), std::string::npos);
    }
}

TEST_F(DatastorageTest, ReadStartsAtTheHourOfALaterFrom) {
    const uint64_t to = BASE_HOUR + 40 * HOUR + 5;
    writeHourFiles(sandbox, to);
    auto store = idleStore(BASE_HOUR);
    const std::string text = store->read(to - 2 * HOUR, to, 1);
    EXPECT_EQ(text, sampleLine(BASE_HOUR + 38 * HOUR) + sampleLine(BASE_HOUR + 39 * HOUR) +
                        sampleLine(BASE_HOUR + 40 * HOUR));
}

TEST_F(DatastorageTest, ReadCloseToTheEpochReachesBackToZero) {
    // `to` - 12 h would wrap below zero and leave the window empty.
    sandbox.writeFile(hourFile(0), sampleLine(0));
    auto store = idleStore(BASE_HOUR);
    testing::internal::CaptureStdout();
    const std::string text = store->read(0, 5 * HOUR + 1, 1);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, sampleLine(0));
    EXPECT_NE(console.find("FILECOUNT:6\n"), std::string::npos);
}

TEST_F(DatastorageTest, ReadAtTheTopOfTheClockEnds) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    auto store = idleStore(BASE_HOUR);
    testing::internal::CaptureStdout();
    store->read(0, max, 1);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("FILECOUNT:13\n"), std::string::npos);
}

TEST_F(DatastorageTest, EveryCountsLinesAcrossFiles) {
    const uint64_t h = BASE_HOUR + 10 * HOUR;
    // Samples a1 a2 | b1 b2 b3 | c1 c2 c3, each stamped with its letter's hour and its number.
    auto line = [&](int file, int n) { return sampleLine(h + file * HOUR + n); };
    sandbox.writeFile(hourFile(h), line(0, 1) + line(0, 2));
    sandbox.writeFile(hourFile(h + HOUR), line(1, 1) + line(1, 2) + line(1, 3));
    // The last line without its "\n", as a file whose end was never written.
    std::string last = line(2, 3);
    last.pop_back();
    sandbox.writeFile(hourFile(h + 2 * HOUR), line(2, 1) + line(2, 2) + last);
    struct Case {
        uint32_t every;
        std::string text;
    };
    const Case cases[] = {
        {1, line(0, 1) + line(0, 2) + line(1, 1) + line(1, 2) + line(1, 3) + line(2, 1) +
                line(2, 2) + line(2, 3)},
        {3, line(0, 1) + line(1, 2) + line(2, 2)},
        {2, line(0, 1) + line(1, 1) + line(1, 3) + line(2, 2)},
        {0, line(0, 1)},
    };
    auto store = idleStore(BASE_HOUR);
    for (const Case& c : cases) {
        EXPECT_EQ(store->read(h, h + 2 * HOUR + 1, c.every), c.text) << c.every;
    }
}

// A save cut by a power cut or a kill leaves part of a line; such lines are no samples. They
// are skipped, and not counted when every n-th line is taken.
TEST_F(DatastorageTest, LinesThatDoNotHoldOneSampleAreSkipped) {
    const uint64_t h = BASE_HOUR + 10 * HOUR;
    std::string whole = sampleLine(h + 2);
    whole.pop_back();  // without its "\n"
    struct Case {
        const char* name;
        std::string line;
    };
    const Case cases[] = {
        {"cut inside a value", whole.substr(0, 17)},
        {"cut before the timestamp", whole.substr(0, whole.rfind(';'))},
        {"cut after the last separator", whole.substr(0, whole.rfind(';') + 1)},
        {"a cut line run together with the next", whole.substr(0, 17) + whole},
        {"an empty value", "1;;" + whole.substr(whole.find(';', 2) + 1)},
        {"one value too many", "0;" + whole},
        {"an empty line", ""},
    };
    auto store = idleStore(BASE_HOUR);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.writeFile(
            hourFile(h), sampleLine(h + 1) + c.line + "\n" + sampleLine(h + 3) + sampleLine(h + 4));
        EXPECT_EQ(store->read(h, h + 1, 1),
                  sampleLine(h + 1) + sampleLine(h + 3) + sampleLine(h + 4));
        EXPECT_EQ(store->read(h, h + 1, 2), sampleLine(h + 1) + sampleLine(h + 4));
    }
}

// A cut inside the timestamp leaves 21 values, the last one short: a time in 1970, not a
// sample of the file's hour. Such lines are skipped like other cut lines; samples of the hour
// before stay, as a save after an hour boundary writes them into the new hour's file.
TEST_F(DatastorageTest, LinesWhoseTimestampIsNotOfTheirHourAreSkipped) {
    const uint64_t h = BASE_HOUR + 10 * HOUR;
    const std::string values = sampleLine(0).substr(0, sampleLine(0).rfind(';') + 1);
    const std::string stamp = std::to_string(h + 5);
    struct Case {
        const char* name;
        std::string timestamp;
        bool kept;
    };
    const Case cases[] = {
        {"cut after one digit", stamp.substr(0, 1), false},
        {"cut after eight digits", stamp.substr(0, 8), false},
        {"cut before its last digit", stamp.substr(0, stamp.size() - 1), false},
        {"run together with more digits", stamp + "1", false},
        {"a later hour", std::to_string(h + HOUR), false},
        {"two hours before", std::to_string(h - HOUR - 1), false},
        {"not a number", stamp.substr(0, 5) + "x" + stamp.substr(6), false},
        {"far too many digits", std::string(25, '9'), false},
        {"the first moment of the hour", std::to_string(h), true},
        {"the last moment of the hour", std::to_string(h + HOUR - 1), true},
        {"the hour before, saved after its end", std::to_string(h - HOUR), true},
    };
    auto store = idleStore(BASE_HOUR);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = values + c.timestamp + "\n";
        sandbox.writeFile(hourFile(h), sampleLine(h + 1) + line + sampleLine(h + 3));
        EXPECT_EQ(store->read(h, h + 1, 1),
                  sampleLine(h + 1) + (c.kept ? line : "") + sampleLine(h + 3));
    }
}

TEST_F(DatastorageTest, MissingFilesAreReportedAndSkipped) {
    const uint64_t h = BASE_HOUR + 10 * HOUR;
    sandbox.writeFile(hourFile(h), sampleLine(h + 1));
    sandbox.writeFile(hourFile(h + 2 * HOUR), sampleLine(h + 2 * HOUR + 3));
    auto store = idleStore(BASE_HOUR);
    testing::internal::CaptureStdout();
    const std::string text = store->read(h, h + 3 * HOUR, 1);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, sampleLine(h + 1) + sampleLine(h + 2 * HOUR + 3));
    EXPECT_NE(console.find("READ FILE:" + hourFile(h) + "\nFILE NOT FOUND:" + hourFile(h + HOUR) +
                           "\nREAD FILE:" + hourFile(h + 2 * HOUR) + "\n"),
              std::string::npos);
}

TEST_F(DatastorageTest, ReadWithoutFilesAnswersTheUnsavedSamplesOnly) {
    auto store = oneSampleStore(BASE_HOUR + 100);
    const std::string unsaved = store->toCsv();
    testing::internal::CaptureStdout();
    const std::string text = store->read(BASE_HOUR - 5 * HOUR, BASE_HOUR + 200, 1);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, unsaved);
    EXPECT_EQ(countOf(console, "FILE NOT FOUND:"), 6u);
}

TEST_F(DatastorageTest, UnsavedSamplesFollowOnlyWhenToIsAfterTheLastSave) {
    const uint64_t t0 = BASE_HOUR + 100;  // construction time, the last save so far
    const std::string saved = sampleLine(BASE_HOUR);
    sandbox.writeFile(hourFile(BASE_HOUR), saved);
    auto store = oneSampleStore(t0);
    const std::string unsaved = store->toCsv();
    struct Case {
        uint64_t to;
        bool withUnsaved;
    };
    const Case cases[] = {{t0 - 1, false}, {t0, false}, {t0 + 1, true}, {t0 + HOUR, true}};
    for (const Case& c : cases) {
        // Thinning leaves the unsaved samples alone: every 2nd line would drop the one sample.
        const std::string text = store->read(BASE_HOUR, c.to, 2);
        EXPECT_EQ(text, saved + (c.withUnsaved ? unsaved : "")) << c.to;
    }
}

TEST_F(DatastorageTest, SavedSamplesAreReadOnceFromTheirFile) {
    auto store = oneSampleStore(BASE_HOUR + 100);
    const std::string sample = store->toCsv();
    clock.set(BASE_HOUR + 200);
    store->save();
    EXPECT_EQ(store->toCsv(), "");
    EXPECT_EQ(store->read(BASE_HOUR, BASE_HOUR + 300, 1), sample);
}

// --- Saving ----------------------------------------------------------------------------------

TEST_F(DatastorageTest, SaveNearAnHourBoundaryWritesToTheNewHour) {
    auto store = oneSampleStore(BASE_HOUR - 5000);
    const std::string sample = store->toCsv();
    clock.set(BASE_HOUR + 5000);
    testing::internal::CaptureStdout();
    store->save();
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "Saving 1 entries to " + hourFile(BASE_HOUR) + "\n");
    EXPECT_EQ(sandbox.readFile(hourFile(BASE_HOUR)), sample);
    EXPECT_NE(sample.find(";" + std::to_string(BASE_HOUR - 5000) + "\n"), std::string::npos);
    EXPECT_FALSE(sandbox.exists(hourFile(BASE_HOUR - HOUR)));
    EXPECT_TRUE(runner->ran("find " + vt::platform::shellPath("/data/csvs") +
                            "/* -mtime +30 -exec rm {} \\;"));
}

TEST_F(DatastorageTest, SaveAppendsAndAnEmptySaveStillCreatesTheFile) {
    auto store = idleStore(BASE_HOUR);
    sandbox.writeFile(hourFile(BASE_HOUR + HOUR), "earlier\n");
    clock.set(BASE_HOUR + HOUR + 10);
    testing::internal::CaptureStdout();
    store->save();
    clock.set(BASE_HOUR + 2 * HOUR + 10);
    store->save();
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "Saving 0 entries to " + hourFile(BASE_HOUR + HOUR) +
                           "\nSaving 0 entries to " + hourFile(BASE_HOUR + 2 * HOUR) + "\n");
    EXPECT_EQ(sandbox.readFile(hourFile(BASE_HOUR + HOUR)), "earlier\n");
    EXPECT_EQ(sandbox.readFile(hourFile(BASE_HOUR + 2 * HOUR)), "");
    EXPECT_EQ(runner->count("-mtime +30"), 2u);
}

// A save appends in one write; a power cut inside it leaves the file's last line cut. The next
// save ends that line first, so the cut line stays apart and the new samples are read.
TEST_F(DatastorageTest, SaveAfterALineCutByAPowerCutKeepsTheNewSamples) {
    const std::string earlier = sampleLine(BASE_HOUR + 1);
    const std::string cut = sampleLine(BASE_HOUR + 2).substr(0, 30);
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file yet
        std::string kept;    // what stands before the new samples afterwards
    };
    const std::string cutFile = earlier + cut;
    const Case cases[] = {
        {"no file yet", nullptr, ""},
        {"an empty file", "", ""},
        {"whole lines", earlier.c_str(), earlier},
        {"a cut last line", cutFile.c_str(), cutFile + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(sandbox.path("/data/csvs"));
        if (c.before != nullptr)
            sandbox.writeFile(hourFile(BASE_HOUR), c.before);
        auto store = oneSampleStore(BASE_HOUR + 100);
        const std::string sample = store->toCsv();
        clock.set(BASE_HOUR + 200);
        store->save();
        EXPECT_EQ(sandbox.readFile(hourFile(BASE_HOUR)), c.kept + sample);
        const bool hadWholeLine = c.before != nullptr && std::string(c.before).size() > 0;
        EXPECT_EQ(store->read(BASE_HOUR, BASE_HOUR + 150, 1),
                  (hadWholeLine ? earlier : "") + sample);
    }
}

TEST_F(DatastorageTest, SaveRemovesFilesOlderThanThirtyDays) {
    auto store = idleStore(BASE_HOUR);
    const auto ageFile = [&](const std::string& name, std::chrono::hours age) {
        const std::string real = sandbox.path("/data/csvs/" + name);
        vt::test::writeFile(real, "x\n");
        const auto when = std::chrono::system_clock::now() - age;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        struct timeval times[2] = {{static_cast<time_t>(seconds), 0},
                                   {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(utimes(real.c_str(), times), 0);
    };
    ageFile("1.csv", 31 * 24h + 1h);
    ageFile("2.csv", 45 * 24h);
    ageFile("3.csv", 29 * 24h);
    ageFile("4.csv", 30 * 24h + 1h);  // 30 whole days old is not yet more than 30
    store->save();
    EXPECT_FALSE(sandbox.exists("/data/csvs/1.csv"));
    EXPECT_FALSE(sandbox.exists("/data/csvs/2.csv"));
    EXPECT_TRUE(sandbox.exists("/data/csvs/3.csv"));
    EXPECT_TRUE(sandbox.exists("/data/csvs/4.csv"));
    EXPECT_TRUE(sandbox.exists(hourFile(BASE_HOUR)));
}

TEST_F(DatastorageTest, UnwritableHourFileDropsTheSamples) {
    auto store = oneSampleStore(BASE_HOUR);
    // A directory where the hour file should be cannot be opened for appending.
    std::filesystem::create_directories(sandbox.path(hourFile(BASE_HOUR + HOUR)));
    clock.set(BASE_HOUR + HOUR);
    testing::internal::CaptureStdout();
    store->save();
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "Saving 1 entries to " + hourFile(BASE_HOUR + HOUR) + "\n");
    EXPECT_EQ(store->toCsv(), "");
    EXPECT_EQ(store->read(BASE_HOUR, BASE_HOUR + HOUR + 1, 1), "");
}

// --- The sampler -----------------------------------------------------------------------------

TEST_F(DatastorageTest, SamplerWaitsForTheLink) {
    clock.set(BASE_HOUR);
    Datastorage store(controller, clock.function(), 1ms);
    ASSERT_TRUE(eventually([&] { return controller.checks() >= 5; }));
    EXPECT_EQ(store.toCsv(), "");
    controller.setLinkUp(true);
    EXPECT_TRUE(eventually([&] { return !store.toCsv().empty(); }));
}

// A board that stops reporting leaves its last readings in the status; the history records
// nothing from them (the charts show a gap), and goes on when the board talks again.
TEST_F(DatastorageTest, ASilentBoardAddsNoSamples) {
    clock.set(BASE_HOUR);
    controller.setStatus(numberedStatus());
    controller.setLinkUp(true);
    Datastorage store(controller, clock.function(), 1ms);
    ASSERT_TRUE(eventually([&] { return countOf(store.toCsv(), "\n") >= 2; }));

    controller.setSilent(true);
    // A turn already past its look may still add the sample of the last report.
    const int silencedAt = controller.looks();
    ASSERT_TRUE(eventually([&] { return controller.looks() >= silencedAt + 2; }));
    const size_t samplesWhenSilent = countOf(store.toCsv(), "\n");
    // Five more turns of 10 s each: the board silent for 45 s and more.
    const int looksBefore = controller.looks();
    ASSERT_TRUE(eventually([&] { return controller.looks() >= looksBefore + 5; }));
    EXPECT_EQ(countOf(store.toCsv(), "\n"), samplesWhenSilent);

    controller.setSilent(false);
    EXPECT_TRUE(eventually([&] { return countOf(store.toCsv(), "\n") >= samplesWhenSilent + 2; }));
}

TEST_F(DatastorageTest, FirstSaveComesMoreThanTenMinutesAfterConstruction) {
    const uint64_t t0 = BASE_HOUR + 60000;
    clock.set(t0);
    controller.setStatus(numberedStatus());
    controller.setLinkUp(true);
    Datastorage store(controller, clock.function(), 1ms);
    const auto stamped = [&](uint64_t t) {
        return store.toCsv().find(";" + std::to_string(t) + "\n") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return countOf(store.toCsv(), "\n") >= 3; }));
    clock.set(t0 + 600000);
    ASSERT_TRUE(eventually([&] { return stamped(t0 + 600000); }));
    EXPECT_FALSE(runner->ran("-mtime"));
    EXPECT_FALSE(sandbox.exists(hourFile(BASE_HOUR)));

    testing::internal::CaptureStdout();
    clock.set(t0 + 600001);
    ASSERT_TRUE(eventually([&] { return runner->ran("-mtime"); }));
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string file = sandbox.readFile(hourFile(BASE_HOUR));
    const size_t lines = countOf(file, "\n");
    EXPECT_EQ(console,
              "Saving " + std::to_string(lines) + " entries to " + hourFile(BASE_HOUR) + "\n");
    EXPECT_GE(lines, 5u);
    EXPECT_EQ(file.rfind(";" + std::to_string(t0 + 600001) + "\n"), file.size() - 15);
    EXPECT_EQ(file.find(";" + std::to_string(t0) + "\n"), file.find('\n') - 14);
    // The save restarted the ten minutes.
    EXPECT_TRUE(eventually([&] { return stamped(t0 + 600001); }));
    EXPECT_EQ(runner->count("-mtime"), 1u);
}

TEST_F(DatastorageTest, DestructionSavesTheLastSamplesAndStopsPromptly) {
    const auto started = std::chrono::steady_clock::now();
    std::string console;
    {
        auto store = oneSampleStore(BASE_HOUR + 10);
        testing::internal::CaptureStdout();
        store.reset();
        console = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(console, "DESTRUCT\nSaving 1 entries to " + hourFile(BASE_HOUR) +
                           "\njoined api datastorage\n");
    EXPECT_EQ(countOf(sandbox.readFile(hourFile(BASE_HOUR)), "\n"), 1u);
    // The sampler was in the middle of a ten-hour pause (hour-long slices).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(DatastorageTest, DestructionEndsTheWaitForTheLink) {
    const auto started = std::chrono::steady_clock::now();
    {
        auto store = idleStore(BASE_HOUR);
        ASSERT_TRUE(eventually([&] { return controller.checks() >= 1; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(DatastorageTest, HeldBackSavesWriteNothingAfterAFactoryReset) {
    auto store = oneSampleStore(BASE_HOUR + 10);
    store->save();
    ASSERT_TRUE(sandbox.exists(hourFile(BASE_HOUR)));
    runner->clear();

    store->holdBackSaves();
    std::filesystem::remove_all(sandbox.path("/data/csvs"));  // what the reset deletes
    clock.set(BASE_HOUR + HOUR);
    store->save();
    testing::internal::CaptureStdout();
    store.reset();
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sandbox.exists("/data/csvs"));
    EXPECT_EQ(console, "DESTRUCT\njoined api datastorage\n");
    EXPECT_FALSE(runner->ran("-mtime"));
}

TEST_F(DatastorageTest, HeldBackHistoryStopsSamplingAndDropsWhatItHeld) {
    // When the reboot after a factory reset does not come, nothing may pile up meanwhile.
    clock.set(BASE_HOUR);
    controller.setLinkUp(true);
    Datastorage store(controller, clock.function(), 1ms);
    ASSERT_TRUE(eventually([&] { return controller.statusReads() >= 3; }));
    store.holdBackSaves();
    EXPECT_EQ(store.toCsv(), "");
    // A sample already under way may still read the status; after it none is taken. A sampler
    // that went on would take about a hundred samples within this bound.
    const int readsAtHoldBack = controller.statusReads();
    EXPECT_FALSE(eventually([&] { return controller.statusReads() > readsAtHoldBack + 1; }, 1s));
    EXPECT_EQ(store.toCsv(), "");
}

// --- Copying for the diagnostics export ------------------------------------------------------

// The export copies, in process and without a word, only the hours of the last seven days that
// have a file; their contents arrive unchanged.
TEST_F(DatastorageTest, CopyLastWeekCopiesTheHourFilesOfSevenDaysThatExist) {
    struct Case {
        uint64_t now;
        bool currentHourCopied;  // the hour `now` lies in; 169 hours in range, or 168 at :00
    };
    const uint64_t h = BASE_HOUR;
    const Case cases[] = {{h + 123, true}, {h, false}};
    const std::string target = "/tmp/diagnostics/data/csvs";
    sandbox.writeFile(hourFile(h - 8 * 24 * HOUR), "too old\n");
    sandbox.writeFile(hourFile(h - 7 * 24 * HOUR - HOUR), "an hour too old\n");
    sandbox.writeFile(hourFile(h - 7 * 24 * HOUR), "oldest\n");
    sandbox.writeFile(hourFile(h - HOUR), "recent\n");
    sandbox.writeFile(hourFile(h), "current\n");
    auto store = idleStore(h);
    const auto copy = [&](uint64_t hour) {
        const std::string path = target + "/" + std::to_string(hour) + ".csv";
        return sandbox.exists(path) ? std::optional<std::string>(sandbox.readFile(path))
                                    : std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        std::filesystem::remove_all(sandbox.path(target));
        std::filesystem::create_directories(sandbox.path(target));
        runner->clear();
        clock.set(c.now);
        vt::test::ConsoleCapture console;
        store->copyLastWeek(target);
        EXPECT_TRUE(runner->commands().empty());
        EXPECT_EQ(console.text(), "");
        EXPECT_EQ(copy(h - 7 * 24 * HOUR), "oldest\n");
        EXPECT_EQ(copy(h - HOUR), "recent\n");
        EXPECT_EQ(copy(h),
                  c.currentHourCopied ? std::optional<std::string>("current\n") : std::nullopt);
        EXPECT_EQ(copy(h - 7 * 24 * HOUR - HOUR), std::nullopt);
        EXPECT_EQ(copy(h - 8 * 24 * HOUR), std::nullopt);
        size_t copied = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(sandbox.path(target)))
            ++copied;
        EXPECT_EQ(copied, c.currentHourCopied ? 3u : 2u);
    }
}

// --- Threads ---------------------------------------------------------------------------------

// Reads running beside the sampler and its saves see every sample exactly once: each answer
// is the beginning of every later one.
TEST_F(DatastorageTest, ReadsBesideSavesNeverLoseOrRepeatSamples) {
    const uint64_t t0 = BASE_HOUR;
    auto ticks = std::make_shared<std::atomic<uint64_t>>(0);
    // Every look at the clock moves it one minute on, so saves follow every few samples; it
    // stops after six hours so that the window below holds everything.
    Datastorage::Clock clockFn = [ticks, t0] {
        return t0 + std::min<uint64_t>(ticks->fetch_add(1), 360) * 60000;
    };
    controller.setStatus(numberedStatus());
    controller.setLinkUp(true);
    Datastorage store(controller, clockFn, 1ms);
    std::string previous;
    size_t saves = 0;
    while (saves < 5 || countOf(previous, "\n") < 40) {
        const std::string text = store.read(t0, t0 + 12 * HOUR - 1, 1);
        ASSERT_EQ(text.compare(0, previous.size(), previous), 0);
        previous = text;
        saves = runner->count("-mtime");
        ASSERT_LT(ticks->load(), 360u) << "too slow to see enough saves";
    }
    // Timestamps strictly increase through the answer.
    std::istringstream lines(previous);
    std::string line;
    uint64_t last = 0;
    while (std::getline(lines, line)) {
        const uint64_t stamp = std::stoull(line.substr(line.rfind(';') + 1));
        EXPECT_GT(stamp, last);
        last = stamp;
    }
}

}  // namespace
