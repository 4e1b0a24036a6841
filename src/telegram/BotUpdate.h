#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vt {

// A text message written to the bot: the chat it came from and its text.
struct IncomingMessage {
    int64_t chatId = 0;
    std::string text;
};

// One update of the long poll. Updates of other kinds (edits, callbacks, members joining)
// and messages without text carry no message; they only move the poll's offset on.
struct BotUpdate {
    int64_t updateId = 0;
    std::optional<IncomingMessage> message;
};

}  // namespace vt
