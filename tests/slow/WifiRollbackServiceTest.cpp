// A Wi-Fi switch that the simulated air cannot confirm: after about a minute of checks the
// running service puts its access point back, logs the error and raises "err_wifi_connect".

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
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
    // Sixty checks a second apart, each printing its line; on a loaded machine a check may take
    // longer, so the wait lasts for as long as checks go on.
    const auto checksSoFar = [&] {
        const std::string output = service.output();
        uint64_t checks = 0;
        for (size_t at = output.find("CONNECTION PENDING"); at != std::string::npos;
             at = output.find("CONNECTION PENDING", at + 1))
            ++checks;
        return checks;
    };
    ASSERT_TRUE(test::waitWhileProgressing(
        [&] { return service.output().find("WIFI CONNECTION FAILED!") != std::string::npos; },
        checksSoFar, 30000))
        << service.output();

    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto status = client.Get("/api/network/status");
            return status && json::parse(status->body)["ip"] == "192.168.4.1";
        },
        test::PATIENT_WAIT_MS));
    EXPECT_EQ(json::parse(client.Get("/api/network/mode")->body), apMode);
    const std::string tools = box.toolsLog();
    EXPECT_NE(tools.rfind("wireless.sh ap " + apMode["ssid"].get<std::string>() + "\n"),
              std::string::npos);
    EXPECT_EQ(service.output().find("not the password"), std::string::npos);
}

}  // namespace
}  // namespace vt
