/*
 * Checks that FirmwareException keeps its own copy of the message, both through the std::exception
 * base and after copying, and that a new Firmware starts with zero progress and not uploading.
 */
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "controller/Firmware.h"

namespace vt {
namespace {

TEST(FirmwareException, KeepsItsOwnCopyOfTheText) {
    std::string text = "Check failed";
    FirmwareException error(text);
    text.assign("something else entirely");

    const std::exception& base = error;
    EXPECT_STREQ(base.what(), "Check failed");

    FirmwareException copy = error;
    EXPECT_STREQ(copy.what(), "Check failed");
}

TEST(Firmware, StartsWithoutProgressAndNotUploading) {
    Firmware firmware;
    EXPECT_EQ(firmware.progress.load(), 0.0f);
    EXPECT_FALSE(firmware.uploading.load());
}

}  // namespace
}  // namespace vt
