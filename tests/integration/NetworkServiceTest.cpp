// The network side of the running service in the simulated enclosure: the own access point at
// start, the Tor switch applied, UDP discovery on the port of the command line, and a stop
// signal that ends the responder while it waits.

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>

#include "support/Sandbox.h"
#include "support/ServiceProcess.h"
#include "support/UdpClient.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(NetworkService, BringsUpTheAccessPointAnswersPingsAndStopsTheResponderOnSigterm) {
    test::ServiceSandbox box;
    auto& service = box.start();
    ASSERT_TRUE(service.waitForOutput("CONN DONE")) << service.output();

    test::UdpClient client(box.udpPort());
    ASSERT_TRUE(box.waitWhileServing(
        [&] {
            client.send(test::UdpClient::widePing());
            return client.receive(200ms) == std::optional<std::string>("_QZRPONG");
        },
        test::PATIENT_WAIT_MS))
        << service.output();

    const auto settings =
        nlohmann::json::parse(test::readFile(box.path("/data/settings.local.json")));
    const std::string apSsid = settings["default_ap"]["ssid"];
    const std::string tools = box.toolsLog();
    EXPECT_NE(tools.find("wireless.sh ap " + apSsid + "\n"), std::string::npos) << tools;
    EXPECT_NE(tools.find("tor.sh disable\n"), std::string::npos) << tools;

    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(), 0) << service.output();
    const std::string output = service.output();
    const size_t worker = output.find("joined network worker\n");
    ASSERT_NE(worker, std::string::npos) << output;
    EXPECT_NE(output.find("joined udp worker\n", worker), std::string::npos) << output;
    EXPECT_EQ(output.find(settings["default_ap"]["password"].get<std::string>()), std::string::npos)
        << "the access point's password was printed";
}

}  // namespace
}  // namespace vt
