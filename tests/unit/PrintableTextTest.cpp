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

}  // namespace
}  // namespace vt
