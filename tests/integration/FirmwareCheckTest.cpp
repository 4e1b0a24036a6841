// The firmware check: version queries over a private link, the comparison with the required
// version, and the update attempts that follow. The test plays the board on a pseudo-terminal
// whose slave stands at the sandbox's /dev/ttyS0: either answering the version query over the
// framed link, or silent on the link and taking uploads as its bootloader.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "controller/Firmware.h"
#include "link/BoardProtocol.h"
#include "support/BoardPeer.h"
#include "support/ConsoleCapture.h"
#include "support/EchoBootloader.h"
#include "support/PtyPair.h"
#include "support/Sandbox.h"
#include "support/TextLines.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using Fault = test::EchoBootloader::Fault;

constexpr const char* REQUIRED_FIRMWARE = "1.4.2";

std::vector<std::string> without(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> kept;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) != 0)
            kept.push_back(line);
    return kept;
}

FirmwareOptions optionsIn(const test::Sandbox& sandbox) {
    FirmwareOptions options;
    options.versionFile = sandbox.path("/fwversion.json");
    return options;
}

// A board that never answers on the link; its bootloader takes uploads.
class FirmwareCheckSilentBoard : public ::testing::Test {
protected:
    FirmwareCheckSilentBoard() {
        pty.linkAt(sandbox.path("/dev/ttyS0"));
        sandbox.writeFile("/fwversion.json",
                          std::string("{\"version\": \"") + REQUIRED_FIRMWARE + "\"}");
        options.queryPoll = 1ms;
        options.maxSuccessfulUploads = 2;
    }

    void writeImage(size_t size) {
        sandbox.writeFile("/qzr/res/firmware.hex", std::string(size, 'A'));
    }

    test::Sandbox sandbox;
    test::PtyPair pty;
    test::EchoBootloader bootloader{pty, sandbox.path("/sys/class/gpio")};
    FirmwareOptions options = optionsIn(sandbox);
};

TEST_F(FirmwareCheckSilentBoard, AMissingImageGivesThreeAttemptsAndLeavesUploadingFalse) {
    Firmware firmware(options);
    test::ConsoleCapture console;

    firmware.check();

    std::vector<std::string> expected = {"SERIAL OPEN"};
    for (int i = 0; i < 4; ++i)
        expected.push_back("DROPPING COMMAND ID:10");
    expected.push_back("Checking firmware version");
    // The first query stays queued on a silent link: the later ones are dropped.
    for (int i = 0; i < 4; ++i) {
        expected.push_back("Checking firmware version");
        expected.push_back("DROPPING COMMAND ID:7");
    }
    expected.push_back("Failed to get firmware version");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        expected.push_back("Starting firmware update");
        expected.push_back("Reading firmware file...");
        expected.push_back("Could not open firmware file");
        expected.push_back(attempt < 3 ? "Update failed - retrying..."
                                       : "Update failed after 3 tries - rebooting...");
    }
    expected.push_back("joined api cmd");
    EXPECT_EQ(console.lines(), expected);
    EXPECT_FALSE(firmware.uploading.load());
    EXPECT_EQ(bootloader.resets(), 0u);
}

TEST_F(FirmwareCheckSilentBoard, AnEchoFaultIsRetriedWithANewResetAndASuccessChecksAgain) {
    writeImage(105);
    bootloader.fault(1, {Fault::Kind::WrongEcho, 50});
    Firmware firmware(options);
    test::ConsoleCapture console;

    firmware.check();

    const auto lines = console.lines();
    // Attempt one fails at byte 50, attempt two succeeds; every success starts a check of its
    // own, which finds the board silent again and updates once more, up to the bound.
    EXPECT_EQ(bootloader.resets(), 3u);
    EXPECT_EQ(bootloader.images().size(), 2u);
    EXPECT_EQ(test::countLines(lines, "Send failed - byte not confirmed"), 1u);
    EXPECT_EQ(test::countLines(lines, "Update failed - retrying..."), 1u);
    EXPECT_EQ(test::countLines(lines, "Firmware update succeeded!"), 2u);
    EXPECT_EQ(test::countLines(lines, "SERIAL OPEN"), 3u);
    EXPECT_EQ(test::countLines(lines, "joined api cmd"), 3u);
    EXPECT_EQ(test::countLines(lines, "Failed to get firmware version"), 3u);
    // The innermost check gives up; then the three private links are released in turn.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.end()[-4], "Firmware still not up to date after 2 updates - giving up");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              std::vector<std::string>(3, "joined api cmd"));
    EXPECT_EQ(test::countLines(lines, "Update failed after 3 tries - rebooting..."), 0u);
    EXPECT_FALSE(firmware.uploading.load());
    EXPECT_EQ(firmware.progress.load(), 100.0f);
}

TEST_F(FirmwareCheckSilentBoard, ThreeFailedUploadsEndTheCheck) {
    writeImage(40);
    for (size_t session = 1; session <= 3; ++session)
        bootloader.fault(session, {Fault::Kind::NoFinal, 0});
    Firmware firmware(options);
    test::ConsoleCapture console;

    firmware.check();

    const auto lines = without(console.lines(), "Uploading... ");
    EXPECT_EQ(bootloader.resets(), 3u);
    EXPECT_EQ(test::countLines(lines, "Starting firmware update"), 3u);
    EXPECT_EQ(test::countLines(lines, "Check failed"), 3u);
    EXPECT_EQ(test::countLines(lines, "Update failed - retrying..."), 2u);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.end()[-3], "Check failed");
    EXPECT_EQ(lines.end()[-2], "Update failed after 3 tries - rebooting...");
    EXPECT_EQ(lines.end()[-1], "joined api cmd");
    EXPECT_EQ(test::countLines(lines, "SERIAL OPEN"), 1u);
    EXPECT_FALSE(firmware.uploading.load());
}

TEST_F(FirmwareCheckSilentBoard, OtherErrorsEndTheCheckWithoutEscapingIt) {
    writeImage(20);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string printed;  // prefix of the line that reports the error
        bool linkOpened;
    };
    const std::string versionFile = sandbox.path("/fwversion.json");
    const std::string exportFile = sandbox.path("/sys/class/gpio/export");
    const std::vector<Case> cases = {
        {"no version file", [&] { std::filesystem::remove(versionFile); },
         "[json.exception.parse_error", false},
        {"malformed version file", [&] { test::writeFile(versionFile, "{\"version\": "); },
         "[json.exception.parse_error", false},
        {"version not a text", [&] { test::writeFile(versionFile, "{\"version\": 142}"); },
         "[json.exception.type_error", false},
        {"version absent", [&] { test::writeFile(versionFile, "{\"release\": \"1.4.2\"}"); },
         "[json.exception.out_of_range", false},
        {"no port",
         [&] {
             test::writeFile(versionFile, "{\"version\": \"1.4.2\"}");
             std::filesystem::remove(sandbox.path("/dev/ttyS0"));
         },
         "Error opening serial port!", false},
        // A reset line that is not exported and cannot be: the export file cannot be opened.
        {"reset line refused",
         [&] {
             pty.linkAt(sandbox.path("/dev/ttyS0"));
             std::filesystem::remove(exportFile);
             std::filesystem::create_directory(exportFile);
             std::filesystem::remove_all(sandbox.path("/sys/class/gpio/gpio7"));
         },
         "Failed to open /sys/class/gpio/export", true},
    };
    for (const auto& c : cases) {
        c.prepare();
        Firmware firmware(options);
        test::ConsoleCapture console;

        EXPECT_NO_THROW(firmware.check()) << c.name;

        const auto lines = console.lines();
        const size_t reported =
            static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
                return line.rfind(c.printed, 0) == 0;
            }));
        EXPECT_EQ(reported, 1u) << c.name << ": " << console.text();
        EXPECT_EQ(test::countLines(lines, "Firmware version: "), 0u);
        EXPECT_EQ(test::countLines(lines, "Update failed - retrying..."), 0u) << c.name;
        EXPECT_EQ(test::countLines(lines, "Starting firmware update"), c.linkOpened ? 1u : 0u)
            << c.name;
        EXPECT_EQ(test::countLines(lines, "SERIAL OPEN"), c.linkOpened ? 1u : 0u) << c.name;
        EXPECT_EQ(test::countLines(lines, "joined api cmd"), 1u) << c.name;
        EXPECT_FALSE(firmware.uploading.load()) << c.name;
    }
    EXPECT_EQ(bootloader.resets(), 0u);
}

// A board that answers the version query over the framed link.
class FirmwareCheckAnsweringBoard : public ::testing::Test {
protected:
    FirmwareCheckAnsweringBoard() {
        freshBoard();
        sandbox.writeFile("/fwversion.json",
                          std::string("{\"version\": \"") + REQUIRED_FIRMWARE + "\"}");
        options.queryPoll = 50ms;
    }

    void freshBoard() {
        board = std::make_unique<test::BoardPeer>();
        board->pty().linkAt(sandbox.path("/dev/ttyS0"));
    }

    // Runs a check while the board answers the first version query with `reply`.
    std::vector<std::string> checkAnswering(const Bytes& reply) {
        Firmware firmware(options);
        test::ConsoleCapture console;
        auto checking = std::async(std::launch::async, [&] { firmware.check(); });

        EXPECT_TRUE(board->runUntil([&] { return board->framesWithId(CMD_FIRMWARE_VERSION) > 0; }));
        board->queue(test::boardFrame(CMD_FIRMWARE_VERSION, 0, reply));
        // The link goes quiet once the check has closed it.
        board->runUntil([] { return false; }, 10s, 500ms);
        EXPECT_EQ(checking.wait_for(20s), std::future_status::ready);
        checking.get();
        EXPECT_FALSE(firmware.uploading.load());
        return console.lines();
    }

    test::Sandbox sandbox;
    std::unique_ptr<test::BoardPeer> board;
    FirmwareOptions options = optionsIn(sandbox);
};

TEST_F(FirmwareCheckAnsweringBoard, ABoardWithTheRequiredVersionIsLeftAlone) {
    const auto lines = checkAnswering(test::bytesOf(REQUIRED_FIRMWARE));

    // The opening queues five polls; each one sent while the first is still queued is dropped.
    // This board answers at once, so the first may be taken and answered before the last of the
    // five is sent, and fewer are dropped: how many is a race, not part of the check.
    std::vector<std::string> withoutDrops;
    size_t drops = 0;
    for (const auto& line : lines) {
        if (line == "DROPPING COMMAND ID:10")
            ++drops;
        else
            withoutDrops.push_back(line);
    }
    EXPECT_LE(drops, 4u);
    const std::vector<std::string> expected = {
        "SERIAL OPEN",
        "Checking firmware version",
        "Firmware version: 1.4.2",
        "Required version: 1.4.2",
        "Firmware up to date",
        "joined api cmd",
    };
    EXPECT_EQ(withoutDrops, expected);
    EXPECT_EQ(board->framesWithId(CMD_FIRMWARE_VERSION), 1u);
}

TEST_F(FirmwareCheckAnsweringBoard, VersionsCompareByteForByte) {
    struct Case {
        const char* name;
        Bytes reply;
    };
    const std::vector<Case> cases = {
        {"trailing zero", {'1', '.', '4', '.', '2', 0}},
        {"older", test::bytesOf("1.4.1")},
        {"longer", test::bytesOf("1.4.20")},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        freshBoard();
        const auto lines = checkAnswering(c.reply);

        const std::string reported(c.reply.begin(), c.reply.end());
        EXPECT_EQ(test::countLines(lines, "Firmware version: " + reported), 1u) << c.name;
        EXPECT_EQ(test::countLines(lines, "Required version: 1.4.2"), 1u) << c.name;
        EXPECT_EQ(test::countLines(lines, "Firmware outdated, update required"), 1u) << c.name;
        EXPECT_EQ(test::countLines(lines, "Firmware up to date"), 0u) << c.name;
        // No image in this sandbox: three attempts follow.
        EXPECT_EQ(test::countLines(lines, "Could not open firmware file"), 3u) << c.name;
    }
}

}  // namespace
}  // namespace vt
