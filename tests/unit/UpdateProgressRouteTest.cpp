// GET /api/version/update holds a request until the board is linked or flashed, but never
// longer than its bound: then it answers the update status as it is.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "link/BoardProtocol.h"
#include "support/ApiHarness.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(UpdateProgressRoute, ABoardThatNeverLinksHoldsTheRequestOnlyUntilTheBound) {
    test::ApiHarness api;
    ASSERT_FALSE(api.controller().isLinkUp());
    auto client = api.client();
    const auto start = std::chrono::steady_clock::now();
    const auto answer = client.Get("/api/version/update");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
    EXPECT_EQ(answer->body, R"({"progress":0,"state":"idle"})");
    EXPECT_GE(waited, test::ApiHarness::quickOptions().updateWait);

    // Once the board has reported its status, the answer needs no wait.
    api.parts().sendRecord(CMD_CONTROL_STATUS, ControlStatus{});
    ASSERT_TRUE(api.parts().sync());
    ASSERT_TRUE(api.controller().isLinkUp());
    EXPECT_EQ(client.Get("/api/version/update")->body, R"({"progress":0,"state":"idle"})");
}

}  // namespace
}  // namespace vt
