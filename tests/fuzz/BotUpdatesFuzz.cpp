// A getUpdates answer as the bot's long poll reads it, from a Bot API server or whatever sits
// in its place, and the chat command of every text message in it.
//
// The answer reads into updates or fails with a BotApiError whose text holds no part of the
// token that the answer did not already show whole; the poll can always ask past every
// update; a command has a name without blanks, slash or bot name, and trimmed arguments.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "telegram/BotApi.h"
#include "telegram/BotApiError.h"
#include "telegram/BotCommand.h"

namespace {

using nlohmann::json;

// Bot id, colon, secret: the form of a real token, with a slash that a request address
// carries percent-encoded.
const std::string TOKEN = "4839574812:AAH7rV-xW9q_Zk2/LmTs0pQeYb3NcUjDfGi";
const std::string BOT_NAME = "VeltranoBot";
// A piece of the token this long that an error text shows counts as a leak.
constexpr size_t LEAK_WINDOW = 8;

constexpr char BLANKS[] = " \t\r\n";

vt::BotApi& api() {
    // No request is ever made: the address only has to be well formed.
    static vt::BotApi client("http://127.0.0.1:9", TOKEN);
    return client;
}

// The error text may show a piece of the token only where the answer itself showed it outside
// any whole token (which the text replaces).
void checkScrubbed(const std::string& errorText, const std::string& body) {
    const std::string scrubbedBody = vt::scrubToken(body, TOKEN);
    json parsed = json::parse(body, nullptr, false);
    std::string description;
    if (parsed.is_object() && parsed.contains("description") && parsed["description"].is_string())
        description = vt::scrubToken(parsed["description"].get<std::string>(), TOKEN);
    for (size_t at = 0; at + LEAK_WINDOW <= TOKEN.size(); ++at) {
        const std::string piece = TOKEN.substr(at, LEAK_WINDOW);
        if (errorText.find(piece) != std::string::npos &&
            scrubbedBody.find(piece) == std::string::npos &&
            description.find(piece) == std::string::npos)
            std::abort();
    }
}

void checkCommand(const std::string& text) {
    const std::optional<vt::BotCommand> command = vt::parseCommand(text, BOT_NAME);
    if (!command)
        return;
    const std::string& name = command->name;
    if (text.empty() || text.front() != '/' || name.empty() ||
        name.find_first_of(BLANKS) != std::string::npos || name.find('@') != std::string::npos ||
        text.compare(1, name.size(), name) != 0)
        std::abort();
    const std::string& arguments = command->arguments;
    if (!arguments.empty() && (std::string(BLANKS).find(arguments.front()) != std::string::npos ||
                               std::string(BLANKS).find(arguments.back()) != std::string::npos))
        std::abort();
    if (text.find(arguments) == std::string::npos)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::vector<vt::BotUpdate> updates;
    try {
        updates = api().readUpdates(body, 200);
    } catch (const vt::BotApiError& error) {
        checkScrubbed(error.what(), body);
        return 0;
    }
    for (const vt::BotUpdate& update : updates) {
        // The poll asks next for the update after the newest one it saw.
        if (update.updateId == std::numeric_limits<int64_t>::max())
            std::abort();
        if (update.message)
            checkCommand(update.message->text);
    }
    return 0;
}
