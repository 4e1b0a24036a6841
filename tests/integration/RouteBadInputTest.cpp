// Malformed requests to the data, record and device routes: every one answers 500 and changes
// nothing (settings, diary and message files) and sends nothing to the board.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "link/BoardProtocol.h"
#include "support/LinkedService.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using nlohmann::json;

TEST(RouteBadInput, MalformedRequestsAnswer500AndChangeNothing) {
    test::LinkedService service;
    // A message and a diary entry that a bad request might wrongly delete.
    service.board().command("messages 0x10");
    ASSERT_TRUE(test::waitUntil([&] { return service.get("/api/messages")->body != "[]"; },
                                test::PATIENT_WAIT_MS));
    ASSERT_EQ(service.post("/api/diary/message", R"({"message": "keep"})")->status, 200);
    const std::string devices = R"("fan": 1, "light": 2, "pump1": 3, "pump2": 4, "pump3": 5)";

    struct BadCase {
        const char* path;
        std::string body;  // a GET when the path holds a query
    };
    const std::vector<BadCase> cases{
        {"/api/data?from=0&to=0", ""},
        {"/api/data?from=abc&to=1&interval=1", ""},
        {"/api/data?from=-1&to=1&interval=1", ""},
        {"/api/devices", "{" + devices + "}"},
        {"/api/devices", "{" + devices + R"(, "hydrosensor": "6"})"},
        {"/api/devices", "not json"},
        {"/api/devices", "[1, 2, 3, 4, 5, 6]"},
        {"/api/devices/discovery", R"({"enable": 1})"},
        {"/api/devices/discovery", "{}"},
        {"/api/settings/doser", R"({"mix": true})"},
        {"/api/settings/doser_calibration", R"({"module1": {"pump1": "1"}})"},
        {"/api/test/lights", R"({"pwm": "3"})"},
        {"/api/test/lights", "{}"},
        {"/api/test/fan", R"({"pwm": null})"},
        {"/api/test/pump", R"({"module": 2, "pump": 3})"},
        {"/api/test/pump", R"({"module": "2", "pump": 3, "duration": 1})"},
        {"/api/programming/mode", R"({"enabled": true})"},
        {"/api/programming/mode", R"({"enabled": "1", "zkt_mode": 0})"},
        {"/api/programming/channel", R"({"channel": 1})"},
        {"/api/programming/channel", R"({"channel": [1], "value": 1})"},
        {"/api/messages", R"({"id": "1"})"},
        {"/api/messages", "{}"},
        {"/api/messages", "{"},
        {"/api/diary/message", "{}"},
        {"/api/diary/message", R"({"message": 5})"},
        {"/api/diary/delete", R"({"uuid": 5})"},
        {"/api/diary/delete", "{}"},
    };
    const std::string root = service.sandbox().path("");
    const std::vector<std::string> files{root + "/data/settings.local.json",
                                         root + "/data/diary.json", root + "/data/messages.json"};
    // The message list is first written when the board's first report adds its messages, which
    // a slow (sanitized) start may not have reached yet.
    for (const std::string& file : files)
        ASSERT_TRUE(test::waitUntil([&file] { return access(file.c_str(), F_OK) == 0; },
                                    test::PATIENT_WAIT_MS))
            << file;
    std::vector<std::string> before;
    for (const std::string& file : files)
        before.push_back(test::readFile(file));
    const uint64_t from = service.boardLogEnd();

    for (const BadCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        const bool isGet = std::string(c.path).find('?') != std::string::npos;
        const auto answer = isGet ? service.get(c.path) : service.post(c.path, c.body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
    }

    // The link sends its queue in order: once a command queued now has reached the board, so
    // has anything a request above might have queued.
    const uint64_t marker = service.boardLogEnd();
    ASSERT_EQ(service.post("/api/calibration/ph4", "")->status, 200);
    ASSERT_TRUE(service.waitForBoardPayload(CMD_CALIBRATE_PH4, marker));

    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(test::readFile(files[i]), before[i]) << files[i];
    // Nothing that these routes send went out. (The control link's own cycle may still talk.)
    const std::set<int> routeCommands{
        CMD_PAIRING, CMD_ENABLE_DISCOVERY, CMD_DISABLE_DISCOVERY,  CMD_TEST_LIGHTS, CMD_TEST_FAN,
        CMD_DOSE,    CMD_PROGRAMMING_MODE, CMD_PROGRAMMING_CHANNEL};
    for (const json& entry : service.board().log(from))
        EXPECT_EQ(routeCommands.count(entry["id"].get<int>()), 0u) << entry;
}

}  // namespace
}  // namespace vt
