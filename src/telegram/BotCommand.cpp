/*
 * Splits a Telegram command text such as "/status@somebot now" into its word and its trimmed
 * argument text. A text not starting with "/", an empty word, or a word addressed with "@" to a
 * name other than botUsername gives nothing. Names are compared ignoring ASCII case.
 */
#include "telegram/BotCommand.h"

#include <algorithm>
#include <cctype>

namespace vt {
namespace {

constexpr char BLANKS[] = " \t\r\n";

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace

std::optional<BotCommand> parseCommand(const std::string& text, const std::string& botUsername) {
    if (text.empty() || text.front() != '/')
        return std::nullopt;
    // With no blank, find_first_of gives npos and the minimum clamps it to the size, so the whole
    // text after "/" is the word: "/help" gives wordEnd 5, the word "help" and an empty argument.
    const size_t wordEnd = std::min(text.find_first_of(BLANKS), text.size());
    std::string word = text.substr(1, wordEnd - 1);
    const size_t at = word.find('@');
    if (at != std::string::npos) {
        if (!sameIgnoringCase(word.substr(at + 1), botUsername))
            return std::nullopt;
        word.erase(at);
    }
    if (word.empty())
        return std::nullopt;
    return BotCommand{word, trim(text.substr(wordEnd))};
}

}  // namespace vt
