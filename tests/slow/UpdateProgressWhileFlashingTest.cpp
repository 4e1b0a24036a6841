// After a restart the web page follows GET /api/version/update: while the service flashes an
// outdated climate board at start, the route answers "finalizing" with the flash percentage,
// then, once the board is linked, "idle".

#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/BoardSimClient.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using nlohmann::json;

TEST(UpdateProgressWhileFlashing, AnswersFinalizingWithTheFlashPercentageThenIdle) {
    test::ServiceSandbox box;
    // An image of the version this release wants, taken at the bootloader's own pace.
    std::string image = "VERSION=1.4.2\n";
    while (image.size() < 6000)
        image += image.size() % 41 == 40 ? '\n' : static_cast<char>('A' + image.size() % 26);
    test::writeFile(box.path("/qzr/res/firmware.hex"), image);
    test::BoardSimClient board(box.root(), {"--version", "0.0.1-old", "--boot-rate", "1920"});
    auto& service = box.start();

    httplib::Client client("127.0.0.1", box.httpPort());
    client.set_read_timeout(60, 0);
    std::vector<json> seen;
    ASSERT_TRUE(box.waitWhileServing(
        [&] {
            const auto answer = client.Get("/api/version/update");
            if (!answer || answer->status != 200)
                return false;
            const json view = json::parse(answer->body);
            if (seen.empty() || seen.back() != view)
                seen.push_back(view);
            return view["state"] == "idle";
        },
        90000))
        << json(seen) << service.output();

    bool finalizing = false;
    for (const json& view : seen) {
        if (view["state"] != "finalizing")
            continue;
        finalizing = true;
        EXPECT_TRUE(view["progress"].is_number_float()) << view;
        EXPECT_GE(view["progress"].get<double>(), 0.0);
        EXPECT_LE(view["progress"].get<double>(), 100.0);
    }
    EXPECT_TRUE(finalizing) << json(seen);
    EXPECT_EQ(seen.back(), json::parse(R"({"progress": 0, "state": "idle"})"));
}

}  // namespace
}  // namespace vt
