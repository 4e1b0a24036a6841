// Password guesses sent all at once from one address wait like guesses sent one after the other:
// each is counted before its password is checked, so no more than a few of them are checked.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/ServiceApi.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

constexpr int GUESSES = 60;
constexpr int MOST_CHECKED = 10;

TEST(ParallelGuesses, AreMostlyRefusedUnchecked) {
    std::signal(SIGPIPE, SIG_IGN);
    test::ServiceSandbox box;
    ASSERT_TRUE(test::startServingApi(box, "/api/status"));
    auto enable = test::serviceClient(box).Post(
        "/api/settings/security", R"({"enabled": true, "user": "grower", "password": "grow-pass"})",
        "application/json");
    ASSERT_TRUE(enable);
    ASSERT_EQ(enable->status, 200);
    const std::string wrong = R"({"user": "grower", "password": "wrong-pass"})";
    // The free failures, one after the other.
    for (int i = 0; i < 5; ++i) {
        auto answer = test::serviceClient(box).Post("/api/auth/login", wrong, "application/json");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 403);
    }

    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    std::atomic<int> checked{0};
    std::atomic<int> refused{0};
    // Refused with 503 (or closed, when the refusal could not be sent at once): more of them
    // were open at once than one address may hold (a loaded machine answers them slowly). Not
    // checked either.
    std::atomic<int> beyondShare{0};
    std::atomic<int> other{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < GUESSES; ++i) {
        guessers.emplace_back([&] {
            auto client = test::serviceClient(box);
            client.set_read_timeout(60, 0);
            start.wait();
            auto answer = client.Post("/api/auth/login", wrong, "application/json");
            if (answer && answer->status == 403)
                ++checked;
            else if (answer && answer->status == 429 &&
                     std::stoi(answer->get_header_value("Retry-After", "0")) >= 1)
                ++refused;
            else if (answer && answer->status == 503 && answer->has_header("Retry-After"))
                ++beyondShare;
            else if (!answer && (answer.error() == httplib::Error::Read ||
                                 answer.error() == httplib::Error::Write ||
                                 answer.error() == httplib::Error::ConnectionClosed))
                ++beyondShare;
            else
                ++other;
        });
    }
    go.set_value();
    for (std::thread& guesser : guessers)
        guesser.join();
    std::cout << checked << " of " << GUESSES << " checked, " << beyondShare
              << " refused beyond the address's share" << std::endl;
    EXPECT_LE(checked, MOST_CHECKED);
    EXPECT_GE(checked, 1);
    EXPECT_EQ(other, 0);

    box.service().signal(SIGTERM);
    EXPECT_EQ(box.service().waitExit(30000), 0) << box.service().output();
}

}  // namespace
}  // namespace vt
