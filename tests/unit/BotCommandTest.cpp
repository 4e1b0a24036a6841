/*
 * Checks parseCommand against a table of message texts, each paired with the command name and
 * arguments expected for the bot named VeltranoBot, or with no command at all.
 */
#include "telegram/BotCommand.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vt {
namespace {

TEST(BotCommand, ParsesCommandsForThisBotOnly) {
    struct Case {
        std::string text;
        std::optional<BotCommand> expected;
    };
    // The cases show that the part after '@' must name this bot, though in any letter case, and
    // that the arguments lose their surrounding blanks. A command starts the text with '/', and an
    // empty name or an empty bot suffix gives nothing.
    const Case cases[] = {
        {"/status", BotCommand{"status", ""}},
        {"/status@VeltranoBot", BotCommand{"status", ""}},
        {"/status@veltranobot", BotCommand{"status", ""}},
        {"/messages  ab12CD34 \n", BotCommand{"messages", "ab12CD34"}},
        {"/messages@VeltranoBot code with blanks", BotCommand{"messages", "code with blanks"}},
        {"/hello\nsecond line", BotCommand{"hello", "second line"}},
        {"/status@OtherBot", std::nullopt},
        {"/status@", std::nullopt},
        {"status", std::nullopt},
        {" /status", std::nullopt},
        {"/", std::nullopt},
        {"/@VeltranoBot", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parseCommand(c.text, "VeltranoBot");
        // ASSERT ends the test at the first case whose presence differs, so c.expected is
        // dereferenced below only when it holds a value.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->name, c.expected->name) << c.text;
            EXPECT_EQ(parsed->arguments, c.expected->arguments) << c.text;
        }
    }
}

}  // namespace
}  // namespace vt
