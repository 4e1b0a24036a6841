// The network, Wi-Fi scan and Tor routes over HTTP, with the network manager's commands
// recorded (the scan and the interface answered by canned tool output).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "network/NetworkManager.h"
#include "support/ApiHarness.h"
#include "support/ConsoleCapture.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

// Each test gets a fresh harness whose runner already answers the interface queries, so the status
// route has data without any setup in the test body.
class NetworkRoutesTest : public ::testing::Test {
protected:
    NetworkRoutesTest() {
        auto& runner = api.parts().runner();
        runner.answer("ifconfig wlan0",
                      "wlan0 Link encap:Ethernet\n inet addr:192.168.4.1  Mask:255.255.255.0\n");
        runner.answer("iw wlan0 info", "Interface wlan0\n\tssid Own AP\n");
    }

    // Records a failure and returns a JSON null when no answer came; on an answer it also checks
    // status 200 and the "text/json" content type before parsing.
    json getJson(const std::string& path) {
        auto answer = api.client().Get(path.c_str(), headers);
        EXPECT_TRUE(answer);
        if (!answer)
            return nullptr;
        EXPECT_EQ(answer->status, 200) << path;
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json") << path;
        return json::parse(answer->body);
    }
    // Gives -1 when the request got no answer, otherwise the HTTP status; the body is copied out
    // only when a pointer is given.
    int post(const std::string& path, const std::string& body, std::string* answered = nullptr) {
        auto answer = api.client().Post(path.c_str(), headers, body, "application/json");
        if (!answer)
            return -1;
        if (answered)
            *answered = answer->body;
        return answer->status;
    }
    // Tests compare this count before and after a request to prove whether a command was run.
    size_t spawnCount() { return api.parts().runner().spawned().size(); }

    // Declared before the harness, so it is destroyed after it and still catches the harness's
    // output.
    test::ConsoleCapture console;
    test::ApiHarness api;
    httplib::Headers headers;  // sent with every request
};

// Polls until the canned address shows, then checks the whole status; the mode route blanks the
// stored password.
TEST_F(NetworkRoutesTest, StatusAndModeNeverShowThePassword) {
    ASSERT_TRUE(
        test::waitUntil([&] { return getJson("/api/network/status")["ip"] == "192.168.4.1"; },
                        test::PATIENT_WAIT_MS));
    EXPECT_EQ(getJson("/api/network/status"),
              (json{{"ip", "192.168.4.1"}, {"subnet", "255.255.255.0"}, {"ssid", "Own AP"}}));

    const json accessPoint = api.settings().section("default_ap");
    // A non-empty stored password makes the empty "password" in the mode answer meaningful.
    ASSERT_FALSE(accessPoint["password"].get<std::string>().empty());
    EXPECT_EQ(getJson("/api/network/mode"),
              (json{{"mode", "ap"}, {"password", ""}, {"ssid", accessPoint["ssid"]}}));
}

TEST_F(NetworkRoutesTest, ModeTakesTheNestedFormOnly) {
    const size_t before = spawnCount();
    // The flat form the GET answers, missing keys and values of the wrong kind: 500, nothing
    // applied.
    for (const char* bad :
         {R"({"mode":"client","ssid":"Home","password":"pw"})", R"({"mode":{"mode":"client"}})",
          R"({"mode":{"mode":"client","ssid":7,"password":"pw"}})", "[]", "not json"}) {
        EXPECT_EQ(post("/api/network/mode", bad), 500) << bad;
    }
    // None of the five rejected bodies spawned a command.
    EXPECT_EQ(spawnCount(), before);

    std::string answer;
    EXPECT_EQ(
        post("/api/network/mode",
             R"({"mode":{"mode":"client","ssid":"Home Net","password":"s3cr3t pass"}})", &answer),
        200);
    EXPECT_EQ(answer, "{}");
    ASSERT_EQ(spawnCount(), before + 1);
    // SSID and password arrive as separate arguments, so their spaces stay inside one argument
    // each.
    EXPECT_EQ(api.parts().runner().spawned().back(),
              (Argv{"sh", "res/scripts/wireless.sh", "client", "Home Net", "s3cr3t pass"}));
    EXPECT_TRUE(console.contains("POSTED settings"));
    EXPECT_TRUE(console.contains("Home Net"));
    // The posted settings are logged with the SSID but without the password.
    EXPECT_FALSE(console.contains("s3cr3t pass"));
}

TEST_F(NetworkRoutesTest, ScanAnswersStrongestFirstOrNull) {
    // No answer is registered yet for "iw wlan0 scan", so the route answers null.
    EXPECT_EQ(getJson("/api/network/scan"), nullptr);  // no network in range

    api.parts().runner().answer("iw wlan0 scan",
                                "BSS a\n\tsignal: -80.00 dBm\n\tSSID: Far\n"
                                "BSS b\n\tsignal: -67.50 dBm\n\tSSID: Near\n"
                                "BSS c\n\tsignal: -70.00 dBm\n\tSSID: \n");
    const json networks = getJson("/api/network/scan");
    // The entry with an empty SSID is dropped and the rest are sorted by signal, -67.5 before
    // -80.0.
    EXPECT_EQ(networks, (json{{{"quality", -67.5}, {"ssid", "Near"}},
                              {{"quality", -80.0}, {"ssid", "Far"}}}));
    // -80.0 must stay a float in the JSON, not become the integer -80.
    EXPECT_TRUE(networks[1]["quality"].is_number_float());
}

TEST_F(NetworkRoutesTest, TorSwitchHostNameAndClear) {
    EXPECT_EQ(getJson("/api/network/tor/settings"), (json{{"enabled", false}}));
    // A string "true" and a missing key are both refused with 500, and the enable script is not
    // run.
    EXPECT_EQ(post("/api/network/tor/settings", R"({"enabled":"true"})"), 500);
    EXPECT_EQ(post("/api/network/tor/settings", R"({})"), 500);
    EXPECT_EQ(api.parts().runner().count("sh res/scripts/tor.sh enable"), 0u);

    // Tor is switched on only behind a login.
    headers = {{"x-access-token", api.enableSecurity("admin", "secret-pass")}};
    std::string answer;
    EXPECT_EQ(post("/api/network/tor/settings", R"({"enabled":true})", &answer), 200);
    EXPECT_EQ(answer, "{}");
    EXPECT_EQ(api.parts().runner().count("sh res/scripts/tor.sh enable"), 1u);
    EXPECT_EQ(getJson("/api/network/tor/settings"), (json{{"enabled", true}}));

    api.parts().sandbox().writeFile(NetworkManager::TOR_HOSTNAME_FILE, "abcdef.onion\n");
    // The hostname comes from the file with its trailing newline removed.
    EXPECT_EQ(getJson("/api/network/tor"), (json{{"enabled", true}, {"hostname", "abcdef.onion"}}));

    // The clear route ignores its body: even text that is not JSON gets 200 and runs the clear
    // script once.
    EXPECT_EQ(post("/api/network/tor/clear", "not json at all", &answer), 200);
    EXPECT_EQ(answer, "{}");
    EXPECT_EQ(api.parts().runner().count("sh res/scripts/tor.sh clear"), 1u);
}

}  // namespace
}  // namespace vt
