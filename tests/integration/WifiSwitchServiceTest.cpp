// A Wi-Fi switch through the API of the running service in the simulated enclosure: the
// stand-in wireless.sh joins a network of the simulated air, the fake iw and ifconfig show it,
// and the service commits it to the settings.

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

TEST(WifiSwitchService, ANetworkInReachIsJoinedAndCommitted) {
    test::ServiceSandbox box;
    ASSERT_TRUE(test::startServingApi(box, "/api/network/mode"));
    auto& service = box.service();
    auto client = test::serviceClient(box);

    auto answer =
        client.Post("/api/network/mode",
                    R"({"mode":{"mode":"client","ssid":"Neighbour Cafe","password":"cafe pass"}})",
                    "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(service.waitForOutput("WIFI CONNECTION SUCCESSFUL!")) << service.output();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto status = client.Get("/api/network/status");
            return status && json::parse(status->body)["ssid"] == "Neighbour Cafe";
        },
        test::PATIENT_WAIT_MS));
    auto mode = client.Get("/api/network/mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(json::parse(mode->body),
              (json{{"mode", "client"}, {"password", ""}, {"ssid", "Neighbour Cafe"}}));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto saved = json::parse(test::readFile(box.path("/data/settings.local.json")));
            return saved["network"]["ssid"] == "Neighbour Cafe";
        },
        test::PATIENT_WAIT_MS));
    EXPECT_EQ(service.output().find("cafe pass"), std::string::npos);
}

}  // namespace
}  // namespace vt
