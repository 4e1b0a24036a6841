#pragma once

#include <optional>
#include <string>

namespace vt {

// A chat command: "/name" or "/name@botname", then its arguments.
struct BotCommand {
    std::string name;       // without the slash and the bot's name
    std::string arguments;  // the rest of the text, blanks around it removed
};

// The command in `text`, or nothing when the text is no command or names another bot
// (in a group, "/status@otherbot" is meant for that bot). Bot names compare ignoring case.
std::optional<BotCommand> parseCommand(const std::string& text, const std::string& botUsername);

}  // namespace vt
