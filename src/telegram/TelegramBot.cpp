#include "telegram/TelegramBot.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <random>

#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "telegram/MessageTemplate.h"

namespace vt {
namespace {

using nlohmann::json;

constexpr int POLL_LIMIT = 100;
constexpr int POLL_TIMEOUT_SECONDS = 1;

constexpr char REFUSAL[] =
    "This chat is not confirmed for this box. To confirm it, send /messages CODE with the code "
    "that the box's web interface shows under Network, Telegram.";
// What /start, /help and /hello answer a chat that is not confirmed: nothing about the box.
constexpr char GREETING_UNCONFIRMED[] =
    "Hello. This chat is not confirmed for this box yet. To confirm it, send /messages CODE "
    "once, with the code that the box's web interface shows under Network, Telegram. Then "
    "/status, /network, /tor and the box's messages work here.";
// Sent once per start of the service to a chat that subscribed before chats had to be
// confirmed: its messages are held back until it confirms.
constexpr char CONFIRM_TO_RECEIVE[] =
    "The box has a message for this chat, but chats must now be confirmed before they receive "
    "messages. Send /messages CODE once, with the code that the box's web interface shows under "
    "Network, Telegram.";
constexpr char TOR_DISABLED[] = "tor is currently disabled";

// Eight characters from an alphabet without look-alikes: about 10^12 codes, far beyond what
// anyone can try through a chat.
std::string newConfirmationCode() {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device source;
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string code;
    for (int i = 0; i < 8; ++i)
        code += alphabet[pick(source)];
    return code;
}

bool sameCode(const std::string& typed, const std::string& code) {
    return typed.size() == code.size() &&
           std::equal(typed.begin(), typed.end(), code.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

// The chat ids of a stored list; anything but an integer is left out rather than failing.
std::vector<int64_t> readChatIds(const json& list) {
    std::vector<int64_t> ids;
    if (!list.is_array())
        return ids;
    for (const json& id : list) {
        if (id.is_number_integer() && !(id.is_number_unsigned() && id.get<uint64_t>() > INT64_MAX))
            ids.push_back(id.get<int64_t>());
    }
    return ids;
}

bool contains(const std::vector<int64_t>& ids, int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

TelegramBot::TelegramBot(Settings& settingsDocument, const StatusSource& controllerSource,
                         const NetworkSource& networkSource, MessageService& messageService)
    : TelegramBot(settingsDocument, controllerSource, networkSource, messageService, Options{}) {}

TelegramBot::TelegramBot(Settings& settingsDocument, const StatusSource& controllerSource,
                         const NetworkSource& networkSource, MessageService& messageService,
                         Options botOptions)
    : settings(settingsDocument),
      controller(controllerSource),
      network(networkSource),
      messages(messageService),
      options(std::move(botOptions)) {
    loadSection();
    try {
        updateBot();
    } catch (const std::exception& error) {
        // A bot that cannot reach Telegram must not stop the service. It stays offline and
        // tries again in the background: after a power cut the router may come up later than
        // the box, and nobody may be there to post the settings again.
        std::cout << "error: " << scrub(error.what()) << std::endl;
        keepTryingToStart();
    }
    listenerHandle = messages.listeners.add(
        [this](std::string title, std::string body) { pushMessage(title, body); });
}

TelegramBot::~TelegramBot() {
    // A push under way is cut short, and the listener is out of the list before any member
    // goes, so a message added during shutdown reaches no destroyed bot.
    {
        std::lock_guard<std::mutex> guard(stateLock);
        if (bot)
            bot->cancel();
        if (starting)
            starting->cancel();
    }
    messages.listeners.remove(listenerHandle);
    stopPolling();
}

void TelegramBot::loadSection() {
    const json section = settings.section("telegram");
    auto text = [&](const char* key) {
        auto found = section.find(key);
        return found != section.end() && found->is_string() ? found->get<std::string>() : "";
    };
    std::lock_guard<std::mutex> guard(stateLock);
    auto on = section.find("enabled");
    enabled = on != section.end() && on->is_boolean() && on->get<bool>();
    token = text("token");
    subscribers = readChatIds(section.value("listeners", json()));
    confirmedChats = readChatIds(section.value("confirmed", json()));
    confirmationCode = newConfirmationCode();
}

TelegramStatus TelegramBot::getStatus() const {
    std::lock_guard<std::mutex> guard(stateLock);
    const auto waiting =
        std::count_if(subscribers.begin(), subscribers.end(),
                      [this](int64_t chat) { return !contains(confirmedChats, chat); });
    return TelegramStatus{enabled, status, username, confirmationCode,
                          static_cast<size_t>(waiting)};
}

void TelegramBot::setSettings(bool enable, const std::string& newToken) {
    // Saved first: a bot that cannot be kept is never started.
    settings.saveChange([&](json& document) {
        document["telegram"]["enabled"] = enable;
        document["telegram"]["token"] = newToken;
    });
    {
        std::lock_guard<std::mutex> guard(stateLock);
        enabled = enable;
        token = newToken;
    }
    updateBot();
}

void TelegramBot::stopPolling() {
    running = false;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        if (bot)
            bot->cancel();
        if (starting)
            starting->cancel();
    }
    { std::lock_guard<std::mutex> guard(wakeLock); }
    wake.notify_all();
    if (poll.joinable())
        poll.join();
}

void TelegramBot::updateBot() {
    std::lock_guard<std::mutex> serial(updateLock);
    stopPolling();
    bool on = false;
    std::string key;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        on = enabled;
        key = token;
        // The old bot goes even when switched off: pushes stop with it.
        bot.reset();
        starting.reset();
        status = "offline";
        username.clear();
    }
    if (!on) {
        std::cout << "Telegram disabled" << std::endl;
        return;
    }
    auto api = makeApi(key);
    const std::string name = api->getMe();  // a failure leaves the bot offline
    std::cout << "Bot username: " << platform::printableText(name, platform::PRINTED_NAME_BYTES)
              << std::endl;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        bot = api;
        username = name;
        status = "connected";
    }
    running = true;
    poll = std::thread([this, api, name] { pollLoop(api, name); });
    std::cout << "tg done" << std::endl;
}

std::shared_ptr<BotApi> TelegramBot::makeApi(const std::string& key) const {
    std::string baseUrl = options.apiBaseUrl;
    if (baseUrl.empty())
        baseUrl = platform::ports().telegramApi;
    return std::make_shared<BotApi>(baseUrl, key, options.limits);
}

// Runs the start's getMe again on the poll thread, with the poll's back-off, until it answers
// (then the bot polls as usual) or the bot is stopped or restarted.
void TelegramBot::keepTryingToStart() {
    std::shared_ptr<BotApi> api;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        if (!enabled)
            return;
        api = makeApi(token);
        starting = api;
    }
    running = true;
    poll = std::thread([this, api] { startLoop(api); });
}

void TelegramBot::startLoop(std::shared_ptr<BotApi> api) {
    std::chrono::milliseconds backoff = options.firstBackoff;
    while (waitBackoff(backoff)) {
        backoff = std::min(backoff * 2, options.longestBackoff);
        std::string name;
        try {
            name = api->getMe();
        } catch (const std::exception& error) {
            if (!running)
                return;
            std::cout << "error: " << api->scrub(error.what()) << std::endl;
            continue;
        }
        std::cout << "Bot username: " << platform::printableText(name, platform::PRINTED_NAME_BYTES)
                  << std::endl;
        {
            std::lock_guard<std::mutex> guard(stateLock);
            starting.reset();
            bot = api;
            username = name;
            status = "connected";
        }
        pollLoop(api, name);
        return;
    }
}

void TelegramBot::pollLoop(std::shared_ptr<BotApi> api, std::string botName) {
    int64_t offset = 0;
    std::chrono::milliseconds backoff = options.firstBackoff;
    while (running) {
        std::vector<BotUpdate> updates;
        try {
            updates = api->getUpdates(offset, POLL_LIMIT, POLL_TIMEOUT_SECONDS);
            backoff = options.firstBackoff;
        } catch (const std::exception& error) {
            if (!running)
                return;
            std::cout << "error: " << api->scrub(error.what()) << std::endl;
            // An answer that cannot be read would come back on every poll; a negative offset
            // asks for the newest update only, and the API forgets the ones before it.
            auto* apiError = dynamic_cast<const BotApiError*>(&error);
            if (apiError && apiError->kind() == BotApiError::Kind::Unreadable)
                offset = -1;
            // No network, a wrong token or a second poller: wait before asking again.
            if (!waitBackoff(backoff))
                return;
            backoff = std::min(backoff * 2, options.longestBackoff);
            continue;
        }
        for (const BotUpdate& update : updates) {
            offset = std::max(offset, update.updateId + 1);
            if (!update.message || !running)
                continue;
            try {
                handleMessage(*api, botName, *update.message);
            } catch (const std::exception& error) {
                // A reply that fails (a chat that blocked the bot) costs only that reply.
                std::cout << "error: " << api->scrub(error.what()) << std::endl;
            }
        }
    }
}

bool TelegramBot::waitBackoff(std::chrono::milliseconds delay) {
    if (options.beforeBackoff)
        options.beforeBackoff(delay);
    std::unique_lock<std::mutex> lock(wakeLock);
    wake.wait_for(lock, delay, [this] { return !running; });
    return running;
}

void TelegramBot::handleMessage(BotApi& api, const std::string& botName,
                                const IncomingMessage& message) {
    const auto command = parseCommand(message.text, botName);
    if (!command)
        return;
    const std::string reply = answer(*command, message.chatId);
    if (!reply.empty())
        api.sendMessage(message.chatId, reply);
}

std::string TelegramBot::answer(const BotCommand& command, int64_t chatId) {
    const std::string& name = command.name;
    if (name == "start" || name == "help" || name == "hello")
        return isConfirmed(chatId) ? renderHello() : GREETING_UNCONFIRMED;
    if (name == "messages")
        return toggleSubscription(chatId, command.arguments);
    if (name != "status" && name != "network" && name != "tor")
        return {};
    if (!isConfirmed(chatId))
        return REFUSAL;
    if (name == "status")
        return renderStatus();
    if (name == "network")
        return renderNetwork();
    const TorInfo tor = network.getTorInfo();
    if (!tor.enabled)
        return TOR_DISABLED;
    return "<b>Tor access url:</b>\n" + escapeTelegramHtml(tor.hostname);
}

bool TelegramBot::isConfirmed(int64_t chatId) const {
    std::lock_guard<std::mutex> guard(stateLock);
    return contains(confirmedChats, chatId);
}

std::string TelegramBot::toggleSubscription(int64_t chatId, const std::string& code) {
    bool subscribed = false;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        bool confirmedNow = false;
        if (!contains(confirmedChats, chatId)) {
            if (!sameCode(code, confirmationCode))
                return REFUSAL;
            // The code is used up: a code seen once on a screen cannot confirm another chat.
            confirmedChats.push_back(chatId);
            confirmationCode = newConfirmationCode();
            confirmedNow = true;
        }
        auto found = std::find(subscribers.begin(), subscribers.end(), chatId);
        if (found == subscribers.end()) {
            subscribers.push_back(chatId);
            subscribed = true;
        } else if (confirmedNow) {
            subscribed = true;  // confirming never ends a subscription
        } else {
            subscribers.erase(found);
        }
        saveChats();
    }
    // The chat is answered as it now stands; a failed save is printed.
    settings.trySave();
    return subscribed ? renderSubscribed() : renderUnsubscribed();
}

// Under stateLock: the lists go into the document in the order they were changed.
void TelegramBot::saveChats() {
    settings.update([this](json& document) {
        document["telegram"]["listeners"] = subscribers;
        document["telegram"]["confirmed"] = confirmedChats;
    });
}

void TelegramBot::pushMessage(const std::string& title, const std::string& body) {
    std::shared_ptr<BotApi> api;
    std::vector<std::pair<int64_t, bool>> chats;  // a chat, and whether it gets the message
    {
        std::lock_guard<std::mutex> guard(stateLock);
        api = bot;
        if (!api)
            return;
        for (int64_t chat : subscribers) {
            if (contains(confirmedChats, chat)) {
                chats.emplace_back(chat, true);
            } else if (!contains(toldToConfirm, chat)) {
                // Subscribed under an earlier version: told why its messages stopped.
                toldToConfirm.push_back(chat);
                chats.emplace_back(chat, false);
            }
        }
    }
    if (chats.empty())
        return;
    // A failed push must not cost the message its place in the box's message list, so no
    // error leaves the listener.
    try {
        const std::string text = renderMessage(title, body);
        for (const auto& [chat, confirmed] : chats) {
            try {
                api->sendMessage(chat, confirmed ? text : CONFIRM_TO_RECEIVE);
            } catch (const BotApiError& error) {
                std::cout << "error: " << api->scrub(error.what()) << std::endl;
                // Without an answer the next chats would only wait out the same time-out,
                // holding up the thread that added the message.
                if (error.kind() == BotApiError::Kind::NoAnswer)
                    return;
            }
        }
    } catch (const std::exception& error) {
        std::cout << "error: " << api->scrub(error.what()) << std::endl;
    }
}

std::string TelegramBot::systemValue(const char* key) const {
    const json system = settings.section("system");
    auto found = system.find(key);
    return found != system.end() && found->is_string() ? found->get<std::string>() : "";
}

std::string TelegramBot::scrub(const std::string& text) const {
    std::string key;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        key = token;
    }
    return scrubToken(text, key);
}

std::string TelegramBot::renderHello() const {
    return renderTemplateFile("res/templates/tghello.html.tpl",
                              {{"name", systemValue("name")},
                               {"description", systemValue("description")},
                               {"ip", network.getNetworkInfo().ip}});
}

std::string TelegramBot::renderNetwork() const {
    const NetworkInfo info = network.getNetworkInfo();
    return renderTemplateFile("res/templates/tgnetwork.html.tpl",
                              {{"name", systemValue("name")},
                               {"description", systemValue("description")},
                               {"ip", info.ip},
                               {"subnet", info.subnet},
                               {"ssid", info.ssid}});
}

std::string TelegramBot::renderStatus() const {
    const ControlStatus reading = controller.getStatus();
    return renderTemplateFile("res/templates/tgstatus.html.tpl",
                              {{"name", systemValue("name")},
                               {"description", systemValue("description")},
                               {"temperature", formatFixed(reading.temperature, 2)},
                               {"humidity", formatFixed(reading.humidity, 2)},
                               {"co2", formatFixed(reading.co2, 0)}});
}

std::string TelegramBot::renderSubscribed() const {
    return renderTemplateFile("res/templates/tgsub.html.tpl", {{"name", systemValue("name")}});
}

std::string TelegramBot::renderUnsubscribed() const {
    return renderTemplateFile("res/templates/tgunsub.html.tpl", {{"name", systemValue("name")}});
}

std::string TelegramBot::renderMessage(const std::string& title, const std::string& message) const {
    return renderTemplateFile(
        "res/templates/tgmessage.html.tpl",
        {{"name", systemValue("name")}, {"title", title}, {"message", message}});
}

}  // namespace vt
