// The login token store and the password at rest.

#include "api/Authenticator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "api/PasswordHash.h"
#include "platform/PrintableText.h"
#include "platform/SaveFailed.h"
#include "settings/Settings.h"
#include "support/ConsoleCapture.h"
#include "support/RecordingRunner.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* PEER = "192.0.2.7";

TEST(PasswordHash, TellsHashesFromPlainTextAndMatchesBoth) {
    const std::string hash = PasswordHash::make("secret", 1000);
    EXPECT_TRUE(PasswordHash::isHash(hash));
    EXPECT_NE(hash.find("$pbkdf2-sha256$1000$"), std::string::npos);
    EXPECT_EQ(hash.find("secret"), std::string::npos);
    EXPECT_TRUE(PasswordHash::matches(hash, "secret"));
    EXPECT_FALSE(PasswordHash::matches(hash, "Secret"));
    EXPECT_FALSE(PasswordHash::matches(hash, ""));
    // A fresh salt every time.
    EXPECT_NE(PasswordHash::make("secret", 1000), hash);

    // Plain texts, also ones that look almost like a hash, are compared as they stand.
    const std::string cut = hash.substr(0, hash.size() - 1);
    const std::string zeroCount = "$pbkdf2-sha256$0$" + hash.substr(hash.find('$', 16) + 1);
    for (const std::string& plain : {std::string(""), std::string("secret"), cut, zeroCount,
                                     std::string("$pbkdf2-sha256$"), std::string("$$$")}) {
        SCOPED_TRACE(plain);
        EXPECT_FALSE(PasswordHash::isHash(plain));
        EXPECT_TRUE(PasswordHash::matches(plain, plain));
        EXPECT_FALSE(PasswordHash::matches(plain, plain + "x"));
    }
}

// A settings document in a sandbox (the project's defaults), and a clock the test moves.
class AuthenticatorTest : public ::testing::Test {
protected:
    AuthenticatorTest() {
        runner->passThrough(test::fileCommandsInside(sandbox.dir()));
        settings = std::make_unique<Settings>();
    }

    void setSecurity(bool enabled, const std::string& user, const std::string& password) {
        settings->update([&](json& document) {
            document["security"] = {{"enabled", enabled}, {"user", user}, {"password", password}};
        });
    }
    json savedSecurity() const {
        return json::parse(sandbox.readFile("/data/settings.local.json")).at("security");
    }
    std::unique_ptr<Authenticator> makeStore() {
        return std::make_unique<Authenticator>(*settings, [this] { return now; });
    }

    test::Sandbox sandbox;
    test::ScopedRecordingRunner runner;
    std::unique_ptr<Settings> settings;
    std::chrono::system_clock::time_point now{std::chrono::hours(480000)};
};

TEST_F(AuthenticatorTest, LogsInOnlyWithSecurityOnAndTheRightCredentials) {
    setSecurity(true, "admin", PasswordHash::make("secret", 1000));
    auto store = makeStore();
    test::ConsoleCapture console;
    struct Case {
        const char* user;
        const char* password;
        bool accepted;
    };
    for (const Case& c :
         {Case{"admin", "secret", true}, Case{"admin", "wrong", false},
          Case{"Admin", "secret", false}, Case{"admin ", "secret", false}, Case{"", "", false}}) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        auto token = store->login(PEER, c.user, c.password).token;
        EXPECT_EQ(token.has_value(), c.accepted);
        if (token) {
            EXPECT_TRUE(std::regex_match(
                *token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                   "[0-9a-f]{12}")));
            EXPECT_TRUE(console.contains(std::string("LOGIN:") + c.user + "\n"));
        } else {
            EXPECT_TRUE(console.contains(std::string("FAILED LOGIN:") + c.user + "\n"));
        }
    }
    EXPECT_FALSE(console.contains("secret"));

    setSecurity(false, "admin", "secret");
    auto disabled = makeStore();
    EXPECT_FALSE(disabled->login(PEER, "admin", "secret").token);
}

TEST_F(AuthenticatorTest, TokensSlideAndExpire) {
    setSecurity(true, "admin", PasswordHash::make("secret", 1000));
    auto store = makeStore();
    const std::string kept = *store->login(PEER, "admin", "secret").token;
    const std::string left = *store->login(PEER, "admin", "secret").token;
    EXPECT_NE(kept, left);

    // Used every 59 minutes, a token never expires.
    for (int i = 0; i < 3; ++i) {
        now += 59min;
        EXPECT_TRUE(store->validate(kept));
    }
    // Not presented for an hour: refused and removed.
    EXPECT_FALSE(store->validate(left));
    EXPECT_EQ(store->tokenCount(), 1u);
    now += 3600s;
    EXPECT_FALSE(store->validate(kept));
    EXPECT_EQ(store->tokenCount(), 0u);
    EXPECT_FALSE(store->validate("never-issued"));
}

TEST_F(AuthenticatorTest, LoginsSweepExpiredTokensAndTheMapIsBounded) {
    // A cheap stored hash: a thousand logins at the default count take minutes under sanitizers.
    setSecurity(true, "admin", PasswordHash::make("secret", 10));
    auto store = makeStore();
    const std::string first = *store->login(PEER, "admin", "secret").token;
    now += 30min;
    for (size_t i = 1; i < Authenticator::TOKEN_LIMIT + 10; ++i)
        ASSERT_TRUE(store->login(PEER, "admin", "secret").token);
    EXPECT_EQ(store->tokenCount(), Authenticator::TOKEN_LIMIT);
    // The oldest went first.
    EXPECT_FALSE(store->validate(first));
    now += 2h;
    ASSERT_TRUE(store->login(PEER, "admin", "secret").token);
    EXPECT_EQ(store->tokenCount(), 1u);
}

TEST_F(AuthenticatorTest, UpdateStoresAHashThatWorksAfterARestart) {
    auto store = makeStore();
    store->update({true, "grower", "n3w-pass"});
    EXPECT_TRUE(store->enabled());
    EXPECT_EQ(store->user(), "grower");
    const json saved = savedSecurity();
    EXPECT_EQ(saved.at("user"), "grower");
    EXPECT_EQ(saved.at("enabled"), true);
    EXPECT_TRUE(PasswordHash::isHash(saved.at("password").get<std::string>()));
    EXPECT_EQ(saved.dump().find("n3w-pass"), std::string::npos);

    // A restart: a new settings object loads the saved file.
    store.reset();
    settings.reset();
    settings = std::make_unique<Settings>();
    auto restarted = makeStore();
    EXPECT_TRUE(restarted->login(PEER, "grower", "n3w-pass").token);
    EXPECT_FALSE(restarted->login(PEER, "grower", "old").token);
}

TEST_F(AuthenticatorTest, APlainTextPasswordIsAcceptedOnceAndReplaced) {
    setSecurity(true, "admin", "plain-old");
    auto store = makeStore();
    EXPECT_FALSE(store->login(PEER, "admin", "wrong").token);
    EXPECT_EQ(settings->section("security").at("password"), "plain-old");
    EXPECT_TRUE(store->login(PEER, "admin", "plain-old").token);
    const std::string stored = settings->section("security").at("password");
    EXPECT_TRUE(PasswordHash::isHash(stored));
    EXPECT_EQ(savedSecurity().at("password"), stored);
    // The same password goes on working through the hash.
    EXPECT_TRUE(store->login(PEER, "admin", "plain-old").token);
    EXPECT_EQ(settings->section("security").at("password"), stored);
}

TEST_F(AuthenticatorTest, ASectionOfTheWrongKindEndsTheConstruction) {
    settings->update([](json& document) { document["security"]["enabled"] = "yes"; });
    EXPECT_THROW(makeStore(), json::type_error);
    settings->update([](json& document) { document["security"].erase("user"); });
    EXPECT_THROW(makeStore(), json::type_error);
}

TEST_F(AuthenticatorTest, ASecurityChangeEndsEveryTokenAndALogOutEndsOne) {
    setSecurity(true, "admin", PasswordHash::make("secret", 1000));
    auto store = makeStore();
    const std::string first = *store->login(PEER, "admin", "secret").token;
    const std::string second = *store->login(PEER, "admin", "secret").token;
    store->revoke(first);
    store->revoke("never-issued");
    EXPECT_FALSE(store->validate(first));
    EXPECT_TRUE(store->validate(second));

    // The same password again counts as a change too: whoever held a token logs in anew.
    store->update({true, "admin", "secret-2"});
    EXPECT_FALSE(store->validate(second));
    EXPECT_EQ(store->tokenCount(), 0u);
    EXPECT_TRUE(store->login(PEER, "admin", "secret-2").token);
}

// A log-out while a security change is being saved ends its token for good: the failed save puts
// the old settings and the other tokens back, not the token logged out meanwhile.
TEST_F(AuthenticatorTest, ATokenLoggedOutWhileAFailedChangeIsSavedStaysLoggedOut) {
    setSecurity(true, "admin", PasswordHash::make("secret", 1000));
    auto store = makeStore();
    const std::string loggedOut = *store->login(PEER, "admin", "secret").token;
    const std::string kept = *store->login(PEER, "admin", "secret").token;
    // Every save fails while a directory stands where its temporary file goes.
    std::filesystem::create_directory(sandbox.path("/data/settings.local.json.tmp"));
    // Another save holds the settings until the log-out is done: the change's save waits for it.
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder([&] {
        try {
            settings->saveChange([&](json&) {
                holding.set_value();
                release.get_future().wait();
            });
        } catch (const SaveFailed&) {
        }
    });
    holding.get_future().wait();
    std::thread changer([&] {
        EXPECT_THROW(store->update({true, "other", "another-pass"}), SaveFailed);
    });
    const bool changing =
        test::waitUntil([&] { return store->user() == "other"; }, test::PATIENT_WAIT_MS);
    // The log-out's own check passes while the change is saved.
    EXPECT_TRUE(store->validate(loggedOut));
    store->revoke(loggedOut);
    release.set_value();
    holder.join();
    changer.join();
    ASSERT_TRUE(changing);
    EXPECT_EQ(store->user(), "admin");
    EXPECT_FALSE(store->validate(loggedOut));
    EXPECT_TRUE(store->validate(kept));
}

TEST_F(AuthenticatorTest, FailuresSlowTheirAddressDownUntilTheRightPasswordGetsIn) {
    setSecurity(true, "admin", PasswordHash::make("secret", 1000));
    auto store = makeStore();
    test::ConsoleCapture console;
    for (unsigned i = 0; i < LoginThrottle::FREE_FAILURES; ++i)
        EXPECT_EQ(store->login(PEER, "admin", "guess").retryAfter, 0s);
    EXPECT_FALSE(console.contains("too many"));
    // The failure that starts the slow-down says so.
    EXPECT_EQ(store->login(PEER, "admin", "guess").retryAfter, 0s);
    EXPECT_TRUE(
        console.contains("FAILED LOGIN:admin (too many failures from 192.0.2.7: its "
                         "next login is checked in 1 s)\n"))
        << console.text();

    // Until then even the right password is not checked; another address is not held up.
    const auto refused = store->login(PEER, "admin", "secret");
    EXPECT_FALSE(refused.token);
    EXPECT_EQ(refused.retryAfter, 1s);
    EXPECT_TRUE(store->login("192.0.2.8", "admin", "secret").token);
    now += 1s;
    EXPECT_TRUE(store->login(PEER, "admin", "secret").token);
    // The success forgot the failures.
    EXPECT_EQ(store->login(PEER, "admin", "guess").retryAfter, 0s);
    EXPECT_EQ(store->login(PEER, "admin", "secret").retryAfter, 0s);
}

TEST_F(AuthenticatorTest, UserNamesArePrintedWithTheirControlCharactersEscaped) {
    setSecurity(true, "admin", PasswordHash::make("secret", 1000));
    auto store = makeStore();
    test::ConsoleCapture console;
    EXPECT_FALSE(store->login(PEER, "nobody\nLOGIN:admin\x1b[2K", "x").token);
    EXPECT_TRUE(console.contains("FAILED LOGIN:nobody\\nLOGIN:admin\\x1b[2K\n")) << console.text();
    EXPECT_FALSE(console.contains("\nLOGIN:admin"));
}

// A name of megabytes is one short console line that names its length.
TEST_F(AuthenticatorTest, LongUserNamesArePrintedCutWithTheirLength) {
    setSecurity(true, "admin", PasswordHash::make("secret", 1000));
    auto store = makeStore();
    test::ConsoleCapture console;
    EXPECT_FALSE(store->login(PEER, std::string(4 * 1024 * 1024, 'n'), "x").token);
    EXPECT_EQ(console.text(), "FAILED LOGIN:" + std::string(platform::PRINTED_NAME_BYTES, 'n') +
                                  "... (4194304 bytes in all)\n");
}

// A guesser must not hold up the requests of a logged-in client: the password is hashed without
// the store's lock.
TEST_F(AuthenticatorTest, TokensAreCheckedWhileALoginHashes) {
    // Long enough (about a second) that the checks below run while it hashes.
    setSecurity(true, "admin", PasswordHash::make("secret", 2000000));
    std::atomic<bool> loginUnderWay{false};
    const auto testThread = std::this_thread::get_id();
    Authenticator store(*settings, [&] {
        if (std::this_thread::get_id() != testThread)
            loginUnderWay = true;
        return now;
    });
    std::atomic<bool> loginDone{false};
    std::thread guesser([&] {
        store.login(PEER, "admin", "wrong");
        loginDone = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return loginUnderWay.load(); }, test::PATIENT_WAIT_MS));
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(store.validate("some-token"));
    EXPECT_FALSE(loginDone) << "the token checks waited for the hash";
    guesser.join();
}

}  // namespace
}  // namespace vt
