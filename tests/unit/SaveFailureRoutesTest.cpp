// A change that cannot be written (a full or broken /data, a full /tmp) is answered as a
// failure, never as success: status 500 and the reason under "error", through HTTP against the
// components in a sandbox. The failures are ones that stop root as well: a directory where a
// temporary file must be created, and /dev/full.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ApiHarness.h"
#include "support/ConsoleCapture.h"

namespace vt {
namespace {

using nlohmann::json;

class SaveFailureRoutesTest : public ::testing::Test {
protected:
    httplib::Result post(const std::string& path, const std::string& body) {
        return client.Post(path.c_str(), body, "application/json");
    }
    json view(const std::string& path) {
        auto answer = client.Get(path.c_str());
        EXPECT_TRUE(answer && answer->status == 200) << path;
        return answer ? json::parse(answer->body) : json();
    }
    std::string dataFile(const std::string& name) {
        return api.parts().sandbox().readFile("/data/" + name);
    }
    // A directory where each save creates its temporary file: every save of the settings and
    // of the diary fails while they stand.
    void blockTemporaryFiles(bool blocked) {
        for (const char* name : {"/data/settings.local.json.tmp", "/data/diary.json.tmp"}) {
            const std::string path = api.parts().sandbox().path(name);
            if (blocked)
                std::filesystem::create_directory(path);
            else
                std::filesystem::remove(path);
        }
    }

    test::ConsoleCapture console;  // first, so that it outlives the server's worker threads
    test::ApiHarness api;
    httplib::Client client = api.client();
};

TEST_F(SaveFailureRoutesTest, EveryRouteThatSavesAnswersAFailedSaveWith500AndTheReason) {
    struct Case {
        const char* path;
        std::function<std::string()> body;
        const char* error;  // the beginning of the "error" text
    };
    const std::vector<Case> cases{
        {"/api/settings/system", [] { return R"({"name":"Tent"})"; },
         "Could not save the settings: cannot create /data/settings.local.json.tmp (File exists)"},
        {"/api/settings/controller",
         [&] {
             json body = view("/api/settings/controller");
             body["timestamp"] = "1700000000999";
             return body.dump();
         },
         "Could not save the settings: "},
        {"/api/settings/timers", [] { return "[]"; }, "Could not save the settings: "},
        {"/api/settings/security",
         [] { return R"({"enabled": true, "user": "grower", "password": "long enough 1"})"; },
         "Could not save the settings: "},
        {"/api/settings/email", [] { return R"({"enabled": false})"; },
         "Could not save the settings: "},
        {"/api/settings/doser", [&] { return view("/api/settings/doser").dump(); },
         "Could not save the settings: "},
        {"/api/settings/doser_calibration",
         [&] { return view("/api/settings/doser_calibration").dump(); },
         "Could not save the settings: "},
        {"/api/devices",
         [] { return R"({"fan":1,"light":2,"hydrosensor":3,"pump1":4,"pump2":5,"pump3":6})"; },
         "Could not save the settings: "},
        {"/api/network/tor/settings", [] { return R"({"enabled":false})"; },
         "Could not save the settings: "},
        {"/api/diary/message", [] { return R"({"message":"repotted"})"; },
         "Could not save the diary: cannot create /data/diary.json.tmp (File exists)"},
    };
    ASSERT_EQ(post("/api/diary/message", R"({"message":"seeded"})")->status, 200);
    const std::string local = dataFile("settings.local.json");
    const std::string backup = dataFile("settings.local.json.bak");
    const std::string diary = dataFile("diary.json");
    blockTemporaryFiles(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = post(c.path, c.body());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
        const json error = json::parse(answer->body, nullptr, false);
        ASSERT_TRUE(error.is_object()) << answer->body;
        EXPECT_EQ(error.value("error", "").rfind(c.error, 0), 0u) << answer->body;
        // Nothing half-written: the old files are whole.
        EXPECT_EQ(dataFile("settings.local.json"), local);
        EXPECT_EQ(dataFile("settings.local.json.bak"), backup);
        EXPECT_EQ(dataFile("diary.json"), diary);
    }
    blockTemporaryFiles(false);
    // A login that was not kept is not in force either: the routes still answer without one.
    EXPECT_FALSE(api.api().tokens().enabled());
    // The diary shows what its file holds: the note that was not kept is not listed.
    EXPECT_EQ(view("/api/diary"), json::parse(diary));
    // With room on the disk again, the same saves succeed.
    EXPECT_EQ(post("/api/settings/system", R"({"name":"Tent"})")->status, 200);
    EXPECT_EQ(post("/api/diary/message", R"({"message":"repotted"})")->status, 200);
}

TEST_F(SaveFailureRoutesTest, AnUpdateImageThatCannotBeStoredIsAnErrorAndStartsNothing) {
    const std::string image = api.parts().sandbox().path("/tmp/upload/update.swu");
    std::filesystem::remove(image);
    std::filesystem::create_symlink("/dev/full", image);  // a /tmp with no room left
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.swu\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        std::string(100000, 'x') + "\r\n--b--\r\n";
    auto answer = client.Post("/api/version/update", body, "multipart/form-data; boundary=b");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(json::parse(answer->body),
              json({{"error",
                     "Could not store the update image: cannot write "
                     "/tmp/upload/update.swu (No space left on device)"}}));
    EXPECT_FALSE(api.parts().runner().ran("swupdate.sh"));
    EXPECT_FALSE(std::filesystem::exists(image));
}

}  // namespace
}  // namespace vt
