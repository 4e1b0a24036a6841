#pragma once

#include <cstddef>
#include <string>

namespace vt {

// The bot's state as the web interface shows it.
struct TelegramStatus {
    bool enabled = false;
    std::string status = "offline";  // "offline" or "connected"
    std::string username;            // empty while offline
    // What the owner sends as "/messages CODE" to confirm a chat; changes after every use.
    std::string confirmationCode;
    // Subscribed chats that have not confirmed yet, so get no messages.
    std::size_t unconfirmed = 0;
};

}  // namespace vt
