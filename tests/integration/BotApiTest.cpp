/*
 * Integration tests drive a BotApi client against a fake Bot API server. They check the requests
 * it sends, how it sorts failures into the Refused, NoAnswer and Unreadable kinds, and that no
 * error text carries the token. Each fixture builds the fake first and points the client at the
 * fake's base URL. The tests also cover parsing of malformed updates, cancelling a long poll from
 * another thread, connection reuse, and the free scrubToken function.
 */
#include "telegram/BotApi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "support/FakeBotApi.h"
#include "support/PortClaim.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using nlohmann::json;

// The fake accepts only this token, and its "Secret_Token" part is the marker that failureOf looks
// for in error text.
constexpr char TOKEN[] = "987654:Secret_Token-xyz";

class BotApiTest : public ::testing::Test {
protected:
    // The client's failure for `call`, checked to carry no form of the token.
    template <typename Call>
    BotApiError failureOf(Call call) {
        try {
            call();
        } catch (const BotApiError& error) {
            EXPECT_EQ(std::string(error.what()).find("Secret_Token"), std::string::npos)
                << error.what();
            return error;
        }
        // Reached only when call returned normally; the test is marked failed either way.
        ADD_FAILURE() << "no BotApiError";
        // The placeholder lets the caller's kind check run on, so a NoAnswer expectation may pass
        // here while ADD_FAILURE still fails the test.
        return BotApiError("", BotApiError::Kind::NoAnswer);
    }

    // Declared before api because members are built in declaration order and api reads
    // fake.baseUrl().
    test::FakeBotApi fake{TOKEN};
    BotApi api{fake.baseUrl(), TOKEN};
};

TEST_F(BotApiTest, GetMeAndSendMessageSpeakTheBotApi) {
    EXPECT_EQ(api.getMe(), test::FakeBotApi::USERNAME);
    // A negative chat id and a lone 0xff byte, which is not valid UTF-8.
    api.sendMessage(-100123, "<b>hi</b> \xff");
    const auto sent = fake.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].chatId, -100123);
    EXPECT_EQ(sent[0].parseMode, "HTML");
    // A byte that is not UTF-8 (a network name, say) is replaced, not a failed send.
    EXPECT_EQ(sent[0].text, "<b>hi</b> \xEF\xBF\xBD");
}

TEST_F(BotApiTest, FailuresSayWhatWentWrongWithoutTheToken) {
    fake.setGetMeFails(true);
    BotApiError refused = failureOf([&] { api.getMe(); });
    EXPECT_EQ(refused.kind(), BotApiError::Kind::Refused);
    // The message carries the HTTP status and the server's description.
    EXPECT_NE(std::string(refused.what()).find("401): Unauthorized"), std::string::npos)
        << refused.what();

    BotApi wrongToken(fake.baseUrl(), "1:other");
    EXPECT_EQ(failureOf([&] { wrongToken.getMe(); }).kind(), BotApiError::Kind::Refused);

    // Nothing listens on a port this test holds the claim to.
    test::PortClaim unused;
    // Holding the claim keeps anything else from binding the port, so the connection is refused
    // and the client reports NoAnswer.
    BotApi dead("http://127.0.0.1:" + std::to_string(unused.port()), TOKEN);
    EXPECT_EQ(failureOf([&] { dead.getMe(); }).kind(), BotApiError::Kind::NoAnswer);

    // A server that names the address in its answer still shows no token.
    fake.answerNextPollWith(R"({"ok":false,"description":"bad /bot987654:Secret_Token-xyz/x"})",
                            400);
    // The 400 body echoes the request path with the token in it, and the client must rewrite that
    // to "<token>".
    BotApiError echoed = failureOf([&] { api.getUpdates(0, 100, 1); });
    EXPECT_NE(std::string(echoed.what()).find("/bot<token>/x"), std::string::npos) << echoed.what();
}

TEST_F(BotApiTest, UpdatesOfEveryShapeAreReadOrLeftOut) {
    // Of these eleven entries, only the seven with an integer update_id that fits int64 are kept.
    // The entries with no update_id, a string id, the maximum uint64 or no object at all are
    // dropped.
    const json updates = json::array({
        {{"update_id", 1}, {"message", {{"chat", {{"id", 7}}}, {"text", "/hello"}}}},
        {{"update_id", 2}, {"edited_message", {{"chat", {{"id", 7}}}, {"text", "/x"}}}},
        {{"update_id", 3}, {"message", {{"chat", {{"id", 7}}}, {"photo", json::array()}}}},
        {{"update_id", 4}, {"message", {{"text", "/hello"}}}},
        {{"update_id", 5}, {"message", {{"chat", {{"id", "7"}}}, {"text", "/hello"}}}},
        {{"update_id", 6}, {"message", {{"chat", {{"id", 7}}}, {"text", 12}}}},
        {{"message", {{"chat", {{"id", 7}}}, {"text", "/no id"}}}},
        {{"update_id", "8"}},
        {{"update_id", 18446744073709551615ULL}},
        "not an object",
        {{"update_id", 9}, {"message", {{"chat", {{"id", -5}}}, {"text", "/status x"}}}},
    });
    fake.answerNextPollWith(json{{"ok", true}, {"result", updates}}.dump());
    const auto read = api.getUpdates(0, 100, 1);
    // A kept entry gets a message only from "message" with an integer chat id and string text, so
    // only ids 1 and 9 qualify.
    ASSERT_EQ(read.size(), 7u);
    const int64_t ids[] = {1, 2, 3, 4, 5, 6, 9};
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i].updateId, ids[i]);
    ASSERT_TRUE(read[0].message && read[6].message);
    EXPECT_EQ(read[0].message->chatId, 7);
    EXPECT_EQ(read[0].message->text, "/hello");
    EXPECT_EQ(read[6].message->chatId, -5);
    for (size_t i = 1; i < 6; ++i)
        EXPECT_FALSE(read[i].message) << i;
}

TEST_F(BotApiTest, UnreadableAnswersAreReportedAndBounded) {
    // The text field alone is 10 MiB, so the client must reject it as Unreadable rather than read
    // it.
    const std::string huge =
        R"({"ok":true,"result":[{"update_id":1,"message":{"chat":{"id":1},"text":")" +
        std::string(10 * 1024 * 1024, 'x') + R"("}}]})";
    // The body is not JSON, the result is an object instead of an array, or a received text is not
    // UTF-8. Unlike sending, where such a byte is replaced, reading it fails.
    const std::string cases[] = {
        "not json at all",
        R"({"ok":true,"result":{"update_id":1}})",
        "{\"ok\":true,\"result\":[{\"update_id\":1,\"message\":{\"text\":\"\xff\"}}]}",
        huge,
    };
    for (const std::string& body : cases) {
        fake.answerNextPollWith(body);
        EXPECT_EQ(failureOf([&] { api.getUpdates(0, 100, 1); }).kind(),
                  BotApiError::Kind::Unreadable)
            << body.substr(0, 60);
    }
}

TEST_F(BotApiTest, CancelEndsALongPollUnderWay) {
    auto poll = std::async(std::launch::async,
                           [&] { return failureOf([&] { api.getUpdates(0, 100, 30); }).kind(); });
    // Waiting until the fake has the request makes cancel hit a poll in progress, not one that has
    // yet to start.
    ASSERT_TRUE(test::waitUntil([&] { return fake.pollCount() == 1; }, test::PATIENT_WAIT_MS));
    api.cancel();
    // Five seconds is far below the 30 passed, so only cancel can end the poll this soon.
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(poll.get(), BotApiError::Kind::NoAnswer);
}

// A poll a second must not pay a new connection (and TLS handshake) every time.
TEST_F(BotApiTest, PollsAndSendsEachKeepOneConnection) {
    EXPECT_EQ(api.getMe(), test::FakeBotApi::USERNAME);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(api.getUpdates(0, 100, 0).empty());
    api.sendMessage(7, "one");
    // A refused send and an unreadable poll leave their connections usable.
    fake.refuseChat(8);
    EXPECT_EQ(failureOf([&] { api.sendMessage(8, "two"); }).kind(), BotApiError::Kind::Refused);
    fake.answerNextPollWith("not json");
    EXPECT_EQ(failureOf([&] { api.getUpdates(0, 100, 0); }).kind(), BotApiError::Kind::Unreadable);
    EXPECT_TRUE(api.getUpdates(0, 100, 0).empty());
    api.sendMessage(7, "three");
    // "one" and "three" arrived; "two" went to the refused chat 8.
    EXPECT_EQ(fake.sentTo(7).size(), 2u);
    // The stand-in's HTTP server closes a connection after an error answer, so the refused send
    // costs the sends one new connection; the polls keep theirs.
    EXPECT_EQ(fake.connectionCount(), 3u);
}

TEST_F(BotApiTest, ASendDoesNotWaitForALongPollUnderWay) {
    auto poll = std::async(std::launch::async,
                           [&] { return failureOf([&] { api.getUpdates(0, 100, 30); }).kind(); });
    ASSERT_TRUE(test::waitUntil([&] { return fake.pollCount() == 1; }, test::PATIENT_WAIT_MS));
    api.sendMessage(7, "while polling");
    EXPECT_EQ(fake.sentTo(7).size(), 1u);
    // A zero wait shows the poll is still open right after the send returned, so the send neither
    // waited for it nor ended it.
    EXPECT_EQ(poll.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    api.cancel();
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(poll.get(), BotApiError::Kind::NoAnswer);
}

TEST(BotApiToken, ScrubbingCoversTheTokenAsTheAddressCarriesIt) {
    // A token with '/' appears percent-encoded as %2F in the path, and both that form and the raw
    // form are replaced.
    EXPECT_EQ(scrubToken("POST /bot12%2Fab/getMe and 12/ab", "12/ab"),
              "POST /bot<token>/getMe and <token>");
    // An empty token leaves the text as it is.
    EXPECT_EQ(scrubToken("nothing here", ""), "nothing here");
}

}  // namespace
}  // namespace vt
