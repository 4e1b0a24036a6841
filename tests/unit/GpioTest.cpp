#include "controller/gpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Sandbox.h"

namespace vt {
namespace {

constexpr off_t GPIO_BASE = 0x20200000;

// The register mapping is made once per process and kept, so every case that needs a first
// mapping runs in a process of its own. A forked child would inherit a mapping that an
// earlier case of this program made (of a sandbox long gone), so the child is a fresh run of
// the program ("threadsafe" death tests), and its sandbox is made inside it. `body` returns
// an empty text on success, or what failed.
void inFreshProcess(const std::function<std::string(const test::Sandbox&)>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string failure;
            {
                const test::Sandbox box;  // removed before the exit
                try {
                    failure = body(box);
                } catch (...) {
                    failure = "unexpected exception";
                }
            }
            if (!failure.empty())
                std::fprintf(stderr, "%s\n", failure.c_str());
            std::fflush(stderr);
            _exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

uint32_t readRegister(const test::Sandbox& box, int index) {
    int fd = ::open(box.path("/dev/mem").c_str(), O_RDONLY);
    uint32_t value = 0;
    if (::pread(fd, &value, sizeof value, GPIO_BASE + 4 * index) != sizeof value)
        value = 0xDEAD;
    ::close(fd);
    return value;
}

// Runs inside the child, where a failed assertion would go unseen: the caller checks it.
bool writeRegister(const test::Sandbox& box, int index, uint32_t value) {
    int fd = ::open(box.path("/dev/mem").c_str(), O_WRONLY);
    const bool written =
        ::pwrite(fd, &value, sizeof value, GPIO_BASE + 4 * index) == (ssize_t)sizeof value;
    ::close(fd);
    return written;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

TEST(Gpio, AltFunctionChangesOnlyThePinsThreeBits) {
    inFreshProcess([](const test::Sandbox& box) -> std::string {
        const uint32_t pattern = 0xA5A5A5A5;
        if (!writeRegister(box, 1, pattern) || !writeRegister(box, 2, pattern))
            return "registers not prepared";
        gpio::setAltFunction(14, 5);
        uint32_t expected = (pattern & ~(7u << 12)) | (2u << 12);
        if (readRegister(box, 1) != expected)
            return "pin 14: " + hex(readRegister(box, 1));
        gpio::setAltFunction(15, 5);
        expected = (expected & ~(7u << 15)) | (2u << 15);
        if (readRegister(box, 1) != expected)
            return "pin 15: " + hex(readRegister(box, 1));
        if (gpio::mapRegisters()[1] != expected)
            return "mapping and file differ";
        if (readRegister(box, 2) != pattern)
            return "register 2 changed";
        return "";
    });
}

TEST(Gpio, AltFunctionCodes) {
    inFreshProcess([](const test::Sandbox& box) -> std::string {
        if (!writeRegister(box, 0, 0xFFFFFFFF))
            return "register not prepared";
        // alt -> function-select code, on pins 0..6 of register 0.
        const std::vector<std::pair<int, uint32_t>> codes = {{0, 4}, {1, 5}, {2, 6}, {3, 7},
                                                             {4, 3}, {5, 2}, {6, 2}};
        for (size_t pin = 0; pin < codes.size(); ++pin) {
            gpio::setAltFunction(static_cast<int>(pin), codes[pin].first);
        }
        const uint32_t value = readRegister(box, 0);
        for (size_t pin = 0; pin < codes.size(); ++pin) {
            if (((value >> (pin * 3)) & 7u) != codes[pin].second) {
                return "alt " + std::to_string(codes[pin].first) + ": " + hex(value);
            }
        }
        if ((value >> 21) != (0xFFFFFFFFu >> 21))
            return "pins 7 to 9 changed: " + hex(value);
        return "";
    });
}

TEST(Gpio, RegistersAreMappedOnce) {
    inFreshProcess([](const test::Sandbox& box) -> std::string {
        volatile uint32_t* first = gpio::mapRegisters();
        // With /dev/mem gone a second mapping would fail; the kept one is returned.
        ::unlink(box.path("/dev/mem").c_str());
        if (gpio::mapRegisters() != first)
            return "another pointer";
        first[3] = 77;
        if (gpio::mapRegisters()[3] != 77)
            return "not the same block";
        return "";
    });
}

TEST(Gpio, ConcurrentFirstUseMapsOnce) {
    inFreshProcess([](const test::Sandbox&) -> std::string {
        std::atomic<bool> go{false};
        std::vector<volatile uint32_t*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                seen[i] = gpio::mapRegisters();
            });
        }
        go = true;
        for (auto& t : threads)
            t.join();
        for (auto* pointer : seen) {
            if (pointer == nullptr || pointer != seen[0])
                return "threads saw different blocks";
        }
        return "";
    });
}

TEST(Gpio, MissingDevMemThrowsItsText) {
    inFreshProcess([](const test::Sandbox& box) -> std::string {
        ::unlink(box.path("/dev/mem").c_str());
        try {
            gpio::mapRegisters();
        } catch (const char* text) {
            return std::string(text) == "can't open /dev/mem \n" ? ""
                                                                 : "text: " + std::string(text);
        }
        return "nothing thrown";
    });
}

TEST(Gpio, FailedMappingThrowsMinusOne) {
    inFreshProcess([](const test::Sandbox& box) -> std::string {
        // A FIFO opens for reading and writing but cannot be mapped.
        ::unlink(box.path("/dev/mem").c_str());
        if (::mkfifo(box.path("/dev/mem").c_str(), 0600) != 0)
            return "no FIFO";
        try {
            gpio::mapRegisters();
        } catch (int result) {
            return result == -1 ? "" : "integer " + std::to_string(result);
        }
        return "nothing thrown";
    });
}

TEST(Gpio, SysfsWritesArePlainDecimalText) {
    test::Sandbox box;
    box.writeFile("/sys/class/gpio/gpio19/value", "");
    box.writeFile("/sys/class/gpio/gpio19/direction", "");
    gpio::exportPin(7);
    EXPECT_EQ(box.readFile("/sys/class/gpio/export"), "7");
    gpio::unexportPin(21);
    EXPECT_EQ(box.readFile("/sys/class/gpio/unexport"), "21");
    gpio::setDirection(19, "out");
    EXPECT_EQ(box.readFile("/sys/class/gpio/gpio19/direction"), "out");
    gpio::setValue(19, 1);
    EXPECT_EQ(box.readFile("/sys/class/gpio/gpio19/value"), "1");
}

// The kernel refuses to export a line twice. A line that is exported already (left so by a
// killed run) is used as it is; any other refused write is an error.
TEST(Gpio, RefusedExportThrowsUnlessTheLineIsExportedAlready) {
    test::Sandbox box;
    // Opens for writing, but every write fails (ENOSPC), also for root.
    for (const char* file : {"/sys/class/gpio/export", "/sys/class/gpio/unexport"}) {
        ::unlink(box.path(file).c_str());
        ASSERT_EQ(::symlink("/dev/full", box.path(file).c_str()), 0);
    }
    ASSERT_TRUE(gpio::isExported(7));
    EXPECT_NO_THROW(gpio::exportPin(7));

    std::filesystem::remove_all(box.path("/sys/class/gpio/gpio7"));
    ASSERT_FALSE(gpio::isExported(7));
    try {
        gpio::exportPin(7);
        FAIL() << "nothing thrown";
    } catch (const GPIOException& e) {
        EXPECT_STREQ(e.what(), "Failed to write to /sys/class/gpio/export");
    }
    try {
        gpio::unexportPin(19);
        FAIL() << "nothing thrown";
    } catch (const GPIOException& e) {
        EXPECT_STREQ(e.what(), "Failed to write to /sys/class/gpio/unexport");
    }
}

TEST(Gpio, MissingFileThrowsOnOpen) {
    test::Sandbox box;
    try {
        gpio::setValue(5, 1);
        FAIL() << "nothing thrown";
    } catch (const std::exception& e) {
        EXPECT_NE(dynamic_cast<const GPIOException*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "Failed to open /sys/class/gpio/gpio5/value");
    }
}

}  // namespace
}  // namespace vt
