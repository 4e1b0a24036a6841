#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "telegram/BotApi.h"
#include "telegram/BotApiError.h"

namespace vt {
namespace {

const std::string TOKEN = "4839574812:AAH7rV-xW9q_Zk2/LmTs0pQeYb3NcUjDfGi";

// No request is made: readUpdates only reads the answer it is given.
BotApi& client() {
    static BotApi api("http://127.0.0.1:9", TOKEN);
    return api;
}

std::vector<int64_t> idsOf(const std::string& result) {
    std::vector<int64_t> ids;
    for (const BotUpdate& update :
         client().readUpdates(R"({"ok":true,"result":)" + result + "}", 200))
        ids.push_back(update.updateId);
    return ids;
}

// The poll asks next for the update after the newest one it saw: an update_id with no value
// after it cannot be asked past, and counts as unusable like one that is no integer.
TEST(BotApiAnswer, LeavesOutUpdatesThePollCannotAskPast) {
    EXPECT_EQ(
        idsOf(R"([{"update_id":9223372036854775807,"message":{"chat":{"id":1},"text":"/status"}},
                        {"update_id":9223372036854775806},
                        {"update_id":9223372036854775808},
                        {"update_id":"5"},
                        {"update_id":-3}])"),
        (std::vector<int64_t>{9223372036854775806, -3}));
}

// A refusal's description is shown cut short; a token in it must go before the cut, or the
// cut leaves a piece of it that no longer reads as the token.
TEST(BotApiAnswer, RefusalTextShowsNoPieceOfTheToken) {
    const std::string escaped = "4839574812:AAH7rV-xW9q_Zk2%2FLmTs0pQeYb3NcUjDfGi";
    for (const std::string& form : {TOKEN, escaped}) {
        for (size_t lead : {0, 150, 170, 190, 199}) {
            const std::string body = R"({"ok":false,"description":")" + std::string(lead, 'x') +
                                     form + R"( is not valid"})";
            SCOPED_TRACE(body);
            try {
                client().readUpdates(body, 401);
                ADD_FAILURE() << "a refusal was read as updates";
            } catch (const BotApiError& error) {
                const std::string text = error.what();
                EXPECT_EQ(error.kind(), BotApiError::Kind::Refused);
                EXPECT_EQ(text.find("4839574812"), std::string::npos);
                EXPECT_EQ(text.find("AAH7rV"), std::string::npos);
                EXPECT_NE(text.find("HTTP status 401"), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace vt
