// The kill loop's judge of a data folder: it must pass a sound folder and name each kind of
// damage a kill could leave, or the loop's zero failures would mean nothing.

#include "support/DataFolderCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vt::test {
namespace {

// Builds a settings file whose system name is the marker the check looks for and whose climate co2
// value shows which round's value the file holds.
std::string settingsText(const char* name, int co2) {
    return std::string(R"({"climate":{"co2":)") + std::to_string(co2) +
           R"(},"system":{"hwid":"HWID_1","name":")" + name + R"("}})";
}

// One complete history line of 21 fields ending in a newline; the history cases cut it, drop its
// first byte or double it.
const char* const HISTORY_LINE =
    "23.5;60;1234.5;400;6;1.2;20;1;100;0;0;0;0;30;900;1;0;0;0;0;3600000\n";
const char* const LOG_ENTRY = R"({"detail":"","message":"m","timestamp":1,"verbosity":1})";
// log.json takes its newest entry first, so the sound folder puts this one ahead of LOG_ENTRY.
const char* const NEW_LOG_ENTRY = R"({"detail":"","message":"n","timestamp":2,"verbosity":1})";
const char* const NOTE_A = R"({"data":"a","date":1,"id":"x","type":"message"})";
const char* const NOTE_B = R"({"data":"b","date":2,"id":"y","type":"message"})";
const char* const MESSAGE =
    R"({"body_de":"","body_en":"","id":0,"lang_ref":"warn_co2_low","timestamp":1,"title_de":"","title_en":"","verbosity":3})";

// The folder before the round. Each after-folder is compared against this one, so old content must
// still stand at the start of the history and in the diary and log.
FolderContent before() {
    return {{"settings.local.json", settingsText("M", 1000)},
            {"settings.local.json.bak", settingsText("M", 1000)},
            {"diary.json", std::string("[") + NOTE_A + "]\n"},
            {"log.json", std::string("[") + LOG_ENTRY + "]"},
            {"messages.json", "[]"},
            {"csvs/3600000.csv", HISTORY_LINE}};
}

// The folder after a round that changed co2 to 1001, added note "b", logged one line, raised
// one message and appended one history line.
FolderContent soundAfter() {
    FolderContent after = before();
    after["settings.local.json"] = settingsText("M", 1001);
    after["diary.json"] = std::string("[") + NOTE_A + "," + NOTE_B + "]\n";
    after["log.json"] = std::string("[") + NEW_LOG_ENTRY + "," + LOG_ENTRY + "]";
    after["messages.json"] = std::string("[") + MESSAGE + "]";
    after["csvs/3600000.csv"] = std::string(HISTORY_LINE) + HISTORY_LINE;
    return after;
}

// co2 must read 1001 in the settings file, while the backup may hold the old or the new value.
// Note "b" was accepted and must stay; "c" was posted but may be missing, so losing it is no
// fault.
RoundExpectation expectation() {
    RoundExpectation expected;
    expected.marker = "M";
    expected.localCo2 = {1001};
    expected.backupCo2 = {1000, 1001};
    expected.acceptedNotes = {"b"};
    expected.postedNotes = {"b", "c"};
    return expected;
}

TEST(DataFolderCheck, PassesASoundFolderAndIgnoresTemporaryFiles) {
    FolderContent after = soundAfter();
    // A torn .tmp file beside the diary is not judged, and filesChecked counts only the six files
    // of before().
    after["diary.json.tmp"] = "[{\"da";
    DataFolderCheck checker;
    EXPECT_EQ(checker.check(before(), after, expectation()), std::vector<std::string>());
    EXPECT_EQ(checker.filesChecked(), 6u);
}

TEST(DataFolderCheck, NamesEachKindOfDamage) {
    struct Case {
        const char* damage;
        std::function<void(FolderContent&)> apply;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"torn settings", [](FolderContent& f) { f["settings.local.json"].resize(20); },
         "settings.local.json does not parse"},
        {"torn backup", [](FolderContent& f) { f["settings.local.json.bak"].clear(); },
         "settings.local.json.bak does not parse"},
        {"settings back at the defaults",
         [](FolderContent& f) { f["settings.local.json"] = settingsText("Veltrano", 1001); },
         "lost the marker"},
        {"a value never posted",
         [](FolderContent& f) { f["settings.local.json"] = settingsText("M", 999); },
         "neither an old nor a new value"},
        {"history torn at its end", [](FolderContent& f) { f["csvs/3600000.csv"].pop_back(); },
         "ends in a broken line"},
        {"history line cut short",
         [](FolderContent& f) { f["csvs/3600000.csv"] = std::string(HISTORY_LINE) + "23.5;60\n"; },
         "holds a broken line"},
        {"history rewritten", [](FolderContent& f) { f["csvs/3600000.csv"] = HISTORY_LINE + 1; },
         "no longer begins"},
        {"diary without its line end", [](FolderContent& f) { f["diary.json"].pop_back(); },
         "no array ending"},
        {"diary lost an old entry",
         [](FolderContent& f) { f["diary.json"] = std::string("[") + NOTE_B + "]\n"; },
         "lost entries"},
        {"diary lost an accepted note",
         [](FolderContent& f) { f["diary.json"] = std::string("[") + NOTE_A + "]\n"; },
         "lost an accepted note"},
        {"log lost its old entry",
         [](FolderContent& f) { f["log.json"] = std::string("[") + NEW_LOG_ENTRY + "]"; },
         "does not continue"},
        {"message listed twice",
         [](FolderContent& f) {
             // The same message twice is a fault even though the file still parses.
             f["messages.json"] = std::string("[") + MESSAGE + "," + MESSAGE + "]";
         },
         "twice"},
        {"file gone", [](FolderContent& f) { f.erase("messages.json"); }, "is gone"},
    };
    // Each damage is applied to a fresh sound folder and must yield exactly one fault containing
    // its text, so no damage goes unnoticed or is reported under another kind too.
    for (const Case& c : cases) {
        FolderContent after = soundAfter();
        c.apply(after);
        DataFolderCheck checker;
        const std::vector<std::string> faults = checker.check(before(), after, expectation());
        ASSERT_EQ(faults.size(), 1u) << c.damage;
        EXPECT_NE(faults[0].find(c.fault), std::string::npos) << c.damage << ": " << faults[0];
    }
}

}  // namespace
}  // namespace vt::test
