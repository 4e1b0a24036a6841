/*
 * Checks readFileInto(). It replaces the given string with the file's exact bytes and returns
 * true, clears the string and returns false for a missing file, and returns true with an empty
 * string for a directory.
 */
#include "platform/FileContent.h"

#include <gtest/gtest.h>

#include <string>

#include "support/Sandbox.h"

namespace vt::test {
namespace {

TEST(FileContent, ReadsTheWholeFileIntoTheGivenString) {
    Sandbox box;
    // Larger than any single buffer of a stream, with bytes a text read would mangle.
    std::string picture(300000, '\0');
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<char>(i * 7 % 251);
    box.writeFile("/webcam/webcam.jpg", picture);
    std::string content = "left over from an earlier read";
    ASSERT_TRUE(platform::readFileInto(box.path("/webcam/webcam.jpg"), content));
    EXPECT_EQ(content, picture);

    box.writeFile("/webcam/webcam.jpg", "");
    ASSERT_TRUE(platform::readFileInto(box.path("/webcam/webcam.jpg"), content));
    EXPECT_EQ(content, "");
}

TEST(FileContent, MissingFileFailsAndADirectoryReadsEmpty) {
    Sandbox box;
    std::string content = "stale";
    EXPECT_FALSE(platform::readFileInto(box.path("/webcam/none.jpg"), content));
    EXPECT_EQ(content, "");
    content = "stale";
    EXPECT_TRUE(platform::readFileInto(box.path("/webcam"), content));
    EXPECT_EQ(content, "");
}

}  // namespace
}  // namespace vt::test
