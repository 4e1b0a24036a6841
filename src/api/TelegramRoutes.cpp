// The Telegram bot: its state for the web interface, and its switch and token.

#include <iostream>
#include <stdexcept>

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "telegram/BotApiError.h"
#include "telegram/TelegramBot.h"

namespace vt {

TelegramBot& Api::telegramBot() {
    if (telegram == nullptr)
        throw std::runtime_error("the Telegram bot is not running");
    return *telegram;
}

void Api::getTelegram(const httplib::Request&, httplib::Response& response) {
    const TelegramStatus status = telegramBot().getStatus();
    // The code lets the logged-in owner confirm a chat ("/messages CODE").
    answerJson(response, {{"enabled", status.enabled},
                          {"status", status.status},
                          {"username", status.username},
                          {"confirmation_code", status.confirmationCode},
                          {"unconfirmed", status.unconfirmed}});
}

void Api::postTelegram(const httplib::Request& request, httplib::Response& response) {
    const nlohmann::json body = parseBody(request);
    std::cout << "POSTED TELEGRAM settings" << printableBody(body) << std::endl;
    // Both values are read before the one call, so a wrong kind changes nothing.
    bool enabled = false;
    std::string token;
    if (body.is_object() && body.contains("enabled"))
        enabled = body.at("enabled").get<bool>();
    if (body.is_object() && body.contains("token"))
        token = body.at("token").get<std::string>();
    try {
        telegramBot().setSettings(enabled, token);
    } catch (const BotApiError& error) {
        // The bot could not reach Telegram with this token: it is kept switched off, so that a
        // restart does not retry a wrong token forever, and the grower reads why.
        telegramBot().setSettings(false, token);
        response.status = 500;
        answerJson(response, {{"error", std::string("The bot could not connect and stays off: ") +
                                            error.what()}});
        return;
    }
    answerEmptyObject(response);
}

}  // namespace vt
