#include "telegram/TelegramBot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/MessageService.h"
#include "settings/Settings.h"
#include "support/ConsoleCapture.h"
#include "support/FakeBotApi.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/TextLines.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::waitUntil;

constexpr char TOKEN[] = "555111:Bot_Secret-Token";
constexpr int64_t OWNER = 1001;
constexpr int64_t SECOND = -3003;  // a group chat
constexpr int64_t STRANGER = 2002;

class FakeController : public StatusSource {
public:
    ControlStatus getStatus() const override {
        ControlStatus status{};
        status.temperature = 21.456f;
        status.humidity = 55.0f;
        status.co2 = 612.7f;
        return status;
    }
    bool isLinkUp() const override { return true; }
    uint64_t statusReports() const override { return 1; }
};

class FakeNetwork : public NetworkSource {
public:
    NetworkInfo getNetworkInfo() const override {
        return {"192.168.4.1", "255.255.255.0", "Grow<Net>"};
    }
    TorInfo getTorInfo() const override {
        std::lock_guard<std::mutex> guard(lock);
        return tor;
    }
    void setTor(TorInfo info) {
        std::lock_guard<std::mutex> guard(lock);
        tor = info;
    }

private:
    mutable std::mutex lock;
    TorInfo tor;
};

class TelegramBotTest : public ::testing::Test {
protected:
    TelegramBotTest() : previousErrors(std::cerr.rdbuf(errors.rdbuf())) {
        settings.update([](json& document) { document["system"]["name"] = "Box <1>"; });
    }

    ~TelegramBotTest() override {
        bot.reset();
        std::cerr.rdbuf(previousErrors);
        // Whatever happened, the token never reached the console.
        EXPECT_EQ(console.text().find("Bot_Secret"), std::string::npos) << console.text();
        EXPECT_EQ(errors.str().find("Bot_Secret"), std::string::npos) << errors.str();
    }

    void storeSection(bool enabled, json listeners = json::array(),
                      json confirmed = json::array()) {
        settings.update([&](json& document) {
            document["telegram"] = {{"enabled", enabled},
                                    {"token", TOKEN},
                                    {"listeners", listeners},
                                    {"confirmed", confirmed}};
        });
    }

    TelegramBot& start(TelegramBot::Options options = {}) {
        if (options.apiBaseUrl.empty())
            options.apiBaseUrl = api->baseUrl();
        bot = std::make_unique<TelegramBot>(settings, controller, network, messages, options);
        return *bot;
    }

    // Back-off waits short enough for a test to see several tries.
    static TelegramBot::Options quickRetries() {
        TelegramBot::Options options;
        options.firstBackoff = 10ms;
        options.longestBackoff = 40ms;
        return options;
    }

    // Sends `text` from `chat` and returns the bot's reply (empty when none came).
    std::string ask(int64_t chat, const std::string& text) {
        const size_t before = api->sentTo(chat).size();
        api->sendText(chat, text);
        // Long enough for a loaded machine: a bot that never answers fails the same way.
        if (!waitUntil([&] { return api->sentTo(chat).size() > before; }, test::PATIENT_WAIT_MS))
            return {};
        const auto reply = api->sentTo(chat).back();
        EXPECT_EQ(reply.parseMode, "HTML");
        return reply.text;
    }

    void confirm(int64_t chat) {
        ASSERT_EQ(ask(chat, "/messages " + bot->getStatus().confirmationCode),
                  bot->renderSubscribed());
    }

    json stored(const char* key) const {
        const json file = json::parse(sandbox.readFile("/data/settings.local.json"));
        return file.at("telegram").at(key);
    }

    test::Sandbox sandbox;
    test::ConsoleCapture console;
    std::ostringstream errors;
    std::streambuf* previousErrors;
    Settings settings;
    MessageService messages;
    FakeController controller;
    FakeNetwork network;
    std::unique_ptr<test::FakeBotApi> api = std::make_unique<test::FakeBotApi>(TOKEN);
    std::unique_ptr<TelegramBot> bot;
};

TEST_F(TelegramBotTest, CommandsAreAnsweredFromTheTemplates) {
    storeSection(true);
    start();
    ASSERT_TRUE(console.contains("Bot username: VeltranoTestBot\n"));
    ASSERT_TRUE(console.contains("tg done\n"));
    confirm(OWNER);

    for (const char* greeting : {"/start", "/help", "/hello@VeltranoTestBot"})
        EXPECT_EQ(ask(OWNER, greeting), bot->renderHello()) << greeting;
    const std::string hello = bot->renderHello();
    EXPECT_NE(hello.find("Box &lt;1&gt;"), std::string::npos) << hello;
    EXPECT_NE(hello.find("192.168.4.1"), std::string::npos) << hello;

    const std::string status = ask(OWNER, "/status");
    EXPECT_EQ(status, bot->renderStatus());
    for (const char* reading : {"21.46", "55.00", "613"})
        EXPECT_NE(status.find(reading), std::string::npos) << status;

    const std::string networkReply = ask(OWNER, "/network");
    EXPECT_EQ(networkReply, bot->renderNetwork());
    EXPECT_NE(networkReply.find("Grow&lt;Net&gt;"), std::string::npos) << networkReply;

    EXPECT_EQ(ask(OWNER, "/tor"), "tor is currently disabled");
    network.setTor({"abcdefgh.onion", true});
    EXPECT_EQ(ask(OWNER, "/tor"), "<b>Tor access url:</b>\nabcdefgh.onion");

    // No reply to plain text, unknown commands and commands for another bot: the next reply
    // is the one to the last command.
    const size_t before = api->sentTo(OWNER).size();
    for (const char* ignored : {"hello there", "/unknown", "/status@OtherBot"})
        api->sendText(OWNER, ignored);
    EXPECT_EQ(ask(OWNER, "/hello"), hello);
    EXPECT_EQ(api->sentTo(OWNER).size(), before + 1);
}

TEST_F(TelegramBotTest, UnconfirmedChatsAreRefusedUntilTheOwnersCodeConfirmsThem) {
    storeSection(true);
    start();
    network.setTor({"secretaddr.onion", true});
    const std::string code = bot->getStatus().confirmationCode;
    ASSERT_EQ(code.size(), 8u);

    // The greeting tells a stranger how to confirm, and nothing about the box.
    for (const char* greeting : {"/start", "/help", "/hello"}) {
        const std::string reply = ask(STRANGER, greeting);
        EXPECT_NE(reply.find("/messages CODE"), std::string::npos) << greeting << ": " << reply;
        for (const char* secret : {"192.168.4.1", "Box"})
            EXPECT_EQ(reply.find(secret), std::string::npos) << greeting << ": " << reply;
    }
    for (const char* disclosing :
         {"/status", "/network", "/tor", "/messages", "/messages WRONG123"}) {
        const std::string reply = ask(STRANGER, disclosing);
        EXPECT_NE(reply.find("not confirmed"), std::string::npos) << disclosing << ": " << reply;
    }
    for (const auto& sent : api->sent())
        EXPECT_EQ(sent.text.find("secretaddr"), std::string::npos) << sent.text;
    EXPECT_TRUE(stored("listeners").empty());

    // Typed in lower case on a phone, the code still counts; it is used up by the first chat.
    EXPECT_EQ(
        ask(
            OWNER, "/messages " + std::string(code.size(), ' ') +
                       [&] {
                           std::string lower = code;
                           for (char& c : lower)
                               c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                           return lower;
                       }()),
        bot->renderSubscribed());
    EXPECT_EQ(stored("listeners"), json::array({OWNER}));
    EXPECT_EQ(stored("confirmed"), json::array({OWNER}));
    EXPECT_NE(bot->getStatus().confirmationCode, code);
    EXPECT_NE(ask(STRANGER, "/messages " + code).find("not confirmed"), std::string::npos);
    EXPECT_EQ(ask(OWNER, "/tor"), "<b>Tor access url:</b>\nsecretaddr.onion");
}

TEST_F(TelegramBotTest, MessagesCommandTogglesTheSubscriptionAndSavesIt) {
    storeSection(true, json::array({OWNER}), json::array({OWNER}));
    start();
    EXPECT_EQ(ask(OWNER, "/messages"), bot->renderUnsubscribed());
    EXPECT_EQ(stored("listeners"), json::array());
    EXPECT_EQ(ask(OWNER, "/messages"), bot->renderSubscribed());
    EXPECT_EQ(stored("listeners"), json::array({OWNER}));
    EXPECT_EQ(stored("confirmed"), json::array({OWNER}));
}

TEST_F(TelegramBotTest, NewMessagesArePushedToEveryConfirmedSubscriber) {
    // STRANGER subscribed before chats had to be confirmed.
    storeSection(true, json::array({OWNER, STRANGER, SECOND, "junk"}),
                 json::array({OWNER, SECOND}));
    start();
    EXPECT_EQ(bot->getStatus().unconfirmed, 1u);
    api->refuseChat(OWNER);  // has blocked the bot: the others still get the message
    messages.addMessage("warn_co2_low", VERBOSITY_WARNING);
    const Message added = messages.getMessages().at(0);
    ASSERT_EQ(api->sentTo(SECOND).size(), 1u);
    EXPECT_EQ(api->sentTo(SECOND)[0].text, bot->renderMessage(added.title_en, added.body_en));
    EXPECT_TRUE(console.contains("error: Bot API sendMessage failed (HTTP status 403)"));
    // The unconfirmed subscriber is told, once, why its messages stopped and how to confirm.
    ASSERT_EQ(api->sentTo(STRANGER).size(), 1u);
    EXPECT_NE(api->sentTo(STRANGER)[0].text.find("/messages CODE"), std::string::npos);
    EXPECT_EQ(api->sent().size(), 2u);

    // A message already listed pushes nothing; a new one reaches the confirmed chats only.
    messages.addMessage("warn_co2_low", VERBOSITY_WARNING);
    EXPECT_EQ(api->sent().size(), 2u);
    EXPECT_EQ(messages.getMessages().size(), 1u);
    messages.addMessage("err_wifi_connect", VERBOSITY_ERROR);
    EXPECT_EQ(api->sentTo(SECOND).size(), 2u);
    EXPECT_EQ(api->sentTo(STRANGER).size(), 1u);

    // Confirmed with the code, it gets the messages again.
    confirm(STRANGER);
    EXPECT_EQ(bot->getStatus().unconfirmed, 0u);
    messages.deleteMessage(added.id);
    messages.addMessage("warn_co2_low", VERBOSITY_WARNING);
    EXPECT_EQ(api->sentTo(STRANGER).back().text, bot->renderMessage(added.title_en, added.body_en));
}

TEST_F(TelegramBotTest, DisabledAtStartAsksTelegramNothingAndPushesNothing) {
    storeSection(false, json::array({OWNER}), json::array({OWNER}));
    start();
    EXPECT_TRUE(console.contains("Telegram disabled\n"));
    const TelegramStatus status = bot->getStatus();
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(status.status, "offline");
    EXPECT_EQ(status.username, "");
    messages.addMessage("warn_co2_low", VERBOSITY_WARNING);
    EXPECT_EQ(api->getMeCount(), 0u);
    EXPECT_EQ(api->pollCount(), 0u);
    EXPECT_TRUE(api->sent().empty());
}

TEST_F(TelegramBotTest, SwitchedOffAtRunTimeTheBotStopsPollingAndPushing) {
    storeSection(true, json::array({OWNER}), json::array({OWNER}));
    start();
    ASSERT_TRUE(waitUntil([&] { return api->pollCount() > 0; }, test::PATIENT_WAIT_MS));
    // Returns once the poll thread has ended; a long poll under way is cut short.
    bot->setSettings(false, TOKEN);
    EXPECT_TRUE(console.contains("Telegram disabled\n"));
    EXPECT_EQ(bot->getStatus().status, "offline");
    EXPECT_EQ(bot->getStatus().username, "");
    EXPECT_EQ(stored("enabled"), false);
    const size_t polls = api->pollCount();
    messages.addMessage("warn_co2_low", VERBOSITY_WARNING);
    EXPECT_TRUE(api->sent().empty());
    api->sendText(OWNER, "/hello");
    EXPECT_EQ(api->pollCount(), polls);

    bot->setSettings(true, TOKEN);
    EXPECT_EQ(bot->getStatus().status, "connected");
    EXPECT_EQ(ask(OWNER, "/hello"), bot->renderHello());
}

// After a power cut the box may start before its router: a start whose getMe fails leaves the
// service running and the bot offline, and tries again with the poll's back-off until
// Telegram answers.
TEST_F(TelegramBotTest, AFailedGetMeAtStartIsTriedAgainUntilTelegramAnswers) {
    storeSection(true);
    api->setGetMeFails(true);
    start(quickRetries());  // the service goes on
    EXPECT_TRUE(console.contains("error: Bot API getMe failed (HTTP status 401)"));
    EXPECT_EQ(bot->getStatus().status, "offline");
    ASSERT_TRUE(waitUntil([&] { return api->getMeCount() >= 3; }, test::PATIENT_WAIT_MS));
    EXPECT_EQ(bot->getStatus().status, "offline");
    EXPECT_EQ(api->pollCount(), 0u);

    api->setGetMeFails(false);
    ASSERT_TRUE(
        waitUntil([&] { return bot->getStatus().status == "connected"; }, test::PATIENT_WAIT_MS));
    EXPECT_EQ(bot->getStatus().username, "VeltranoTestBot");
    EXPECT_TRUE(waitUntil([&] { return api->pollCount() > 0; }, test::PATIENT_WAIT_MS));
    EXPECT_FALSE(ask(OWNER, "/hello").empty());
}

// Posted settings whose getMe fails answer with the error (the settings saved all the same)
// and leave the bot offline without trying again: the grower sees the failure and decides.
TEST_F(TelegramBotTest, AFailedGetMeOfPostedSettingsLeavesTheBotOfflineUntilPostedAgain) {
    storeSection(true);
    start(quickRetries());
    ASSERT_EQ(bot->getStatus().status, "connected");

    api->setGetMeFails(true);
    EXPECT_THROW(bot->setSettings(true, "999:Bot_Secret-Other"), BotApiError);
    EXPECT_EQ(bot->getStatus().status, "offline");
    EXPECT_EQ(stored("token"), "999:Bot_Secret-Other");  // saved all the same
    const size_t getMes = api->getMeCount();
    std::this_thread::sleep_for(200ms);  // five back-offs' time
    EXPECT_EQ(api->getMeCount(), getMes);

    api->setGetMeFails(false);
    bot->setSettings(true, TOKEN);
    const TelegramStatus status = bot->getStatus();
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.status, "connected");
    EXPECT_EQ(status.username, "VeltranoTestBot");
}

// Switched off while it keeps trying, the bot stops trying.
TEST_F(TelegramBotTest, SwitchingOffEndsTheTriesOfAFailedStart) {
    storeSection(true);
    api->setGetMeFails(true);
    start(quickRetries());
    ASSERT_TRUE(waitUntil([&] { return api->getMeCount() >= 2; }, test::PATIENT_WAIT_MS));
    bot->setSettings(false, TOKEN);
    const size_t getMes = api->getMeCount();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(api->getMeCount(), getMes);
    EXPECT_EQ(bot->getStatus().status, "offline");
}

TEST_F(TelegramBotTest, FailedPollsBackOffDoublingToTheLongestAndSuccessResetsIt) {
    storeSection(true);
    std::mutex lock;
    std::vector<std::chrono::milliseconds> waits;
    TelegramBot::Options options;
    options.firstBackoff = 10ms;
    options.longestBackoff = 80ms;
    options.beforeBackoff = [&](std::chrono::milliseconds delay) {
        std::lock_guard<std::mutex> guard(lock);
        waits.push_back(delay);
    };
    auto waitCount = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return waits.size();
    };
    api->setPollRefused(true);
    start(options);
    ASSERT_TRUE(waitUntil([&] { return waitCount() >= 6; }, test::PATIENT_WAIT_MS));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin(), waits.begin() + 6),
                  (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 80ms, 80ms}));
    }
    EXPECT_TRUE(console.contains("error: Bot API getUpdates failed (HTTP status 409)"));

    api->setPollRefused(false);
    EXPECT_FALSE(ask(OWNER, "/hello").empty());  // a poll succeeded
    const size_t before = waitCount();
    api->setPollRefused(true);
    ASSERT_TRUE(waitUntil([&] { return waitCount() > before; }, test::PATIENT_WAIT_MS));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(waits[before], 10ms);
}

TEST_F(TelegramBotTest, ADeadApiCostsNoCpuWhileTheBotWaits) {
    storeSection(true);
    std::mutex lock;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<double> cpuAtWait;
    auto cpuSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    TelegramBot::Options options;  // the device's back-off: 1 s, then 2 s
    options.beforeBackoff = [&](std::chrono::milliseconds delay) {
        std::lock_guard<std::mutex> guard(lock);
        waits.push_back(delay);
        cpuAtWait.push_back(cpuSeconds());
    };
    start(options);
    ASSERT_EQ(bot->getStatus().status, "connected");
    api.reset();  // the Bot API goes away: every poll now finds no one listening
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return waits.size() >= 2;
        },
        test::PATIENT_WAIT_MS));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(waits[0], 1000ms);
    EXPECT_EQ(waits[1], 2000ms);
    // The first second of waiting used next to no processor time.
    EXPECT_LT(cpuAtWait[1] - cpuAtWait[0], 0.2);
    EXPECT_EQ(test::countOccurrences(console.text(), "error: Bot API getUpdates"), 2u);
}

TEST_F(TelegramBotTest, BadUpdatesAreSkippedAndTheBotGoesOn) {
    storeSection(true, json::array({OWNER}), json::array({OWNER}));
    TelegramBot::Options options;
    options.firstBackoff = 10ms;
    start(options);
    api->answerNextPollWith("this is not JSON");
    api->answerNextPollWith(
        "{\"ok\":true,\"result\":[{\"update_id\":7,\"message\":{\"chat\":"
        "{\"id\":1001},\"text\":\"/status \xff\"}}]}");
    api->answerNextPollWith(R"({"ok":true,"result":[{"update_id":8,"message":{"text":")" +
                            std::string(10 * 1024 * 1024, 'x') + R"("}}]})");
    api->sendUpdate({{"edited_message", {{"chat", {{"id", OWNER}}}, {"text", "/status"}}}});
    api->sendUpdate({{"message", {{"text", "/status"}}}});
    api->sendUpdate({{"message", {{"chat", {{"id", OWNER}}}, {"sticker", json::object()}}}});
    // Waited for one by one: a reply counted before the long /hello is answered would be
    // taken for the answer to /network.
    EXPECT_FALSE(ask(OWNER, "/hello " + std::string(100000, 'y')).empty());
    EXPECT_EQ(ask(OWNER, "/network"), bot->renderNetwork());
    EXPECT_EQ(api->sentTo(OWNER).size(), 2u);  // the long /hello and /network
    // After an unreadable answer the bot asked for the newest update only.
    const auto offsets = api->offsets();
    EXPECT_NE(std::find(offsets.begin(), offsets.end(), -1), offsets.end());
}

TEST_F(TelegramBotTest, AfterTheBotIsGoneNewMessagesReachNoListener) {
    storeSection(true, json::array({OWNER}), json::array({OWNER}));
    start();
    EXPECT_EQ(messages.listeners.size(), 1u);
    bot.reset();
    EXPECT_EQ(messages.listeners.size(), 0u);
    messages.addMessage("warn_co2_low", VERBOSITY_WARNING);
    EXPECT_TRUE(api->sent().empty());
    EXPECT_EQ(messages.getMessages().size(), 1u);
}

}  // namespace
}  // namespace vt
