// One upload attempt through the bootloader, with the test playing the bootloader on a
// pseudo-terminal whose slave stands at the sandbox's /dev/ttyS0.

#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "controller/Firmware.h"
#include "controller/gpio.h"
#include "support/ConsoleCapture.h"
#include "support/EchoBootloader.h"
#include "support/GpioWatch.h"
#include "support/PtyPair.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/TextLines.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using Fault = test::EchoBootloader::Fault;

// Counts the process's descriptors whose link in /proc/self/fd names exactly `path`; an entry
// whose link cannot be read, such as one closed while the folder is listed, is skipped through the
// error code instead of throwing. Tests compare the count with `openBefore` to show an attempt
// leaves nothing open on the slave.
size_t descriptorsOn(const std::string& path) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path && !error)
            ++n;
    }
    return n;
}

// Byte i is (i * 7 + 3) cut to 8 bits: bytes 0, 1, 2 are 3, 10, 17, and byte 37 is 262, which
// wraps to 6. The image is not uniform, so a lost or shifted byte changes what the bootloader
// received.
Bytes imageOf(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    return image;
}

// The expected progress lines from `from` to `to` in steps of 5, both ends included: figures(5,
// 100) gives twenty lines, figures(5, 5) one.
std::vector<std::string> figures(int from, int to) {
    std::vector<std::string> lines;
    for (int figure = from; figure <= to; figure += 5)
        lines.push_back("Uploading... " + std::to_string(figure) + "%");
    return lines;
}

// Members are built in their declared order, so the sandbox exists before the pty and bootloader
// use its paths; the Firmware is made in the constructor body, after all of them.
class FirmwareUpload : public ::testing::Test {
protected:
    FirmwareUpload() {
        pty.linkAt(sandbox.path("/dev/ttyS0"));
        FirmwareOptions options;
        firmware = std::make_unique<Firmware>(options);
        // Taken once the pty and Firmware exist, so descriptors the fixture itself holds on the
        // slave form the baseline.
        openBefore = descriptorsOn(pty.slavePath());
    }

    void writeImage(const Bytes& image) {
        sandbox.writeFile("/qzr/res/firmware.hex", std::string(image.begin(), image.end()));
    }

    // Runs one attempt; returns the exception text, empty when it succeeded.
    std::string attempt() {
        // Only FirmwareException becomes text here; any other exception, such as a GPIOException,
        // escapes to the test.
        try {
            firmware->upload();
        } catch (const FirmwareException& error) {
            return error.what();
        }
        return "";
    }

    std::string gpio(int pin, const std::string& file) const {
        return sandbox.readFile("/sys/class/gpio/gpio" + std::to_string(pin) + "/" + file);
    }

    test::Sandbox sandbox;
    test::PtyPair pty;
    test::EchoBootloader bootloader{pty, sandbox.path("/sys/class/gpio")};
    std::unique_ptr<Firmware> firmware;
    size_t openBefore = 0;
};

TEST_F(FirmwareUpload, SendsHandshakeSizeAndImageAfterTheResetAndPrintsEveryStep) {
    const Bytes image = imageOf(105);
    writeImage(image);
    test::ConsoleCapture console;

    EXPECT_EQ(attempt(), "");

    std::vector<std::string> expected = {"Reading firmware file...", "Initializing AVR...",
                                         "Opening serial port for upload...",
                                         "Firmware size confirmed"};
    for (const auto& line : figures(5, 100))
        expected.push_back(line);
    for (const char* line : {"Sending firmware OK", "Checking...", "Firmware update succeeded!"})
        expected.push_back(line);
    EXPECT_EQ(console.lines(), expected);

    // One reset per attempt; the handshake speed is compared with the termios constant itself, not
    // a baud number.
    EXPECT_EQ(bootloader.resets(), 1u);
    EXPECT_EQ(bootloader.announcedSize(), 105u);
    EXPECT_EQ(bootloader.handshakeSpeed(), static_cast<unsigned>(B19200));
    ASSERT_EQ(bootloader.images().size(), 1u);
    EXPECT_EQ(bootloader.images()[0], image);
    EXPECT_EQ(firmware->progress.load(), 100.0f);
    // Only the check clears it.
    EXPECT_TRUE(firmware->uploading.load());
    // The attempt closed every descriptor it opened on the port.
    EXPECT_EQ(descriptorsOn(pty.slavePath()), openBefore);
    // The reset leaves both lines driven high.
    for (int pin : {7, 21}) {
        // Sysfs values end in a newline, so only the leading characters are compared.
        EXPECT_EQ(gpio(pin, "direction").substr(0, 3), "out") << pin;
        EXPECT_EQ(gpio(pin, "value").substr(0, 1), "1") << pin;
    }
}

TEST_F(FirmwareUpload, PrintsAProgressLineAtEveryTwentiethOfTheImage) {
    struct Case {
        size_t size;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {105, figures(5, 100)},  // the last twentieth ends past the image: 100 is reached
        {100, figures(5, 95)},   // a multiple of 20 never passes its last mark
        {40, figures(5, 95)},   {7, figures(5, 35)},  // shorter than 20 bytes: one line per byte
        {1, figures(5, 5)},     {0, {}},
    };
    // One fixture and one bootloader serve every case in turn; each attempt is a new bootloader
    // session with its own announced size, and a zero-byte image still succeeds without a progress
    // line.
    for (const auto& c : cases) {
        writeImage(imageOf(c.size));
        test::ConsoleCapture console;
        EXPECT_EQ(attempt(), "") << c.size;
        EXPECT_EQ(test::linesStartingWith(console.lines(), "Uploading... "), c.lines) << c.size;
        EXPECT_EQ(bootloader.announcedSize(), c.size);
    }
}

TEST_F(FirmwareUpload, AWrongEchoStopsTheUploadWithProgressAtTheLastConfirmedByte) {
    const size_t size = 105;
    writeImage(imageOf(size));
    size_t session = 0;
    // A fault at byte k spoils the k-th echo, so k - 1 bytes were confirmed: k = 50 leaves
    // progress at 49 / 105 * 100, about 46.7, and k = 1 leaves no byte confirmed.
    for (size_t k : {1u, 2u, 50u, 105u}) {
        bootloader.fault(++session, {Fault::Kind::WrongEcho, k});
        // Progress is reset for each case, because a failure before the first confirmed byte keeps
        // whatever value was there before.
        firmware->progress = 0;
        test::ConsoleCapture console;

        EXPECT_EQ(attempt(), "Send failed - byte not confirmed") << k;

        EXPECT_EQ(firmware->progress.load(),
                  static_cast<float>(k - 1) / static_cast<float>(size) * 100.0f)
            << k;
        EXPECT_FALSE(console.contains("Sending firmware OK"));
        EXPECT_EQ(descriptorsOn(pty.slavePath()), openBefore) << k;
    }
    // Every faulted session still began with a reset, and none delivered a whole image.
    EXPECT_EQ(bootloader.resets(), session);
    EXPECT_TRUE(bootloader.images().empty());
}

// Progress runs 100 after the clean attempt, stays 100 when byte 1 fails, then 3 / 30 * 100 = 10
// when byte 4 fails.
TEST_F(FirmwareUpload, ProgressKeepsTheEarlierValueUntilTheFirstByteIsConfirmed) {
    writeImage(imageOf(30));
    ASSERT_EQ(attempt(), "");
    ASSERT_EQ(firmware->progress.load(), 100.0f);

    bootloader.fault(2, {Fault::Kind::WrongEcho, 1});
    EXPECT_EQ(attempt(), "Send failed - byte not confirmed");
    EXPECT_EQ(firmware->progress.load(), 100.0f);

    bootloader.fault(3, {Fault::Kind::WrongEcho, 4});
    EXPECT_EQ(attempt(), "Send failed - byte not confirmed");
    EXPECT_EQ(firmware->progress.load(), 3.0f / 30.0f * 100.0f);
}

// A bootloader that never answers the handshake gives the same text as an unconfirmed byte;
// progress stays at its starting 0.
TEST_F(FirmwareUpload, ASilentBootloaderFailsTheHandshake) {
    writeImage(imageOf(20));
    bootloader.fault(1, {Fault::Kind::Silent, 0});
    test::ConsoleCapture console;

    EXPECT_EQ(attempt(), "Send failed - byte not confirmed");

    EXPECT_TRUE(console.contains("Opening serial port for upload..."));
    EXPECT_FALSE(console.contains("Firmware size confirmed"));
    EXPECT_EQ(firmware->progress.load(), 0.0f);
    EXPECT_EQ(descriptorsOn(pty.slavePath()), openBefore);
}

// All bytes were confirmed, so progress reaches 100; only the missing final answer fails the
// attempt.
TEST_F(FirmwareUpload, AMissingFinalAnswerFailsTheCheck) {
    writeImage(imageOf(40));
    bootloader.fault(1, {Fault::Kind::NoFinal, 0});
    test::ConsoleCapture console;

    EXPECT_EQ(attempt(), "Check failed");

    EXPECT_TRUE(console.contains("Checking..."));
    EXPECT_FALSE(console.contains("Firmware update succeeded!"));
    EXPECT_EQ(firmware->progress.load(), 100.0f);
    EXPECT_EQ(descriptorsOn(pty.slavePath()), openBefore);
}

TEST_F(FirmwareUpload, ImagesThatCannotBeSentLeaveTheBoardAlone) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing", [&] { std::filesystem::remove(sandbox.path("/qzr/res/firmware.hex")); },
         "Could not open firmware file"},
        // The size field has 16 bits: the low bits alone would flash a truncated image.
        {"65536 bytes", [&] { writeImage(imageOf(65536)); },
         "Firmware image too large: 65536 bytes"},
        {"100000 bytes", [&] { writeImage(imageOf(100000)); },
         "Firmware image too large: 100000 bytes"},
    };
    for (const auto& c : cases) {
        c.prepare();
        test::ConsoleCapture console;

        EXPECT_EQ(attempt(), c.error) << c.name;

        EXPECT_EQ(console.lines(), std::vector<std::string>{"Reading firmware file..."}) << c.name;
        EXPECT_FALSE(firmware->uploading.load()) << c.name;
        EXPECT_EQ(gpio(7, "direction"), "in\n") << c.name;
        EXPECT_EQ(gpio(21, "value"), "1\n") << c.name;
    }
    EXPECT_EQ(bootloader.resets(), 0u);
}

// 65535 is the largest count 16 bits hold, one below the refused 65536.
TEST_F(FirmwareUpload, TheLargestImageTheSizeFieldDescribesIsSent) {
    const Bytes image = imageOf(65535);
    writeImage(image);

    EXPECT_EQ(attempt(), "");

    EXPECT_EQ(bootloader.announcedSize(), 65535u);
    ASSERT_EQ(bootloader.images().size(), 1u);
    EXPECT_EQ(bootloader.images()[0], image);
}

TEST_F(FirmwareUpload, APortThatIsNoTerminalFailsBeforeAnyByteIsSent) {
    writeImage(imageOf(20));
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const std::string device = sandbox.path("/dev/ttyS0");
    const std::vector<Case> cases = {
        {"missing", [&] { std::filesystem::remove(device); }},
        {"plain file", [&] { sandbox.writeFile("/dev/ttyS0", ""); }},
    };
    for (const auto& c : cases) {
        c.prepare();
        // A missing path and a plain file both fail at the terminal query, leave no descriptor on
        // the path, and leave `uploading` true, which the attempt sets once the image has been
        // accepted.
        EXPECT_EQ(attempt(), "Error from tcgetattr") << c.name;
        EXPECT_EQ(descriptorsOn(device), 0u) << c.name;
        EXPECT_TRUE(firmware->uploading.load()) << c.name;
    }
}

TEST_F(FirmwareUpload, AFailedResetGivesBackTheLinesItExported) {
    struct Case {
        const char* name;
        std::function<void(const test::Sandbox&)> breakIt;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"direction missing",
         [](const test::Sandbox& box) {
             std::filesystem::remove_all(box.path("/sys/class/gpio/gpio7"));
         },
         "Failed to open /sys/class/gpio/gpio7/direction"},
        {"value refused",
         [](const test::Sandbox& box) {
             const std::string value = box.path("/sys/class/gpio/gpio21/value");
             ASSERT_EQ(::unlink(value.c_str()), 0);
             ASSERT_EQ(::symlink("/dev/full", value.c_str()), 0);
         },
         "Failed to write to /sys/class/gpio/gpio21/value"},
    };
    for (const auto& c : cases) {
        test::Sandbox box;  // fresh lines for each case; the root while it lives
        box.writeFile("/qzr/res/firmware.hex", std::string(20, 'x'));
        test::SysfsWrites exports(box.path("/sys/class/gpio/export"));
        test::SysfsWrites unexports(box.path("/sys/class/gpio/unexport"));
        c.breakIt(box);
        Firmware fresh;

        try {
            fresh.upload();
            ADD_FAILURE() << c.name << ": the upload went through";
        } catch (const GPIOException& error) {
            // Reset errors leave `upload` as GPIOException, not FirmwareException.
            EXPECT_EQ(error.what(), c.error) << c.name;
        }

        // Each pipe is read by a thread of its own: wait for both.
        EXPECT_TRUE(
            test::waitUntil([&] { return exports.text() == "721" && unexports.text() == "721"; },
                            test::PATIENT_WAIT_MS))
            << c.name << ": exported " << exports.text() << ", unexported " << unexports.text();
    }
}

TEST_F(FirmwareUpload, AByteWithoutAnOpenPortIsNotConfirmed) {
    EXPECT_THROW(
        {
            try {
                // With no image read and no port open, no echo can come back; the catch checks the
                // text and rethrows so EXPECT_THROW still sees the type.
                firmware->sendConfirmedByte('_');
            } catch (const FirmwareException& error) {
                EXPECT_STREQ(error.what(), "Send failed - byte not confirmed");
                throw;
            }
        },
        FirmwareException);
}

}  // namespace
}  // namespace vt
