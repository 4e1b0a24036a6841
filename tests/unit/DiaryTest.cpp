/*
 * Tests for Diary, each run against a Sandbox in which "/data/diary.json" is the diary file. The
 * file is read when a Diary is constructed, rewritten as changes are made, and written once more
 * when the Diary is destroyed unless saves are held back. The tests cover several areas. One is
 * the static diff that turns two sections into {"new","old"} pairs. Others are the entries and the
 * size bound on notes, the shared text that readers reuse, and the exact file format. The rest
 * cover recovery from missing or unreadable files and behaviour under concurrent writers.
 */
#include "records/Diary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "records/Message.h"
#include "support/ConsoleCapture.h"
#include "support/Sandbox.h"
#include "support/WallClockWindow.h"

namespace vt {
namespace {

using nlohmann::json;

// Each fixture test owns its Sandbox, and the helpers resolve the diary path through it, so tests
// read and remove the real file the Diary writes.
class DiaryTest : public testing::Test {
protected:
    test::Sandbox sandbox;

    std::string diaryFile() const { return sandbox.readFile("/data/diary.json"); }
    bool diaryFileExists() const { return sandbox.exists("/data/diary.json"); }
    void removeDiaryFile() const { std::filesystem::remove(sandbox.path("/data/diary.json")); }
};

// Taken together the cases fix the diff's rules. Keys named exactly "timestamp" are skipped at any
// depth, but "Timestamp" is not. Removed keys are never reported, and added keys get "old":null.
// 25 and 25.0 count as equal. Arrays are compared whole. Objects are compared key by key. A null
// or non-object "before" reports every leaf of "after", and a non-object "after" yields {}.
TEST(DiaryDiff, DescribesWhatChangedApartFromTimestamps) {
    struct Case {
        const char* before;
        const char* after;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"timestamp":5})", R"({"a":2,"timestamp":6})", R"({"a":{"new":2,"old":1}})"},
        {R"({"day":{"on":20,"off":18}})", R"({"day":{"on":21,"off":18}})",
         R"({"day":{"on":{"new":21,"old":20}}})"},
        {R"({"x":1,"y":2})", R"({"x":1})", "{}"},
        {R"({"x":1})", R"({"x":1,"z":3})", R"({"z":{"new":3,"old":null}})"},
        {R"({"v":25})", R"({"v":25.0})", "{}"},
        {R"({"list":[1,2]})", R"({"list":[1,3]})", R"({"list":{"new":[1,3],"old":[1,2]}})"},
        {R"({"s":{"timestamp":1}})", R"({"s":{"timestamp":2}})", "{}"},
        {R"({"a":{"b":{"timestamp":1,"c":true}}})", R"({"a":{"b":{"timestamp":2,"c":false}}})",
         R"({"a":{"b":{"c":{"new":false,"old":true}}}})"},
        {R"({"timestamp":"1"})", R"({"timestamp":"2"})", "{}"},
        {R"({"Timestamp":1})", R"({"Timestamp":2})", R"({"Timestamp":{"new":2,"old":1}})"},
        {"null", R"({"a":{"b":1},"timestamp":3})", R"({"a":{"new":{"b":1},"old":null}})"},
        {R"({"a":5})", R"({"a":{"b":1}})", R"({"a":{"b":{"new":1,"old":null}}})"},
        {R"({"a":{"b":1}})", R"({"a":7})", R"({"a":{"new":7,"old":{"b":1}}})"},
        {R"({"a":{"b":1}})", R"({"a":{}})", "{}"},
        {R"({"a":"x"})", R"({"a":null})", R"({"a":{"new":null,"old":"x"}})"},
        {R"({"a":1})", "[1]", "{}"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the pair of inputs, since all cases share one assertion.
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        // Comparing dumped text also fixes key order, so "new" comes before "old".
        EXPECT_EQ(Diary::diff(json::parse(c.before), json::parse(c.after)).dump(), c.expected);
    }
}

// Every entry must have exactly the four fields type, data, id and date, and no others.
TEST_F(DiaryTest, EntriesCarryARandomVersion4IdTheTimeAndTheirData) {
    Diary diary;
    // The window brackets both additions, so each entry's date must fall between its earliest and
    // latest readings once it is closed.
    test::WallClockWindow window;
    diary.addMessage("first flowers");
    diary.addMessage("first flowers");
    window.close();
    json entries = diary.get();
    ASSERT_EQ(entries.size(), 2u);
    // Lowercase hex with the version digit 4 and a variant digit of 8, 9, a or b.
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.size(), 4u);
        EXPECT_EQ(entry["type"], "message");
        EXPECT_EQ(entry["data"], "first flowers");
        EXPECT_TRUE(std::regex_match(entry["id"].get<std::string>(), v4)) << entry["id"];
        ASSERT_TRUE(entry["date"].is_number_unsigned());
        EXPECT_GE(entry["date"].get<uint64_t>(), window.earliest()) << window.describe();
        EXPECT_LE(entry["date"].get<uint64_t>(), window.latest()) << window.describe();
    }
    // Two notes with identical text still get distinct ids.
    EXPECT_NE(entries[0]["id"], entries[1]["id"]);
    // The file must hold exactly the list get() returns.
    EXPECT_EQ(json::parse(diaryFile()), entries);
}

// A note is bounded in bytes, not in characters; a longer one adds nothing, and its refusal says
// in characters how much to take out: exactly for one-byte characters, about as many as fit of
// the note's own kind for wider ones.
TEST_F(DiaryTest, NotesAboveTheBoundAreRefusedInCharactersAndAddNothing) {
    Diary diary;
    // The expected messages show this bound is 16384 bytes.
    const std::string longest(Diary::MAX_NOTE_BYTES, 'a');
    const auto repeated = [](const std::string& character, size_t times) {
        std::string text;
        for (size_t i = 0; i < times; ++i)
            text += character;
        return text;
    };
    // A two-byte UTF-8 character. With 9000 of them the note is 18000 bytes, about 16384 / 2 =
    // 8192 characters fit, and 9000 − 8192 gives the 808 to remove.
    const std::string umlaut = "\xc3\xa4";
    const struct {
        const char* what;
        std::string note;
        // An empty reason marks a note that must be accepted.
        const char* reason;  // empty: added
    } cases[] = {
        {"at the bound", longest, ""},
        {"a byte over", longest + "a",
         "A diary note may hold 16384 characters; this one has 16385. Shorten it by 1 "
         "character."},
        {"far over", longest + repeated("a", 1000),
         "A diary note may hold 16384 characters; this one has 17384. Shorten it by 1000 "
         "characters."},
        {"two-byte characters at the bound", repeated(umlaut, Diary::MAX_NOTE_BYTES / 2), ""},
        {"over in bytes though not in characters", repeated(umlaut, 9000),
         "A diary note like this one may hold about 8192 characters (accented letters and "
         "symbols take more room than plain ones); this one has 9000. Shorten it by about 808 "
         "characters."},
        {"one wide character over", longest.substr(1) + umlaut,
         "A diary note like this one may hold about 16383 characters (accented letters and "
         "symbols take more room than plain ones); this one has 16384. Shorten it by about 1 "
         "character."},
    };
    size_t added = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // Tests the first character only, which is enough to tell an empty reason from any other.
        if (*each.reason == '\0') {
            diary.addMessage(each.note);
            ++added;
        } else {
            try {
                diary.addMessage(each.note);
                // Reached only if a note over the bound was accepted.
                ADD_FAILURE() << "added";
            } catch (const Diary::NoteTooLong& refused) {
                EXPECT_EQ(std::string(refused.what()), each.reason);
            }
        }
        // After each case both memory and the file must hold exactly the accepted notes, so a
        // refusal leaves nothing behind in either.
        EXPECT_EQ(diary.get().size(), added);
        EXPECT_EQ(json::parse(diaryFile()).size(), added);
    }
}

// Readers at once share one text; a change, or no reader left, makes the next text anew.
TEST_F(DiaryTest, ReadersShareOneTextUntilTheDiaryChanges) {
    Diary diary;
    diary.addMessage("first");
    // Two reads with no change in between must return the very same pointer.
    auto first = diary.sharedText();
    auto second = diary.sharedText();
    EXPECT_EQ(first, second);
    EXPECT_EQ(*first, diary.text());

    diary.addMessage("second");
    auto changed = diary.sharedText();
    EXPECT_NE(changed, first);
    EXPECT_EQ(*changed, diary.text());
    // The first text still shows only the first entry after the diary has grown.
    EXPECT_EQ(*first, json::array({diary.get()[0]}).dump());  // a held text stays as it was

    // A weak pointer can observe expiry without keeping the text alive itself.
    const std::weak_ptr<const std::string> released = changed;
    changed.reset();
    // Expiry once the only caller's copy is dropped shows the diary holds no owning reference.
    EXPECT_TRUE(released.expired());  // the diary itself keeps no copy
    EXPECT_EQ(*diary.sharedText(), diary.text());
    // The unary plus turns both lambdas into plain function pointers, so they share one type in
    // the list. Each kind of clear must invalidate the shared text.
    for (auto change : {+[](Diary& d) { d.clear(); }, +[](Diary& d) { d.clearAndHoldBack(); }}) {
        diary.addMessage("third");
        // Held across the change so a stale cached text would still be alive if the change failed
        // to replace it.
        const auto before = diary.sharedText();
        change(diary);
        EXPECT_EQ(*diary.sharedText(), "[]");
    }
}

TEST_F(DiaryTest, TheFileIsCompactAndEndsWithExactlyOneNewline) {
    Diary diary;
    diary.addMessage("Blätter gelb");
    diary.addClimateChange(json{{"temp", {{"day", 24}}}}, json{{"temp", {{"day", 25}}}});
    std::string file = diaryFile();
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file.substr(file.size() - 2), "]\n");
    // The only newline in the file is its last character.
    EXPECT_EQ(file.find('\n'), file.size() - 1);
    EXPECT_EQ(file, diary.get().dump() + "\n");               // compact: no indentation, no blanks
    // Non-ASCII text is written raw rather than as escape sequences.
    EXPECT_NE(file.find("Blätter gelb"), std::string::npos);  // UTF-8, not escaped
    // Keys in byte order: "data", "date", "id", "type".
    EXPECT_NE(file.find("{\"data\":{\"temp\":{\"day\":{\"new\":25,\"old\":24}}},\"date\":"),
              std::string::npos);
    // Together with the check above, this fixes the order data, date, id, type.
    EXPECT_LT(file.find("\"date\""), file.find("\"id\""));
    EXPECT_LT(file.find("\"id\""), file.find("\"type\""));

    diary.clear();
    // Clearing rewrites the file at once to an empty list.
    EXPECT_EQ(diaryFile(), "[]\n");
}

TEST_F(DiaryTest, AControlChangeWithNothingChangedIsPrintedButNotRecorded) {
    Diary diary;
    // The two sections differ only in their timestamp, which the diff ignores.
    const json section = {{"co2_min", 400}, {"timestamp", "1700000000"}};
    json changedStamp = section;
    changedStamp["timestamp"] = "1700000099";
    test::ConsoleCapture capture;
    diary.addControlChange(section, changedStamp);
    // The empty diff is still printed to the console.
    EXPECT_EQ(capture.text(), "CONTROL CHANGE{}\n");
    EXPECT_TRUE(diary.get().empty());
    // Nothing was recorded, so the file was not even created.
    EXPECT_FALSE(diaryFileExists());

    json raised = changedStamp;
    raised["co2_min"] = 450;
    test::ConsoleCapture second;
    diary.addControlChange(section, raised);
    // A real change is printed as the compact diff and recorded as a "control" entry.
    EXPECT_EQ(second.text(), "CONTROL CHANGE{\"co2_min\":{\"new\":450,\"old\":400}}\n");
    json entries = diary.get();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["type"], "control");
    EXPECT_EQ(entries[0]["data"], (json{{"co2_min", {{"new", 450}, {"old", 400}}}}));
    EXPECT_EQ(json::parse(diaryFile()), entries);
}

TEST_F(DiaryTest, AClimateChangeIsRecordedEvenWhenNothingChanged) {
    Diary diary;
    const json section = {{"day", {{"temp", 24}}}};
    test::ConsoleCapture capture;
    // Unlike a control change, an empty climate diff is stored as an entry with {} as its data,
    // and nothing is printed.
    diary.addClimateChange(section, section);
    EXPECT_EQ(capture.text(), "");
    json entries = diary.get();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["type"], "climate");
    EXPECT_EQ(entries[0]["data"], json::object());
    EXPECT_EQ(json::parse(diaryFile()), entries);
}

TEST_F(DiaryTest, DeleteRemovesTheMatchingEntryAndAlwaysRewritesTheFile) {
    Diary diary;
    diary.addMessage("a");
    diary.addMessage("b");
    diary.addMessage("c");
    const json before = diary.get();

    // Removing the file first proves the rewrite happens even when nothing matches.
    removeDiaryFile();
    // An id that none of the three entries carries leaves the list as it was.
    diary.deleteEntry("00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(diary.get(), before);
    ASSERT_TRUE(diaryFileExists());
    EXPECT_EQ(json::parse(diaryFile()), before);

    // Deleting the middle entry keeps the other two in their order.
    diary.deleteEntry(before[1]["id"].get<std::string>());
    json after = diary.get();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["data"], "a");
    EXPECT_EQ(after[1]["data"], "c");
    EXPECT_EQ(json::parse(diaryFile()), after);
}

TEST_F(DiaryTest, DeletingFromADiaryWithAnEntryWithoutATextIdFailsAndChangesNothing) {
    const std::string stored =
        R"([{"data":"a","date":1,"id":"x","type":"message"},{"data":"b","date":2,"id":5,"type":"message"}])"
        "\n";
    sandbox.writeFile("/data/diary.json", stored);
    Diary diary;
    // The type error propagates out of deleteEntry, and neither memory nor the stored bytes
    // change.
    EXPECT_THROW(diary.deleteEntry("x"), json::type_error);
    EXPECT_EQ(diary.get().size(), 2u);
    EXPECT_EQ(diaryFile(), stored);
}

TEST_F(DiaryTest, AMissingOrEmptyFileGivesASilentEmptyDiary) {
    // The optional tells the two setups apart: nullopt leaves the file absent, and the empty
    // string writes a zero-byte file.
    for (const auto& content : std::vector<std::optional<std::string>>{std::nullopt, ""}) {
        SCOPED_TRACE(content ? "empty" : "missing");
        removeDiaryFile();
        if (content)
            sandbox.writeFile("/data/diary.json", *content);
        test::ConsoleCapture capture;
        {
            // The scope ends the Diary before the file is checked, so the write on destruction is
            // included.
            Diary diary;
            EXPECT_TRUE(diary.get().is_array());
            EXPECT_TRUE(diary.get().empty());
            diary.addMessage("after");
        }
        // Neither case prints anything.
        EXPECT_EQ(capture.text(), "");
        // Adding an entry creates a file that holds just that entry.
        EXPECT_EQ(json::parse(diaryFile()).size(), 1u);
    }
}

TEST_F(DiaryTest, AnUnreadableFileIsMovedAsideWithAWarningAndTheDiaryStartsEmpty) {
    namespace fs = std::filesystem;
    // What the grower wrote must survive: the next write would otherwise replace it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"cut short", R"([{"data":"my notes","date":1,"id":"a","type":"message"},{"da)"},
        {"an object", R"({"data":"a"})"},
        {"a number", "42"},
        {"null", "null"},
        {"a directory", ""},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // Recreating /data for each case keeps files moved aside by earlier cases out of the way.
        fs::remove_all(sandbox.path("/data"));
        fs::create_directory(sandbox.path("/data"));
        if (std::string(name) == "a directory") {
            // The directory gets a file inside so the test can check it is moved intact.
            fs::create_directory(sandbox.path("/data/diary.json"));
            sandbox.writeFile("/data/diary.json/inside", "kept");
        } else {
            sandbox.writeFile("/data/diary.json", content);
        }
        test::ConsoleCapture capture;
        {
            Diary diary;
            EXPECT_TRUE(diary.get().empty());
            diary.addMessage("after");
        }
        std::smatch found;
        const std::string console = capture.text();
        // Captures the path the content was moved to. Its suffix is a UTC stamp written as eight
        // digits, "T", six digits, "Z".
        ASSERT_TRUE(std::regex_search(
            console, found,
            std::regex("WARNING: /data/diary\\.json cannot be read; moved it to "
                       "(/data/diary\\.json\\.unreadable-[0-9]{8}T[0-9]{6}Z), the diary "
                       "starts empty\\.\n")))
            << console;
        const std::string aside = found[1];
        // A moved directory must still hold its inner file, and a moved file its original bytes.
        if (fs::is_directory(sandbox.path(aside)))
            EXPECT_EQ(sandbox.readFile(aside + "/inside"), "kept");
        else
            EXPECT_EQ(sandbox.readFile(aside), content);
        // The new file starts over, holding only the note added after the failed load.
        json file = json::parse(diaryFile());
        ASSERT_EQ(file.size(), 1u);
        EXPECT_EQ(file[0]["data"], "after");
    }
}

TEST_F(DiaryTest, AStoredDiaryIsLoadedAndWrittenBackOnDestruction) {
    // Spaces and an unsorted key order in the stored text must still load.
    sandbox.writeFile(
        "/data/diary.json",
        "[ {\"type\": \"message\", \"id\": \"i\", \"date\": 3, \"data\": \"kept\"} ]");
    {
        Diary diary;
        ASSERT_EQ(diary.get().size(), 1u);
        EXPECT_EQ(diary.get()[0]["data"], "kept");
    }
    // On destruction the file is rewritten compactly with its keys sorted.
    EXPECT_EQ(diaryFile(), "[{\"data\":\"kept\",\"date\":3,\"id\":\"i\",\"type\":\"message\"}]\n");
}

TEST_F(DiaryTest, HeldBackSavesLeaveTheFileAsTheResetLeftIt) {
    {
        Diary diary;
        diary.addMessage("before the reset");
        diary.clear();
        EXPECT_EQ(diaryFile(), "[]\n");
        // From here on no write may touch the file, since it must stay as the clear left it.
        diary.holdBackSaves();
        EXPECT_TRUE(diary.savesHeldBack());
        removeDiaryFile();
        diary.addMessage("between reset and reboot");
        // An explicit save is held back too, even though the entry stays in memory.
        diary.save();
        EXPECT_EQ(diary.get().size(), 1u);
        EXPECT_FALSE(diaryFileExists());
    }
    // The destructor is also held back.
    EXPECT_FALSE(diaryFileExists()) << "the destructor wrote the diary after the reset";
}

TEST_F(DiaryTest, ClearAndHoldBackLeavesTheEmptyListWhateverIsAddedMeanwhile) {
    // Runs once with saves already held back and once without, since clearAndHoldBack must work
    // from either state.
    for (bool heldBefore : {false, true}) {
        SCOPED_TRACE(heldBefore ? "saves held back before" : "saves not held back before");
        {
            Diary diary;
            diary.addMessage("before the reset");
            if (heldBefore)
                diary.holdBackSaves();
            std::atomic<bool> resetDone{false};
            std::atomic<int> added{0};
            // Entries keep arriving while the reset runs, and after it.
            std::thread writer([&] {
                while (!resetDone) {
                    diary.addMessage("meanwhile");
                    ++added;
                }
            });
            // Waiting for three additions makes sure the writer is running before the reset
            // starts.
            while (added < 3)
                std::this_thread::yield();
            diary.clearAndHoldBack();
            resetDone = true;
            writer.join();
            diary.addMessage("after the reset");
            EXPECT_TRUE(diary.savesHeldBack());
            // Additions after the reset reach memory but never the file.
            EXPECT_EQ(diaryFile(), "[]\n");
            EXPECT_FALSE(diary.get().empty());
        }
        EXPECT_EQ(diaryFile(), "[]\n") << "the destructor wrote the diary after the reset";
        // Clears the way for the next pass, which starts from a missing file.
        removeDiaryFile();
    }
}

TEST_F(DiaryTest, ConcurrentChangesAreAllKept) {
    Diary diary;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // Each of four threads adds 25 notes and reads the list in between, so writes and reads
        // interleave.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                diary.addMessage(std::to_string(t));
                (void)diary.get();
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    // All 4 × 25 = 100 notes must be kept in memory and in the file, so none was lost.
    EXPECT_EQ(diary.get().size(), 100u);
    EXPECT_EQ(json::parse(diaryFile()).size(), 100u);
}

}  // namespace
}  // namespace vt
