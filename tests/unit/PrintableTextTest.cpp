// Outside text made safe for a console line or an event-log entry.

#include "platform/PrintableText.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

TEST(PrintableText, EscapesControlCharactersAndKeepsEverythingElse) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"grower", "grower"},
        {"nobody\nLOGIN:admin", "nobody\\nLOGIN:admin"},
        {"a\r\tb", "a\\r\\tb"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[2Kclear\x7f", "\\x1b[2Kclear\\x7f"},
        {"next\xc2\x85line", "next\\u0085line"},  // C1 NEL in UTF-8
        {"gr\xc3\xbc\xc3\x9f e \xe2\x9c\x93", "gr\xc3\xbc\xc3\x9f e \xe2\x9c\x93"},  // text stays
        {"cut \xc2", "cut \xc2"},
        {"bad \xff\xfe", "bad \xff\xfe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::printableText(c.in), c.out) << c.out;
}

// Text of any length is cut before it is escaped, never inside a UTF-8 sequence, and names its
// whole length; text up to the limit stays whole.
TEST(PrintableText, LongTextIsCutWithItsLength) {
    struct Case {
        const char* what;
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const std::string name(4 * 1024 * 1024, 'n');
    const Case cases[] = {
        {"a 4 MB name", name, 256, std::string(256, 'n') + "... (4194304 bytes in all)"},
        {"at the limit", "abcd", 4, "abcd"},
        {"one beyond", "abcde", 4, "abcd... (5 bytes in all)"},
        {"controls cut first", std::string(6, '\n'), 2, "\\n\\n... (6 bytes in all)"},
        {"not inside a character", "ab\xc3\xbc", 3, "ab... (4 bytes in all)"},
        {"not inside a C1 control",
         "a\xc2\x85"
         "b",
         2, "a... (4 bytes in all)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::printableText(c.in, c.limit), c.out);
    }
    EXPECT_EQ(platform::cutText("a\nb\xe2\x9c\x93", 4), "a\nb... (6 bytes in all)");
    EXPECT_EQ(platform::cutText("a\nb", 3), "a\nb");
}

}  // namespace
}  // namespace vt
