#pragma once

#include <stdexcept>
#include <string>

namespace vt {

// Every failure of the Bot API client. The text never holds the bot token.
class BotApiError : public std::runtime_error {
public:
    enum class Kind {
        NoAnswer,    // no answer arrived: no route, DNS, TLS, time-out, cancelled
        Refused,     // the API answered "ok": false (wrong token, conflict, unknown chat)
        Unreadable,  // an answer arrived that is no Bot API answer (not JSON, too large)
    };

    BotApiError(const std::string& what, Kind kind) : std::runtime_error(what), errorKind(kind) {}

    Kind kind() const { return errorKind; }

private:
    Kind errorKind;
};

}  // namespace vt
