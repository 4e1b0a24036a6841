// How request bodies are read and shown: nesting is bounded while parsing, and the console gets
// a body cut to a few KiB with its length.

#include "api/JsonAnswer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace vt {
namespace {

using nlohmann::json;

std::string nested(int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += open;
    text += "1";
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}

TEST(JsonAnswer, BodiesNestedBeyondTheLimitAreRefused) {
    const struct {
        int depth;
        bool parsed;
    } cases[] = {{MAX_BODY_DEPTH, true}, {MAX_BODY_DEPTH + 1, false}, {100000, false}};
    for (const auto& each : cases) {
        for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
            SCOPED_TRACE(std::to_string(each.depth) + open);
            httplib::Request request;
            request.body = nested(each.depth, open, close);
            if (each.parsed)
                EXPECT_EQ(parseBody(request).dump(), request.body);
            else
                EXPECT_THROW(parseBody(request), BodyTooDeep);
        }
    }
}

// Only brackets outside strings count: a string may hold any brackets and quotes, escaped or
// not, and an escaped backslash ends the escape before the string's closing quote.
TEST(JsonAnswer, BracketsInsideStringsDoNotCountAsNesting) {
    const std::string deep = nested(MAX_BODY_DEPTH + 1, "[", "]");
    const std::string opens(1000, '[');
    const struct {
        const char* what;
        std::string body;
        bool parsed;
    } cases[] = {
        {"brackets in a string", "[\"" + opens + "\"]", true},
        {"braces in a key", "{\"" + std::string(1000, '{') + "\":1}", true},
        {"an escaped quote before brackets", "[\"\\\"" + opens + "\"]", true},
        {"an escaped backslash ends before the quote", "[\"\\\\\"," + deep + "]", false},
        {"too deep after a string", "[\"]]]]\"," + deep + "]", false},
        {"closing brackets in a string do not lift the count",
         "[\"" + std::string(1000, ']') + "\"," + deep + "]", false},
        {"too deep beside a valid sibling", "[[1]," + deep + "]", false},
        {"many siblings at a shallow depth",
         "[" +
             [] {
                 std::string objects;
                 for (int i = 0; i < 10000; ++i)
                     objects += i ? ",{}" : "{}";
                 return objects;
             }() +
             "]",
         true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        httplib::Request request;
        request.body = each.body;
        if (each.parsed)
            EXPECT_EQ(parseBody(request), json::parse(each.body));
        else
            EXPECT_THROW(parseBody(request), BodyTooDeep);
    }
}

// A syntax error is the parser's to report, also where a stray bracket would confuse a count.
TEST(JsonAnswer, MalformedBodiesAreTheParsersError) {
    for (const std::string body : {"]]]]", "[1,", "{\"a\":}", "\"open", "[\"\\\"]"}) {
        SCOPED_TRACE(body);
        httplib::Request request;
        request.body = body;
        EXPECT_THROW(parseBody(request), json::parse_error);
    }
}

TEST(JsonAnswer, LongBodiesArePrintedCutWithTheirLength) {
    json wide = json::array();
    for (int i = 0; i < 5000; ++i)
        wide.push_back(i);
    const std::string whole = wide.dump();
    const std::string printed = printableBody(wide, 2);
    EXPECT_EQ(printed, whole.substr(0, MAX_PRINTED_BODY) + "... (" + std::to_string(whole.size()) +
                           " bytes in all)");
    // A short body is printed whole, as asked.
    EXPECT_EQ(printableBody(json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
}

// A body printed as it came (before it is parsed) is cut before its control bytes are escaped,
// so the escapes cannot make it four times as long.
TEST(JsonAnswer, RawBodiesArePrintedEscapedAndCut) {
    EXPECT_EQ(printableRawBody("[1,\n2]"), "[1,\\n2]");
    const std::string controls(MAX_PRINTED_BODY + 1000, '\x01');
    std::string escaped;
    for (size_t i = 0; i < MAX_PRINTED_BODY; ++i)
        escaped += "\\x01";
    EXPECT_EQ(printableRawBody(controls),
              escaped + "... (" + std::to_string(controls.size()) + " bytes in all)");
}

}  // namespace
}  // namespace vt
