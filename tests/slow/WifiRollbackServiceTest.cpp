// A Wi-Fi switch that the simulated air cannot confirm: after about a minute of checks the
// running service puts its access point back, logs the error and raises "err_wifi_connect".

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/Sandbox.h"
#include "support/ServiceApi.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using nlohmann::json;

TEST(WifiRollbackService, AWrongPasswordIsRolledBackAfterSixtyChecks) {
    test::ServiceSandbox box;
    ASSERT_TRUE(test::startServingApi(box, "/api/network/mode"));
    auto& service = box.service();
    auto client = test::serviceClient(box);
    const json apMode = json::parse(client.Get("/api/network/mode")->body);

    auto answer =
        client.Post("/api/network/mode",
                    R"({"mode":{"mode":"client","ssid":"GrowRoom","password":"not the password"}})",
                    "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(service.waitForOutput("WIFI CONNECTION FAILED!", 120000)) << service.output();

    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto status = client.Get("/api/network/status");
            return status && json::parse(status->body)["ip"] == "192.168.4.1";
        },
        10000));
    EXPECT_EQ(json::parse(client.Get("/api/network/mode")->body), apMode);
    const std::string tools = box.toolsLog();
    EXPECT_NE(tools.rfind("wireless.sh ap " + apMode["ssid"].get<std::string>() + "\n"),
              std::string::npos);
    EXPECT_EQ(service.output().find("not the password"), std::string::npos);
}

}  // namespace
}  // namespace vt
