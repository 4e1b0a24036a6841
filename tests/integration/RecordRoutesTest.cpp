// The message list, the event log and the diary through the HTTP API of the running service:
// each change reaches the record files under /data.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "records/Diary.h"
#include "support/LinkedService.h"
#include "support/Sandbox.h"
#include "support/ServiceProcess.h"

namespace vt {
namespace {

using nlohmann::json;

// The board simulator is asked to report messages 0x10; the service only lists them after it has
// read that report, so the test polls instead of reading once.
TEST(RecordRoutes, AMessageOfTheBoardIsListedAndDeletedById) {
    test::LinkedService service;
    service.board().command("messages 0x10");
    json listed;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            // Each poll parses a fresh answer and keeps it, so when the wait succeeds, listed
            // holds the answer with exactly one message.
            listed = json::parse(service.get("/api/messages")->body);
            return listed.size() == 1;
        },
        test::PATIENT_WAIT_MS));
    // A second request checks the headers, because the answers read while polling are not kept.
    const auto answer = service.get("/api/messages");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
    // No newline anywhere in the body: the message list is sent compact, unlike the indented log
    // of the next test.
    EXPECT_EQ(answer->body.find('\n'), std::string::npos);
    EXPECT_EQ(listed[0]["lang_ref"], "warn_co2_low");
    const uint32_t id = listed[0]["id"];

    // An id that names no message deletes nothing; the same id as a number with a fraction
    // part deletes it.
    EXPECT_EQ(service.post("/api/messages", json{{"id", id + 1}}.dump())->body, "{}");
    EXPECT_EQ(json::parse(service.get("/api/messages")->body).size(), 1u);
    // Built by hand because dumping an integer never writes a fraction: for id 7 the body is
    // {"id": 7.0}.
    const auto deleted = service.post("/api/messages", "{\"id\": " + std::to_string(id) + ".0}");
    EXPECT_EQ(deleted->status, 200);
    EXPECT_EQ(deleted->body, "{}");
    EXPECT_EQ(service.get("/api/messages")->body, "[]");
    // The deletion reaches the record file on disk as well as the API.
    EXPECT_EQ(test::readFile(service.sandbox().path("/data/messages.json")), "[]");
}

TEST(RecordRoutes, TheLogIsIndentedNewestFirst) {
    test::LinkedService service;
    // The board is asked to report messages 0x02, and the test waits until the resulting entry
    // shows in the log.
    service.board().command("messages 0x02");
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return service.get("/api/log")->body.find("Sensor error: temperature") !=
                   std::string::npos;
        },
        test::PATIENT_WAIT_MS));
    const auto answer = service.get("/api/log");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
    // rfind with position 0 tests for a prefix: the log is pretty-printed with two-space indents,
    // and its first entry opens with the "detail" key.
    EXPECT_EQ(answer->body.rfind("[\n  {\n    \"detail\": ", 0), 0u) << answer->body;
    const json log = json::parse(answer->body);
    ASSERT_GE(log.size(), 2u);
    // Newest first: the entry raised just now leads, and the start entry, written when the service
    // began, comes last.
    EXPECT_EQ(log[0]["message"], "Sensor error: temperature");
    EXPECT_EQ(log.back()["message"], "VTC middleware was started");
}

TEST(RecordRoutes, DiaryNotesAreAddedDeletedAndClearedInTheDiaryFile) {
    test::LinkedService service;
    const std::string diaryFile = service.sandbox().path("/data/diary.json");
    EXPECT_EQ(service.get("/api/diary")->body, "[]");

    // Texts and ids from the web are plain values: never a path, never a shell word.
    const std::string note = "pH $(touch pwned) '; touch pwned";
    EXPECT_EQ(service.post("/api/diary/message", json{{"message", note}}.dump())->body, "{}");
    EXPECT_EQ(service.post("/api/diary/message", json{{"message", "second"}}.dump())->body, "{}");
    json diary = json::parse(service.get("/api/diary")->body);
    ASSERT_EQ(diary.size(), 2u);
    EXPECT_EQ(diary[0]["type"], "message");
    EXPECT_EQ(diary[0]["data"], note);
    // The file on disk holds exactly what the API lists.
    EXPECT_EQ(json::parse(test::readFile(diaryFile)), diary);

    // A path out of the data directory, a wildcard and an empty id each answer "{}" but delete
    // nothing, and the settings file survives.
    for (const char* id : {"../../data/settings.local.json", "*", ""}) {
        EXPECT_EQ(service.post("/api/diary/delete", json{{"uuid", id}}.dump())->body, "{}");
    }
    EXPECT_EQ(json::parse(service.get("/api/diary")->body).size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(service.sandbox().path("/data/settings.local.json")));
    EXPECT_FALSE(std::filesystem::exists(service.sandbox().workdir() + "/pwned"));

    // A real id taken from the listing deletes only its own note.
    EXPECT_EQ(service.post("/api/diary/delete", json{{"uuid", diary[0]["id"]}}.dump())->body, "{}");
    diary = json::parse(service.get("/api/diary")->body);
    ASSERT_EQ(diary.size(), 1u);
    EXPECT_EQ(diary[0]["data"], "second");

    // Unlike the other routes, clear answers 200 with an empty body and no Content-Type.
    const auto cleared = service.post("/api/diary/clear", "");
    EXPECT_EQ(cleared->status, 200);
    EXPECT_EQ(cleared->body, "");
    EXPECT_FALSE(cleared->has_header("Content-Type"));
    EXPECT_EQ(service.get("/api/diary")->body, "[]");
    EXPECT_EQ(json::parse(test::readFile(diaryFile)), json::array());
}

// A note above the bound is answered 413 with the reason for the page, and nothing is added;
// the bound is on one note, not on the number of them.
TEST(RecordRoutes, ANoteAboveTheBoundIsRefusedWithAReason) {
    test::LinkedService service;
    // A note of exactly MAX_NOTE_BYTES bytes is still accepted, three times over, because the
    // bound is per note.
    const std::string longest(Diary::MAX_NOTE_BYTES, 'n');
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(service.post("/api/diary/message", json{{"message", longest}}.dump())->body,
                  "{}");
    }
    const auto refused =
        service.post("/api/diary/message", json{{"message", longest + "n"}}.dump());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->get_header_value("Content-Type"), "text/json");
    const std::string reason = json::parse(refused->body).at("error").get<std::string>();
    // The reason text names the bound, so the page can show it.
    EXPECT_NE(reason.find(std::to_string(Diary::MAX_NOTE_BYTES)), std::string::npos) << reason;
    const json diary = json::parse(service.get("/api/diary")->body);
    EXPECT_EQ(diary.size(), 3u);
    EXPECT_EQ(json::parse(test::readFile(service.sandbox().path("/data/diary.json"))), diary);
}

}  // namespace
}  // namespace vt
