#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/StatusSource.h"
#include "network/NetworkSource.h"
#include "records/MessageService.h"
#include "settings/Settings.h"
#include "telegram/BotApi.h"
#include "telegram/BotCommand.h"
#include "telegram/TelegramStatus.h"

namespace vt {

// The box's Telegram chat bot: answers the chat commands, keeps the subscription of each chat
// to the box's messages (settings section "telegram") and pushes every new catalogue message
// to the subscribed chats.
//
// Only chats that the owner has confirmed may read the box (status, network, Tor address) or
// subscribe: a chat is confirmed by sending "/messages CODE" with the code that the logged-in
// web interface shows (getStatus). Other chats get a greeting that says how to confirm, and a
// short refusal. A chat that subscribed before chats had to be confirmed stays subscribed but
// gets no messages until it confirms; the first message after each start of the service tells
// it so, and getStatus counts such chats for the web interface.
//
// Threads: the poll thread (command handlers), HTTP workers (getStatus, setSettings) and every
// thread that adds a message (the listener). Every member that more than one of them reaches
// is guarded by stateLock, or is atomic.
class TelegramBot {
public:
    struct Options {
        std::string apiBaseUrl;  // empty: the platform seam's Telegram address
        BotApi::Limits limits;
        // The wait after a failed poll step doubles from the first to the longest.
        std::chrono::milliseconds firstBackoff{1000};
        std::chrono::milliseconds longestBackoff{60000};
        // Told each wait before it begins, so tests can follow the back-off.
        std::function<void(std::chrono::milliseconds)> beforeBackoff;
    };

    TelegramBot(Settings& settings, const StatusSource& controller, const NetworkSource& network,
                MessageService& messages);
    TelegramBot(Settings& settings, const StatusSource& controller, const NetworkSource& network,
                MessageService& messages, Options options);
    // Removes the message listener (waiting for a push under way), then stops the poll.
    ~TelegramBot();

    TelegramBot(const TelegramBot&) = delete;
    TelegramBot& operator=(const TelegramBot&) = delete;

    TelegramStatus getStatus() const;

    // Saves both, then stores them and restarts the bot. Throws SaveFailed, changing nothing,
    // when the save fails, and BotApiError when the enabled bot cannot reach the Bot API (the
    // settings are saved all the same; the bot stays offline).
    void setSettings(bool enabled, const std::string& token);

    // (Re)starts the bot from the stored switch and token, or stops it.
    void updateBot();

    std::string renderHello() const;
    std::string renderNetwork() const;
    std::string renderStatus() const;
    std::string renderSubscribed() const;
    std::string renderUnsubscribed() const;
    std::string renderMessage(const std::string& title, const std::string& message) const;

private:
    void loadSection();
    void stopPolling();
    std::shared_ptr<BotApi> makeApi(const std::string& key) const;
    void keepTryingToStart();
    void startLoop(std::shared_ptr<BotApi> api);
    void pollLoop(std::shared_ptr<BotApi> api, std::string username);
    bool waitBackoff(std::chrono::milliseconds delay);
    void handleMessage(BotApi& api, const std::string& username, const IncomingMessage& message);
    std::string answer(const BotCommand& command, int64_t chatId);
    std::string toggleSubscription(int64_t chatId, const std::string& code);
    bool isConfirmed(int64_t chatId) const;
    void saveChats();
    void pushMessage(const std::string& title, const std::string& body);
    std::string systemValue(const char* key) const;
    std::string scrub(const std::string& text) const;

    Settings& settings;
    const StatusSource& controller;
    const NetworkSource& network;
    MessageService& messages;
    const Options options;

    // Serialises updateBot; never taken by the poll thread, so a handler can always finish.
    std::mutex updateLock;

    mutable std::mutex stateLock;
    std::shared_ptr<BotApi> bot;       // exists while connected
    std::shared_ptr<BotApi> starting;  // exists while a failed start is tried again
    std::vector<int64_t> subscribers;
    std::vector<int64_t> confirmedChats;
    // Unconfirmed subscribers told since the start why they get no messages.
    std::vector<int64_t> toldToConfirm;
    std::string confirmationCode;
    std::string status = "offline";
    std::string token;
    std::string username;
    bool enabled = false;

    std::atomic<bool> running{false};
    std::mutex wakeLock;
    std::condition_variable wake;
    std::thread poll;

    ListenerList::Handle listenerHandle = 0;
};

}  // namespace vt
