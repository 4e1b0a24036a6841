// The firmware check and upload against board-sim in a sandbox: the board answers the version
// query over the serial link, follows the reset lines into its bootloader, takes the image and
// then reports the version the image carries (the line "VERSION=<version>" inside it).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "controller/Firmware.h"
#include "link/BoardProtocol.h"
#include "support/BoardSimClient.h"
#include "support/ConsoleCapture.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/TextLines.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// res/fwversion.json of the repository, which the check reads from the working directory.
constexpr const char* REQUIRED = "1.4.2";
constexpr const char* OLD = "0.0.1-old";

class FirmwareBoardSim : public ::testing::Test {
protected:
    void start(const std::string& version, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"--version", version};
        arguments.insert(arguments.end(), more.begin(), more.end());
        board.emplace(sandbox.dir(), arguments);
    }

    // A sandbox image of exactly `size` bytes that carries `version`.
    void writeImage(const std::string& version, size_t size) {
        std::string image = "VERSION=" + version + "\n";
        while (image.size() < size)
            image += image.size() % 41 == 40 ? '\n' : static_cast<char>('A' + image.size() % 26);
        image.resize(size);
        sandbox.writeFile("/qzr/res/firmware.hex", image);
    }

    size_t versionQueries() {
        size_t n = 0;
        for (const auto& entry : board->log())
            if (entry["id"] == CMD_FIRMWARE_VERSION)
                ++n;
        return n;
    }

    // Times board-sim entered its bootloader.
    size_t bootloaderEntries() const {
        return test::countOccurrences(board->consoleLog(), "board-sim: bootloader: ");
    }

    bool waitForApplication() {
        return board->waitForState([](const auto& state) { return state["mode"] == "app"; });
    }

    void TearDown() override {
        if (board) {
            EXPECT_EQ(board->stop(), 0) << board->consoleLog();
        }
    }

    test::Sandbox sandbox;
    std::optional<test::BoardSimClient> board;
};

TEST_F(FirmwareBoardSim, AnUpToDateBoardIsAskedOnceAndLeftAlone) {
    start(REQUIRED);
    writeImage(REQUIRED, 200);
    Firmware firmware;
    test::ConsoleCapture console;

    firmware.check();

    const auto lines = console.lines();
    EXPECT_EQ(test::countLines(lines, "Checking firmware version"), 1u);
    EXPECT_EQ(test::countLines(lines, std::string("Firmware version: ") + REQUIRED), 1u);
    EXPECT_EQ(test::countLines(lines, std::string("Required version: ") + REQUIRED), 1u);
    EXPECT_EQ(test::countLines(lines, "Firmware up to date"), 1u);
    EXPECT_EQ(test::countLines(lines, "Starting firmware update"), 0u);
    EXPECT_EQ(versionQueries(), 1u);
    EXPECT_EQ(bootloaderEntries(), 0u);
    EXPECT_FALSE(firmware.uploading.load());
    EXPECT_EQ(firmware.progress.load(), 0.0f);
}

TEST_F(FirmwareBoardSim, AnOutdatedBoardIsFlashedAndThenFoundUpToDate) {
    start(OLD);
    writeImage(REQUIRED, 2000);
    Firmware firmware;
    test::ConsoleCapture console;
    auto checking = std::async(std::launch::async, [&] { firmware.check(); });

    // Readable from another thread while the upload runs, as the API reads it.
    ASSERT_TRUE(console.waitFor("Firmware size confirmed"));
    EXPECT_TRUE(firmware.uploading.load());
    // A round trip per byte: waited for while the upload prints its progress.
    ASSERT_TRUE(test::waitWhileProgressing(
        [&] { return checking.wait_for(0s) == std::future_status::ready; },
        [&] { return uint64_t{console.text().size()}; }, 60000));
    checking.get();

    const std::vector<std::string> flow = {
        std::string("Firmware version: ") + OLD,
        std::string("Required version: ") + REQUIRED,
        "Firmware outdated, update required",
        "Starting firmware update",
        "Reading firmware file...",
        "Initializing AVR...",
        "Opening serial port for upload...",
        "Firmware size confirmed",
        "Sending firmware OK",
        "Checking...",
        "Firmware update succeeded!",
        // The nested check: a new private link and a new query.
        "SERIAL OPEN",
        "Checking firmware version",
        std::string("Firmware version: ") + REQUIRED,
        std::string("Required version: ") + REQUIRED,
        "Firmware up to date",
        "joined api cmd",
        "joined api cmd",
    };
    std::vector<std::string> seen;
    for (const auto& line : console.lines())
        if (std::find(flow.begin(), flow.end(), line) != flow.end())
            seen.push_back(line);
    ASSERT_GE(seen.size(), flow.size());
    EXPECT_EQ(std::vector<std::string>(seen.end() - static_cast<long>(flow.size()), seen.end()),
              flow);
    EXPECT_FALSE(firmware.uploading.load());
    EXPECT_EQ(firmware.progress.load(), 100.0f);

    const auto state = board->state();
    EXPECT_EQ(state["version"], REQUIRED);
    EXPECT_EQ(state["image_size"], 2000);
    EXPECT_EQ(state["bootloader"]["uploads_taken"], 1);
    EXPECT_EQ(versionQueries(), 2u);
    EXPECT_EQ(bootloaderEntries(), 1u);
}

TEST_F(FirmwareBoardSim, AnEchoFaultLeavesProgressAtTheLastConfirmedByte) {
    start(OLD);
    const size_t size = 105;
    writeImage(REQUIRED, size);
    for (size_t k : {1u, 40u, 105u}) {
        board->command("boot-fault echo " + std::to_string(k));
        Firmware firmware;
        try {
            firmware.upload();
            ADD_FAILURE() << "upload went through despite the fault at byte " << k;
        } catch (const FirmwareException& error) {
            EXPECT_STREQ(error.what(), "Send failed - byte not confirmed");
        }
        EXPECT_EQ(firmware.progress.load(),
                  static_cast<float>(k - 1) / static_cast<float>(size) * 100.0f)
            << k;
        // The board leaves its bootloader by itself; cut short, the upload left the old
        // firmware running (a wrong echo of the last byte comes after the board has it all).
        ASSERT_TRUE(waitForApplication());
        if (k < size) {
            EXPECT_EQ(board->state()["version"], OLD) << k;
        }
    }
}

TEST_F(FirmwareBoardSim, AnEchoFaultIsRetriedAtOnceWithANewReset) {
    start(OLD);
    writeImage(REQUIRED, 105);
    board->command("boot-fault echo 40");
    Firmware firmware;
    test::ConsoleCapture console;

    firmware.check();

    const auto lines = console.lines();
    EXPECT_EQ(test::countLines(lines, "Starting firmware update"), 2u);
    EXPECT_EQ(test::countLines(lines, "Send failed - byte not confirmed"), 1u);
    EXPECT_EQ(test::countLines(lines, "Update failed - retrying..."), 1u);
    EXPECT_EQ(test::countLines(lines, "Initializing AVR..."), 2u);
    EXPECT_EQ(test::countLines(lines, "Firmware update succeeded!"), 1u);
    EXPECT_EQ(lines.end()[-3], "Firmware up to date");
    EXPECT_EQ(bootloaderEntries(), 2u);
    EXPECT_EQ(board->state()["version"], REQUIRED);
    EXPECT_FALSE(firmware.uploading.load());
    EXPECT_EQ(firmware.progress.load(), 100.0f);
}

TEST_F(FirmwareBoardSim, AMissingImageGivesThreeAttemptsWithoutTouchingTheBoard) {
    start(OLD);
    Firmware firmware;
    test::ConsoleCapture console;
    auto checking = std::async(std::launch::async, [&] { firmware.check(); });
    // Sampled while the check runs: the image is never read, so it never becomes true.
    bool everUploading = false;
    while (checking.wait_for(1ms) != std::future_status::ready)
        everUploading = everUploading || firmware.uploading.load();
    checking.get();

    const auto lines = console.lines();
    ASSERT_GE(lines.size(), 13u);
    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        expected.push_back("Starting firmware update");
        expected.push_back("Reading firmware file...");
        expected.push_back("Could not open firmware file");
        expected.push_back(attempt < 3 ? "Update failed - retrying..."
                                       : "Update failed after 3 tries - rebooting...");
    }
    expected.push_back("joined api cmd");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 13, lines.end()), expected);
    EXPECT_FALSE(everUploading);
    EXPECT_FALSE(firmware.uploading.load());
    EXPECT_EQ(bootloaderEntries(), 0u);
    EXPECT_EQ(board->state()["version"], OLD);
}

TEST_F(FirmwareBoardSim, A105ByteImageReportsEveryFifthPercentUpToAHundred) {
    start(OLD);
    writeImage(REQUIRED, 105);
    Firmware firmware;
    test::ConsoleCapture console;

    firmware.check();

    std::vector<std::string> expected;
    for (int figure = 5; figure <= 100; figure += 5)
        expected.push_back("Uploading... " + std::to_string(figure) + "%");
    EXPECT_EQ(test::linesStartingWith(console.lines(), "Uploading... "), expected);
    EXPECT_TRUE(console.contains("Firmware up to date"));
    EXPECT_EQ(board->state()["image_size"], 105);
}

TEST_F(FirmwareBoardSim, AnImageTooLargeForTheSizeFieldIsRefusedBeforeTheReset) {
    start(OLD);
    writeImage(REQUIRED, 65536);
    Firmware firmware;
    test::ConsoleCapture console;

    firmware.check();

    const auto lines = console.lines();
    EXPECT_EQ(test::countLines(lines, "Firmware image too large: 65536 bytes"), 3u);
    EXPECT_EQ(test::countLines(lines, "Initializing AVR..."), 0u);
    EXPECT_EQ(test::countLines(lines, "Update failed after 3 tries - rebooting..."), 1u);
    EXPECT_FALSE(firmware.uploading.load());
    EXPECT_EQ(bootloaderEntries(), 0u);
    EXPECT_EQ(sandbox.readFile("/sys/class/gpio/gpio7/direction"), "in\n");
    EXPECT_EQ(board->state()["version"], OLD);
}

TEST_F(FirmwareBoardSim, ABoardThatKeepsReportingAnotherVersionIsFlashedABoundedNumberOfTimes) {
    start(OLD);
    // The image carries a version other than the required one.
    writeImage("9.9.9", 300);
    Firmware firmware;
    test::ConsoleCapture console;

    firmware.check();

    const auto lines = console.lines();
    EXPECT_EQ(test::countLines(lines, "Firmware update succeeded!"), 3u);
    EXPECT_EQ(test::countLines(lines, "Firmware version: 9.9.9"), 3u);
    EXPECT_EQ(test::countLines(lines, "Firmware still not up to date after 3 updates - giving up"),
              1u);
    EXPECT_EQ(board->state()["bootloader"]["uploads_taken"], 3);
    EXPECT_FALSE(firmware.uploading.load());
}

TEST_F(FirmwareBoardSim, AStopDuringAnUploadEndsTheCheckBeforeTheNextByte) {
    // The bootloader at its real pace (19200 baud): this image takes about 16 s.
    start(OLD, {"--boot-rate", "1920"});
    writeImage(REQUIRED, 30000);
    Firmware firmware;
    test::ConsoleCapture console;
    auto checking = std::async(std::launch::async, [&] { firmware.check(); });
    ASSERT_TRUE(console.waitFor("Uploading... 5%")) << console.text();

    const auto requested = std::chrono::steady_clock::now();
    firmware.requestStop();
    ASSERT_EQ(checking.wait_for(10s), std::future_status::ready);
    checking.get();
    // At most one echo timeout (1 s) for the byte in flight, plus scheduling.
    EXPECT_LT(std::chrono::steady_clock::now() - requested, 2s);

    const auto lines = console.lines();
    EXPECT_EQ(test::countLines(lines, "Firmware upload stopped"), 1u);
    EXPECT_EQ(test::countLines(lines, "Firmware check stopped"), 1u);
    EXPECT_EQ(test::countLines(lines, "Starting firmware update"), 1u) << "no retry";
    EXPECT_EQ(test::countLines(lines, "Update failed - retrying..."), 0u);
    EXPECT_EQ(test::countLines(lines, "Sending firmware OK"), 0u);
    EXPECT_FALSE(firmware.uploading.load());
    EXPECT_LT(firmware.progress.load(), 50.0f);
    EXPECT_EQ(bootloaderEntries(), 1u);
    // The half-flashed board falls back to its old firmware in the simulator; a real one may
    // not answer at all until the next check flashes it again.
    ASSERT_TRUE(waitForApplication());
    EXPECT_EQ(board->state()["version"], OLD);
}

}  // namespace
}  // namespace vt
