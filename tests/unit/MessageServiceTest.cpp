/*
 * Unit tests for MessageService cover its two records. One is a message list built from catalogue
 * entries: one message per key, rising ids, listener notifications, written to
 * /data/messages.json. The other is a newest-first log capped at 101 entries and written to
 * /data/log.json by a background saver thread. Each test runs in a Sandbox whose data directory
 * holds these files, and ConsoleCapture records what loading and adding print. The helpers build
 * stored elements and find where an unreadable file was moved. Table tests call removeRecords()
 * between cases so each service is constructed from a fresh data directory.
 */
#include "records/MessageService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ConsoleCapture.h"
#include "support/Sandbox.h"
#include "support/WallClockWindow.h"

namespace vt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each failed addMessage prints this prefix followed by the key and a newline.
constexpr char FAILED_ADD[] = "ERROR: Failed to add message: ";
constexpr char MESSAGES_WARNING[] = "WARNING: Failed to load messages from harddrive.\n";
constexpr char LOG_WARNING[] = "WARNING: Failed to load log from harddrive.\n";

// A record file that is missing or empty is only warned of: the warning, then the file and why
// it could not be loaded, and nothing else.
void expectLoadWarning(const std::string& printed, const std::string& warning,
                       const std::string& file, const std::optional<std::string>& content) {
    // A missing file fails to open with the system's "No such file or directory" text, while an
    // existing empty file fails JSON parsing at its first byte; only the start of the parse
    // message is checked.
    const std::string reason = content ? "[json.exception.parse_error.101]"
                                       : "cannot read it: No such file or directory\n";
    const std::string expected = warning + "  " + file + ": " + reason;
    // rfind(expected, 0) == 0 holds only when printed starts with expected.
    EXPECT_EQ(printed.rfind(expected, 0), 0u) << printed;
    // Exactly two newline characters means nothing else was printed beyond the warning line and
    // the reason line.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
}

// Polls `condition` until it holds or `limit` has passed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    // The steady clock is used so that tests which move the wall clock cannot shorten or stretch
    // the deadline.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One stored message in the file form, with every key given.
json storedMessage(json id, const std::string& lang_ref, json timestamp = 1700000000000ULL,
                   int verbosity = 3) {
    // Defaults give a complete valid element; callers pass other json types for id and timestamp
    // to exercise the loader's conversions.
    return json{{"id", id},
                {"verbosity", verbosity},
                {"timestamp", timestamp},
                {"lang_ref", lang_ref},
                {"title_en", "T " + lang_ref},
                {"title_de", "Ti"},
                {"body_en", "B"},
                {"body_de", "Bö"}};
}

json storedLogEntry(uint64_t timestamp, const std::string& message) {
    // Holds all four keys the log loader requires; a single missing one makes the whole log
    // unreadable.
    return json{{"timestamp", timestamp}, {"verbosity", 1}, {"message", message}, {"detail", ""}};
}

// The place an unreadable record file was moved to, as its warning names it; "" when none was.
std::string setAsidePlace(const std::string& console, const std::string& file,
                          const std::string& consequence) {
    std::smatch found;
    // The file argument arrives with its dots already escaped for the regex. The match requires
    // the ".unreadable-" suffix with an 8-digit date, "T", a 6-digit time and "Z", then the exact
    // consequence phrase. found[1] is the moved-to path.
    const std::regex warning("WARNING: " + file + " cannot be read; moved it to (" + file +
                             "\\.unreadable-[0-9]{8}T[0-9]{6}Z), " + consequence + "\\.\n");
    return std::regex_search(console, found, warning) ? found[1].str() : "";
}

class MessageServiceTest : public testing::Test {
protected:
    test::Sandbox sandbox;

    // Starts a table case from an empty data directory (one sandbox holds the root).
    void removeRecords() {
        for (const char* file : {"/data/messages.json", "/data/log.json"}) {
            // std::filesystem::remove returns false instead of throwing when the file is absent,
            // so cases can run in any order.
            std::filesystem::remove(sandbox.path(file));
        }
    }

    // A catalogue of the test's own, with one complete key "full".
    MessageService::Options fixtureCatalogue(const json& catalogue) {
        // Written outside the data directory; the options point the service at this file instead
        // of the installed catalogue.
        sandbox.writeFile("/catalogue.json", catalogue.dump());
        MessageService::Options options;
        options.catalogue = sandbox.path("/catalogue.json");
        return options;
    }
};

// Checks that the shipped res/messages.json has non-empty, distinct English and German texts for
// both keys the other tests add.
TEST_F(MessageServiceTest, TheInstalledCatalogueHoldsBothLanguagesForEveryKeyTheServiceAdds) {
    const json catalogue = json::parse(test::readFile("res/messages.json"));
    for (const char* key : {"warn_co2_low", "err_wifi_connect"}) {
        for (const char* text : {"title", "body"}) {
            const auto& en = catalogue.at("en").at(key).at(text);
            const auto& de = catalogue.at("de").at(key).at(text);
            ASSERT_TRUE(en.is_string() && de.is_string()) << key << " " << text;
            EXPECT_FALSE(en.get<std::string>().empty());
            EXPECT_NE(en, de) << key << " " << text << " is not translated";
        }
    }
    // A default-constructed service reads the installed catalogue, as the German title it copies
    // shows.
    MessageService service;
    service.addMessage("err_wifi_connect", VERBOSITY_WARNING);
    ASSERT_EQ(service.getMessages().size(), 1u);
    EXPECT_EQ(service.getMessages()[0].title_de,
              catalogue["de"]["err_wifi_connect"]["title"].get<std::string>());
}

TEST_F(MessageServiceTest, AFullLogDropsItsOldestEntryAndStaysAt101) {
    test::ConsoleCapture capture;  // the missing files print their warnings
    MessageService service;
    capture.text();
    // 101 entries fill the log; because it is newest-first, back() holds the oldest entry.
    for (int i = 0; i < 101; ++i)
        service.log("event " + std::to_string(i), "", VERBOSITY_INFO);
    ASSERT_EQ(service.getLog().size(), 101u);
    EXPECT_EQ(service.getLog().back().message, "event 0");

    // One more entry goes to the front and pushes "event 0" off the back, so "event 1" becomes the
    // oldest.
    service.log("newest", "detail", VERBOSITY_ERROR);
    auto log = service.getLog();
    ASSERT_EQ(log.size(), 101u);
    EXPECT_EQ(log.front().message, "newest");
    EXPECT_EQ(log.front().detail, "detail");
    EXPECT_EQ(log.front().verbosity, VERBOSITY_ERROR);
    EXPECT_EQ(log[1].message, "event 100");
    EXPECT_EQ(log.back().message, "event 1");
}

// The cap is applied only when an entry is added. 120 loaded entries stay, and one new entry trims
// the log to 101: the new one plus the first 100 loaded, with timestamps 1000 to 1099.
TEST_F(MessageServiceTest, ALongerLoadedLogKeepsItsLengthUntilTheNextEntry) {
    json stored = json::array();
    for (uint64_t i = 0; i < 120; ++i)
        stored.push_back(storedLogEntry(1000 + i, "old"));
    sandbox.writeFile("/data/log.json", stored.dump());
    MessageService service;
    EXPECT_EQ(service.getLog().size(), 120u);
    service.log("new", "", VERBOSITY_INFO);
    auto log = service.getLog();
    ASSERT_EQ(log.size(), 101u);
    EXPECT_EQ(log.front().message, "new");
    EXPECT_EQ(log.back().timestamp, 1099u);  // entries 100 to 119 went
}

TEST_F(MessageServiceTest, LogEntriesCarryTheCurrentTime) {
    MessageService service;
    // The window records wall-clock readings before and after log(), bounding the timestamp from
    // both sides.
    test::WallClockWindow window;
    service.log("m", "", VERBOSITY_WARNING);
    window.close();
    auto entry = service.getLog().front();
    EXPECT_GE(entry.timestamp, window.earliest()) << window.describe();
    EXPECT_LE(entry.timestamp, window.latest()) << window.describe();
}

// A second add of a key already listed is dropped silently. Nothing is printed, no listener is
// called, and the first verbosity stays.
TEST_F(MessageServiceTest, ADuplicateKeyIsAddedOnceAndHeardOnce) {
    MessageService service;
    int heard = 0;
    std::string heardTitle;
    service.listeners.push_back([&](std::string title, std::string) {
        ++heard;
        heardTitle = title;
    });
    test::ConsoleCapture capture;
    service.addMessage("warn_co2_low", VERBOSITY_WARNING);
    service.addMessage("warn_co2_low", VERBOSITY_ERROR);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(heardTitle, "CO2 level low");
    auto messages = service.getMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 0u);
    EXPECT_EQ(messages[0].verbosity, VERBOSITY_WARNING);
    // Each successful add rewrites the file.
    EXPECT_EQ(json::parse(sandbox.readFile("/data/messages.json")).size(), 1u);

    service.deleteMessage(0);
    EXPECT_TRUE(service.getMessages().empty());
    // An emptied list is written as "[]", not removed.
    EXPECT_EQ(sandbox.readFile("/data/messages.json"), "[]");
    // Ids come from a counter that keeps rising after a delete, so re-adding the key gets id 1,
    // not 0.
    service.addMessage("warn_co2_low", VERBOSITY_WARNING);
    ASSERT_EQ(service.getMessages().size(), 1u);
    EXPECT_EQ(service.getMessages()[0].id, 1u);
    EXPECT_EQ(heard, 2);
}

// The failing listener either throws a std::exception, throws a non-exception value, or is an
// empty std::function, which throws std::bad_function_call when called. In each case the add stops
// with one error line, the later listener is skipped, and nothing is stored or written.
TEST_F(MessageServiceTest, AFailingListenerAddsNothingAndStopsTheLaterListeners) {
    struct Case {
        const char* name;
        MessageListener failing;
    };
    const std::vector<Case> cases = {
        {"throws", [](std::string, std::string) { throw std::runtime_error("chat gone"); }},
        {"throws a non-exception", [](std::string, std::string) { throw 42; }},
        {"empty", MessageListener{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without record files, so the no-file check below proves the failed add
        // never wrote one.
        removeRecords();
        MessageService service;
        int earlier = 0, later = 0;
        service.listeners.push_back([&](std::string, std::string) { ++earlier; });
        service.listeners.push_back(c.failing);
        service.listeners.push_back([&](std::string, std::string) { ++later; });
        test::ConsoleCapture capture;
        service.addMessage("warn_co2_low", VERBOSITY_WARNING);
        EXPECT_EQ(capture.text(), std::string(FAILED_ADD) + "warn_co2_low\n");
        EXPECT_EQ(earlier, 1);
        EXPECT_EQ(later, 0);
        EXPECT_TRUE(service.getMessages().empty());
        EXPECT_FALSE(sandbox.exists("/data/messages.json"));

        // The failed attempt left the key free: the next one runs the listeners again.
        test::ConsoleCapture again;
        service.addMessage("warn_co2_low", VERBOSITY_WARNING);
        EXPECT_EQ(again.text(), std::string(FAILED_ADD) + "warn_co2_low\n");
        EXPECT_EQ(earlier, 2);
    }
}

// The catalogue must hold a string title and a string body in both languages under the exact,
// case-sensitive key. Any gap fails the add with one error line, before listeners run and before
// an id is taken.
TEST_F(MessageServiceTest, AKeyTheCatalogueLacksInEitherLanguageAddsNothing) {
    const json texts = {{"title", "T"}, {"body", "B"}};
    const json catalogue = {
        {"en",
         {{"full", texts},
          {"no_de", texts},
          {"no_body", {{"title", "T"}}},
          {"number_title", {{"title", 5}, {"body", "B"}}},
          {"listed", texts}}},
        {"de",
         {{"full", texts},
          {"no_body", texts},
          {"number_title", texts},
          {"listed", {{"title", "T"}}}}},
    };
    // "listed" is already in the message list: the catalogue is asked before the duplicate test.
    sandbox.writeFile("/data/messages.json", json::array({storedMessage(9, "listed")}).dump());
    MessageService service(fixtureCatalogue(catalogue));
    int heard = 0;
    service.listeners.push_back([&](std::string, std::string) { ++heard; });
    // "Full" differs from the catalogue's "full" only in case.
    for (const char* key : {"unknown", "no_de", "no_body", "number_title", "listed", "Full"}) {
        SCOPED_TRACE(key);
        test::ConsoleCapture capture;
        service.addMessage(key, VERBOSITY_WARNING);
        EXPECT_EQ(capture.text(), std::string(FAILED_ADD) + key + "\n");
    }
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(service.getMessages().size(), 1u);
    // No leftover temporary file shows that no failed add began a write.
    EXPECT_FALSE(sandbox.exists("/data/messages.json.tmp"));
    EXPECT_EQ(json::parse(sandbox.readFile("/data/messages.json")).size(), 1u);

    service.addMessage("full", VERBOSITY_INFO);
    ASSERT_EQ(service.getMessages().size(), 2u);
    // The highest loaded id is 9, so the first successful add gets 10.
    EXPECT_EQ(service.getMessages()[1].id, 10u);  // no id was used by the failures
}

// maxVerbosity is 1 for an empty list and otherwise the largest verbosity among the listed
// messages.
TEST_F(MessageServiceTest, MaxVerbosityIsTheHighestMessageLevel) {
    const json texts = {{"title", "T"}, {"body", "B"}};
    const json catalogue = {{"en", {{"a", texts}, {"b", texts}, {"c", texts}}},
                            {"de", {{"a", texts}, {"b", texts}, {"c", texts}}}};
    MessageService service(fixtureCatalogue(catalogue));
    EXPECT_EQ(service.maxVerbosity(), 1u);
    service.addMessage("a", VERBOSITY_WARNING);
    EXPECT_EQ(service.maxVerbosity(), 3u);
    service.addMessage("b", VERBOSITY_ERROR);
    EXPECT_EQ(service.maxVerbosity(), 4u);
    service.addMessage("c", VERBOSITY_INFO);
    EXPECT_EQ(service.maxVerbosity(), 4u);
    // Ids here are 0, 1 and 2 in add order, so deleting 1 removes the VERBOSITY_ERROR message and
    // the maximum falls back to 3.
    service.deleteMessage(1);
    EXPECT_EQ(service.maxVerbosity(), 3u);
}

TEST_F(MessageServiceTest, LoadingTheMessageListFollowsItsFallBacks) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file
        bool warning;
        std::vector<uint32_t> ids;  // of the messages kept
    };
    json thirdBad =
        json::array({storedMessage(1, "a"), storedMessage(2, "b"), storedMessage(3, "c")});
    // Elements are taken in order until the first bad one: the earlier ones are kept and the rest
    // dropped, so only ids 1 and 2 survive.
    thirdBad[2].erase("body_de");
    json wrongType = json::array({storedMessage(1, "a"), storedMessage(2, "b")});
    wrongType[1]["title_en"] = 7;
    // null and an empty array load silently as an empty list, and an object is read as its member
    // values. Text timestamps must be non-negative decimals that fit in 64 bits. Ids of any number
    // kind are converted as listed: true gives 1, 7.9 gives 7, -1.5 gives 0, 4294967298 gives 2
    // and -1 gives 4294967295.
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, true, {}},
        {"empty file", "", true, {}},
        {"not JSON", "[{\"id\":1", true, {}},
        {"third element lacks body_de", thirdBad.dump(), true, {1, 2}},
        {"a text of the wrong type", wrongType.dump(), true, {1}},
        {"null", "null", false, {}},
        {"empty array", "[]", false, {}},
        {"object: its member values",
         json{{"x", storedMessage(5, "a")}, {"y", storedMessage(6, "b")}}.dump(),
         false,
         {5, 6}},
        {"a bare number counts as one bad element", "5", true, {}},
        {"timestamp text not a number",
         json::array({storedMessage(1, "a"), storedMessage(2, "b", "soon")}).dump(),
         true,
         {1}},
        {"timestamp text beyond 64 bits",
         json::array({storedMessage(2, "b", "18446744073709551616")}).dump(),
         true,
         {}},
        {"timestamp text negative", json::array({storedMessage(2, "b", "-1")}).dump(), true, {}},
        {"ids of any number kind",
         json::array({storedMessage(true, "a"), storedMessage(7.9, "b"), storedMessage(-1.5, "c"),
                      storedMessage(4294967298ULL, "d"), storedMessage(-1, "e")})
             .dump(),
         false,
         {1, 7, 0, 2, 4294967295u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeRecords();
        if (c.file)
            sandbox.writeFile("/data/messages.json", *c.file);
        // A valid empty log keeps the log's own load warning out of the printed text.
        sandbox.writeFile("/data/log.json", "[]");
        test::ConsoleCapture capture;
        MessageService service;
        std::string printed = capture.text();
        std::vector<uint32_t> ids;
        for (const auto& message : service.getMessages())
            ids.push_back(message.id);
        EXPECT_EQ(ids, c.ids);
        // A file that fails to load (and holds anything) is moved aside, so that the next write
        // of the list cannot replace it; else nothing is written while loading.
        const std::string aside = setAsidePlace(printed, "/data/messages\\.json",
                                                "the messages read before the fault are kept");
        // Only files that fail to load and hold at least one byte are moved aside; a missing or
        // empty file gets only the plain warning checked by expectLoadWarning.
        if (c.warning && c.file && !c.file->empty()) {
            ASSERT_NE(aside, "") << printed;
            EXPECT_EQ(printed.rfind(MESSAGES_WARNING, 0), 0u) << printed;
            // The moved file keeps the exact bytes that failed to load.
            EXPECT_EQ(sandbox.readFile(aside), *c.file);
            EXPECT_FALSE(sandbox.exists("/data/messages.json"));
            // Removed so that the next case's sandbox holds nothing left over from this one.
            std::filesystem::remove(sandbox.path(aside));
            continue;
        }
        if (c.warning)
            expectLoadWarning(printed, MESSAGES_WARNING, "/data/messages.json", c.file);
        else
            EXPECT_EQ(printed, "");
        // A file that loads without fault is left byte for byte as written.
        if (c.file) {
            EXPECT_EQ(sandbox.readFile("/data/messages.json"), *c.file);
        } else {
            EXPECT_FALSE(sandbox.exists("/data/messages.json"));
        }
    }
}

// A decimal-text timestamp is converted on load. The delete triggers a write, which stores it as a
// number.
TEST_F(MessageServiceTest, ATimestampStoredAsDecimalTextIsWrittenBackAsANumber) {
    json stored = json::array({storedMessage(1, "a", "1700000000123"), storedMessage(2, "b")});
    sandbox.writeFile("/data/messages.json", stored.dump());
    MessageService service;
    ASSERT_EQ(service.getMessages().size(), 2u);
    EXPECT_EQ(service.getMessages()[0].timestamp, 1700000000123u);
    service.deleteMessage(2);
    // Compact, keys in byte order, non-ASCII written as UTF-8.
    EXPECT_EQ(sandbox.readFile("/data/messages.json"),
              "[{\"body_de\":\"Bö\",\"body_en\":\"B\",\"id\":1,\"lang_ref\":\"a\","
              "\"timestamp\":1700000000123,\"title_de\":\"Ti\",\"title_en\":\"T a\","
              "\"verbosity\":3}]");
}

// The id counter starts one above the largest loaded id, whatever the order: ids 7 and 3 give 8.
TEST_F(MessageServiceTest, NewIdsContinueAboveTheHighestLoadedId) {
    sandbox.writeFile("/data/messages.json",
                      json::array({storedMessage(7, "a"), storedMessage(3, "b")}).dump());
    MessageService service;
    service.addMessage("warn_co2_low", VERBOSITY_WARNING);
    auto messages = service.getMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].id, 8u);
    service.deleteMessage(8);
    EXPECT_EQ(service.getMessages().size(), 2u);
    EXPECT_EQ(service.getMessages()[0].id, 7u);
}

// Deleting an unknown id changes nothing and leaves the file unwritten. With id 4 listed twice,
// only the first match in list order goes.
TEST_F(MessageServiceTest, DeleteRemovesOnlyTheFirstMessageWithTheIdAndSkipsUnknownIds) {
    const std::string stored =
        json::array({storedMessage(4, "a"), storedMessage(4, "b"), storedMessage(5, "c")}).dump();
    sandbox.writeFile("/data/messages.json", stored);
    MessageService service;
    service.deleteMessage(99);
    EXPECT_EQ(service.getMessages().size(), 3u);
    EXPECT_EQ(sandbox.readFile("/data/messages.json"), stored);  // not rewritten

    service.deleteMessage(4);
    auto messages = service.getMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].lang_ref, "b");
    EXPECT_EQ(messages[1].lang_ref, "c");
    auto file = json::parse(sandbox.readFile("/data/messages.json"));
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0]["lang_ref"], "b");
}

// Unlike the message list, the log is all or nothing: a single bad element, missing key, wrong
// type or text timestamp discards the whole log. Any file with content that fails is moved aside,
// while a missing or empty file only warns.
TEST_F(MessageServiceTest, LoadingTheLogFallsBackToAnEmptyLogWithAWarning) {
    json missingKey = json::array({storedLogEntry(1, "a"), storedLogEntry(2, "b")});
    missingKey[1].erase("detail");
    json wrongType = json::array({storedLogEntry(1, "a")});
    wrongType[0]["message"] = nullptr;
    const std::vector<std::pair<const char*, std::optional<std::string>>> bad = {
        {"missing file", std::nullopt},
        {"empty file", ""},
        {"object", "{}"},
        {"null", "null"},
        {"not JSON", "[{"},
        {"element not an object", "[1]"},
        {"element missing a key", missingKey.dump()},
        {"value of the wrong type", wrongType.dump()},
        {"timestamp as text",
         json::array({json{{"timestamp", "1"}, {"verbosity", 1}, {"message", "a"}, {"detail", ""}}})
             .dump()},
    };
    for (const auto& [name, file] : bad) {
        SCOPED_TRACE(name);
        removeRecords();
        // A valid empty message list keeps its warning out of the printed text, so only log
        // warnings are checked.
        sandbox.writeFile("/data/messages.json", "[]");
        if (file)
            sandbox.writeFile("/data/log.json", *file);
        test::ConsoleCapture capture;
        MessageService service;
        EXPECT_TRUE(service.getLog().empty());
        const std::string printed = capture.text();
        if (!file || file->empty()) {
            expectLoadWarning(printed, LOG_WARNING, "/data/log.json", file);
            continue;
        }
        const std::string aside =
            setAsidePlace(printed, "/data/log\\.json", "the log starts empty");
        EXPECT_EQ(printed.rfind(LOG_WARNING, 0), 0u) << printed;
        ASSERT_NE(aside, "") << printed;
        EXPECT_EQ(sandbox.readFile(aside), *file);
        EXPECT_FALSE(sandbox.exists("/data/log.json"));
        std::filesystem::remove(sandbox.path(aside));
    }

    // A valid log loads silently and keeps its stored order, newest first.
    sandbox.writeFile("/data/messages.json", "[]");
    sandbox.writeFile(
        "/data/log.json",
        json::array({storedLogEntry(20, "newer"), storedLogEntry(10, "older")}).dump());
    test::ConsoleCapture capture;
    MessageService service;
    EXPECT_EQ(capture.text(), "");
    auto log = service.getLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].message, "newer");
    EXPECT_EQ(log[1].timestamp, 10u);
}

TEST_F(MessageServiceTest, TheLogFileIsIndentedNewestFirstWithoutATrailingNewline) {
    sandbox.writeFile("/data/log.json",
                      json::array({storedLogEntry(20, "b"), storedLogEntry(10, "a")}).dump());
    MessageService service;
    // saveLog writes the dump(2) form: two-space indent, keys sorted and no trailing newline.
    service.saveLog();
    EXPECT_EQ(sandbox.readFile("/data/log.json"),
              "[\n"
              "  {\n"
              "    \"detail\": \"\",\n"
              "    \"message\": \"b\",\n"
              "    \"timestamp\": 20,\n"
              "    \"verbosity\": 1\n"
              "  },\n"
              "  {\n"
              "    \"detail\": \"\",\n"
              "    \"message\": \"a\",\n"
              "    \"timestamp\": 10,\n"
              "    \"verbosity\": 1\n"
              "  }\n"
              "]");
}

// The saver thread writes the log only when entries were added since its last write. Inode numbers
// are compared to detect the file being replaced by a new one.
TEST_F(MessageServiceTest, TheSaverWritesTheLogOnlyAfterAChange) {
    std::atomic<int> passes{0};
    MessageService::Options options;
    options.saverPeriod = 10ms;
    options.afterSaverPass = [&] { ++passes; };
    sandbox.writeFile("/data/log.json", "[]");
    struct stat unchanged {};
    ASSERT_EQ(::stat(sandbox.path("/data/log.json").c_str(), &unchanged), 0);

    MessageService service(options);
    // Three completed saver passes at 10 ms each give the saver several chances to write if it
    // were going to.
    ASSERT_TRUE(eventually([&] { return passes >= 3; }));
    struct stat now {};
    ASSERT_EQ(::stat(sandbox.path("/data/log.json").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, unchanged.st_ino) << "rewritten although nothing was logged";

    service.log("Low CO2 level detected.", "", VERBOSITY_WARNING);
    ASSERT_TRUE(eventually([&] {
        auto log = json::parse(sandbox.readFile("/data/log.json"));
        return log.size() == 1 && log[0]["message"] == "Low CO2 level detected.";
    }));

    // Once written, quiet again until the next entry.
    ASSERT_EQ(::stat(sandbox.path("/data/log.json").c_str(), &unchanged), 0);
    // Counts from the current pass, so the three passes checked all run after the write.
    int seen = passes;
    ASSERT_TRUE(eventually([&] { return passes >= seen + 3; }));
    ASSERT_EQ(::stat(sandbox.path("/data/log.json").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, unchanged.st_ino);
}

// Destruction wakes the saver instead of waiting out its period, prints "joined api messages" and
// writes the pending log.
TEST_F(MessageServiceTest, DestructionStopsTheSaverPromptlyAndWritesTheLog) {
    MessageService::Options options;
    // A saver that slept out its period would hold the test for an hour.
    options.saverPeriod = std::chrono::hours(1);
    auto service = std::make_unique<MessageService>(options);
    service->log("last words", "", VERBOSITY_INFO);
    test::ConsoleCapture capture;
    auto started = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(capture.text(), "joined api messages\n");
    auto log = json::parse(sandbox.readFile("/data/log.json"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["message"], "last words");
}

// Both a missing and a malformed catalogue throw std::runtime_error from the constructor; for the
// missing file, the message names its path.
TEST_F(MessageServiceTest, AMissingOrBrokenCatalogueStopsConstruction) {
    MessageService::Options options;
    options.catalogue = sandbox.path("/nowhere/messages.json");
    try {
        MessageService service(options);
        FAIL() << "constructed without a catalogue";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nowhere/messages.json"), std::string::npos)
            << e.what();
    }
    sandbox.writeFile("/broken.json", "{\"en\": ");
    options.catalogue = sandbox.path("/broken.json");
    EXPECT_THROW(MessageService service(options), std::runtime_error);
}

// After holdBackSaves, adds, deletes and explicit saveMessages calls change only the list in
// memory and never write the message file, while saveLog still writes the log.
TEST_F(MessageServiceTest, HeldBackSavesLeaveTheMessageFileAloneButNotTheLog) {
    MessageService service;
    service.addMessage("warn_co2_low", VERBOSITY_WARNING);
    ASSERT_TRUE(sandbox.exists("/data/messages.json"));
    service.holdBackSaves();
    EXPECT_TRUE(service.savesHeldBack());
    // Removing the file makes any later write of the list visible as the file reappearing.
    std::remove(sandbox.path("/data/messages.json").c_str());

    service.addMessage("err_wifi_connect", VERBOSITY_WARNING);
    service.deleteMessage(0);
    service.saveMessages();
    EXPECT_EQ(service.getMessages().size(), 1u);  // the list in memory still changes
    EXPECT_FALSE(sandbox.exists("/data/messages.json"));

    service.log("Factory reset issued!", "", VERBOSITY_INFO);
    service.saveLog();
    EXPECT_EQ(json::parse(sandbox.readFile("/data/log.json")).size(), 1u);
}

// Six threads each add one of two keys 20 times while logging and reading. The duplicate test and
// the append must be serialized, so each key is added and heard exactly once.
TEST_F(MessageServiceTest, ConcurrentAddsOfOneKeyAddItOnce) {
    MessageService service;
    std::atomic<int> heard{0};
    service.listeners.push_back([&](std::string, std::string) {
        ++heard;
        std::this_thread::sleep_for(1ms);  // widen the window between test and append
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                service.addMessage(t % 2 ? "warn_co2_low" : "err_wifi_connect", VERBOSITY_WARNING);
                service.log("event", std::to_string(t), VERBOSITY_INFO);
                (void)service.maxVerbosity();
                (void)service.getLog();
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(heard, 2);
    auto messages = service.getMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].lang_ref, messages[1].lang_ref);
    // 6 × 20 = 120 log entries were added, so the cap leaves 101.
    EXPECT_EQ(service.getLog().size(), 101u);
    EXPECT_EQ(json::parse(sandbox.readFile("/data/messages.json")).size(), 2u);
}

}  // namespace
}  // namespace vt
