/*
 * Compares two snapshots of a folder, both taken by readFolder before and after a round, and
 * collects one text line per fault. check sorts each file by its name into settings, settings
 * backup, messages, event log, diary, history hour files or other, and counts it in checked and
 * byKind. It then hands the file, with its earlier content, to the matching checker, and each
 * checker reports only through fault. Files ending in .tmp are skipped in both directions. faults
 * is cleared at every call to check, but checked and byKind keep growing across calls.
 */
#include "support/DataFolderCheck.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/Sandbox.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The event log's bound after any log call.
constexpr size_t LOG_LIMIT = 101;
// A history line: twenty values, each followed by ";", then the timestamp.
constexpr size_t HISTORY_SEPARATORS = 20;

// The size test comes first because text.size() - tail.size() would wrap around for a short text
// and make compare throw.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The JSON text parsed, or a discarded value when it does not parse.
json parsed(const std::string& text) {
    // Passing false for allow_exceptions makes a parse error return a discarded value instead of
    // throwing, and callers test that value's type.
    return json::parse(text, nullptr, false);
}

bool hasKeys(const json& object, std::initializer_list<const char*> keys) {
    // An empty key list is true for any object, and a non-object is always false.
    return object.is_object() && std::all_of(keys.begin(), keys.end(),
                                             [&](const char* key) { return object.contains(key); });
}

// The value at `pointer`, or null where the document has none.
json valueAt(const json& document, const char* pointer) {
    const json::json_pointer at(pointer);
    // The contains test means a missing path yields null, which compares unequal to any string or
    // number.
    return document.contains(at) ? document[at] : json();
}

bool isNumber(const std::string& text) {
    if (text == "nan" || text == "-nan" || text == "inf" || text == "-inf")
        return true;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "12x" stops at the x and fails. The empty string is
    // refused even though end then equals its start.
    return !text.empty() && end == text.c_str() + text.size();
}

bool isDecimal(const std::string& text) {
    // Only ASCII digits are accepted, so "-3", "1.5" and the empty string all fail.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// A history line of 21 values: twenty numbers each followed by ";", then a decimal timestamp.
bool isHistoryLine(const std::string& line) {
    // Each of the twenty fields must end at a ';' and parse as a number. Whatever follows the
    // twentieth ';' is the timestamp, so a 21st ';' makes that tail non-decimal and the line
    // fails.
    size_t start = 0;
    for (size_t field = 0; field < HISTORY_SEPARATORS; ++field) {
        const size_t separator = line.find(';', start);
        if (separator == std::string::npos || !isNumber(line.substr(start, separator - start)))
            return false;
        start = separator + 1;
    }
    return isDecimal(line.substr(start));
}

// Whether the log `after` is the log `before` with `added` entries put in front, the oldest
// dropped as the bound asks.
bool continuesLog(const json& before, const json& after, size_t added) {
    // This subtraction would wrap around if added exceeded after.size(); checkLog passes added
    // only up to the log's size.
    const size_t kept = after.size() - added;
    // With LOG_LIMIT 101, a 101-entry old log and 3 added, mustKeep is min(101, 98) = 98, and
    // after[3..100] must equal before[0..97]. When 101 or more entries are added, no old entry
    // needs to survive.
    const size_t mustKeep = added >= LOG_LIMIT ? 0 : std::min(before.size(), LOG_LIMIT - added);
    if (kept > before.size() || kept < mustKeep)
        return false;
    for (size_t i = 0; i < kept; ++i) {
        // New entries sit at the front, so old entry i moves to position added + i.
        if (after[added + i] != before[i])
            return false;
    }
    return true;
}

}  // namespace

// An iterator error ends the walk quietly, so a missing dir gives an empty map. An entry whose
// type cannot be read counts as not regular and is skipped.
FolderContent readFolder(const std::string& dir) {
    FolderContent content;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file(error))
            continue;
        try {
            // Keys are paths relative to dir, such as csvs/ followed by a file name, and check
            // matches them by name and prefix.
            content[fs::relative(it->path(), dir).string()] = readFile(it->path().string());
        } catch (const std::exception&) {
            // Removed between the listing and the read: a temporary file of a save.
        }
    }
    return content;
}

std::vector<std::string> DataFolderCheck::check(const FolderContent& before,
                                                const FolderContent& after,
                                                const RoundExpectation& expected) {
    faults.clear();
    // A file that was there before and is gone after is a fault, except for temporary save files.
    for (const auto& [name, content] : before) {
        if (!endsWith(name, ".tmp") && after.count(name) == 0)
            fault(name + " was there before the round and is gone");
    }
    for (const auto& [name, text] : after) {
        // A save's temporary file is no record: a kill may leave it in any state.
        if (endsWith(name, ".tmp"))
            continue;
        ++checked;
        const auto earlier = before.find(name);
        // A file that is new this round is checked against empty earlier content. For the log this
        // skips the continuity check, for the diary it means no kept entries, and for history
        // files it is an empty prefix.
        const std::string old = earlier == before.end() ? std::string() : earlier->second;
        if (name == "settings.local.json") {
            ++byKind["settings"];
            checkSettings(name, text, expected.marker, expected.localCo2);
        } else if (name == "settings.local.json.bak") {
            ++byKind["settings backup"];
            checkSettings(name, text, expected.marker, expected.backupCo2);
        } else if (name == "messages.json") {
            ++byKind["messages"];
            checkMessages(text);
        } else if (name == "log.json") {
            ++byKind["event log"];
            checkLog(old, text);
        } else if (name == "diary.json") {
            ++byKind["diary"];
            checkDiary(old, text, expected);
        } else if (name.rfind("csvs/", 0) == 0 && endsWith(name, ".csv")) {
            ++byKind["history hour files"];
            checkHistory(name, old, text);
        } else {
            ++byKind["other files"];
            // Unknown .json files only have to parse; other unknown files are counted but not
            // examined.
            if (endsWith(name, ".json") && parsed(text).is_discarded())
                fault(name + " does not parse");
        }
    }
    return faults;
}

void DataFolderCheck::checkSettings(const std::string& name, const std::string& text,
                                    const std::string& marker, const std::set<uint64_t>& co2) {
    const json document = parsed(text);
    if (!document.is_object()) {
        fault(name + " does not parse to an object (" + std::to_string(text.size()) + " bytes)");
        return;
    }
    const json boxName = valueAt(document, "/system/name");
    // An empty marker skips the name check. A missing name reads as null, which never equals a
    // non-empty marker.
    if (!marker.empty() && boxName != marker)
        fault(name + " lost the marker: system.name is " + boxName.dump());
    const json hwid = valueAt(document, "/system/hwid");
    if (!hwid.is_string() || hwid.get<std::string>().empty())
        fault(name + " has no hardware id");
    const json level = valueAt(document, "/climate/co2");
    // An empty set disables the check. Otherwise the value must be an unsigned JSON number found
    // in the set, so a negative or floating-point value is a fault.
    if (!co2.empty() && (!level.is_number_unsigned() || co2.count(level.get<uint64_t>()) == 0))
        fault(name + " holds climate.co2 " + level.dump() + ", neither an old nor a new value");
}

void DataFolderCheck::checkMessages(const std::string& text) {
    const json list = parsed(text);
    if (!list.is_array()) {
        fault("messages.json does not parse to an array");
        return;
    }
    std::set<std::string> keys;
    for (const json& message : list) {
        if (!hasKeys(message, {"id", "verbosity", "timestamp", "lang_ref", "title_en", "title_de",
                               "body_en", "body_de"}) ||
            !message["lang_ref"].is_string()) {
            // The first incomplete message ends the check, so any later duplicates go unreported.
            fault("messages.json holds an incomplete message: " + message.dump());
            return;
        }
        // Every repeated lang_ref is reported, and the scan goes on.
        if (!keys.insert(message["lang_ref"].get<std::string>()).second)
            fault("messages.json lists " + message["lang_ref"].dump() + " twice");
    }
}

void DataFolderCheck::checkLog(const std::string& before, const std::string& after) {
    const json log = parsed(after);
    if (!log.is_array()) {
        fault("log.json does not parse to an array");
        return;
    }
    for (const json& entry : log) {
        if (!hasKeys(entry, {"timestamp", "verbosity", "message", "detail"})) {
            fault("log.json holds an incomplete entry: " + entry.dump());
            return;
        }
    }
    const json earlier = parsed(before);
    // Without a readable earlier log there is nothing to continue, so only the shape is checked.
    if (!earlier.is_array())
        return;
    // Tries every count of new entries, from none to the whole log; any one count that fits is
    // enough.
    for (size_t added = 0; added <= log.size(); ++added) {
        if (continuesLog(earlier, log, added))
            return;
    }
    fault("log.json of " + std::to_string(log.size()) + " entries does not continue the " +
          std::to_string(earlier.size()) + " entries it held before");
}

void DataFolderCheck::checkDiary(const std::string& before, const std::string& after,
                                 const RoundExpectation& expected) {
    const json diary = parsed(after);
    // The raw text must end in exactly "]\n", so a missing line end or a trailing blank line
    // fails.
    if (!diary.is_array() || !endsWith(after, "]\n")) {
        fault("diary.json is no array ending in one line end");
        return;
    }
    json earlier = parsed(before);
    if (!earlier.is_array())
        earlier = json::array();
    const size_t kept = earlier.size();
    // The length test runs first, so std::equal never reads past the diary's end. The earlier
    // entries must remain as an unchanged prefix.
    if (diary.size() < kept || !std::equal(earlier.begin(), earlier.end(), diary.begin())) {
        fault("diary.json lost entries it held before the round");
        return;
    }
    std::set<std::string> notes;
    for (size_t i = kept; i < diary.size(); ++i) {
        const json& entry = diary[i];
        if (!hasKeys(entry, {"data", "date", "id", "type"})) {
            fault("diary.json holds an incomplete entry: " + entry.dump());
            return;
        }
        // Only new entries of type message give notes. get throws if such an entry's data is not a
        // string.
        if (entry["type"] == "message")
            notes.insert(entry["data"].get<std::string>());
    }
    // Every new note must have been posted, and every accepted note must appear among the new
    // entries. A note that was posted but not accepted may be absent.
    for (const std::string& note : notes) {
        if (expected.postedNotes.count(note) == 0)
            fault("diary.json holds a note nobody posted: " + note);
    }
    for (const std::string& note : expected.acceptedNotes) {
        if (notes.count(note) == 0)
            fault("diary.json lost an accepted note: " + note);
    }
}

void DataFolderCheck::checkHistory(const std::string& name, const std::string& before,
                                   const std::string& after) {
    // At most before.size() characters are compared, so a history file that shrank also compares
    // unequal. An empty earlier content always matches.
    if (after.compare(0, before.size(), before) != 0) {
        fault(name + " no longer begins with what it held before the round");
        return;
    }
    // An empty file passes. Otherwise the final line end guarantees that each find below succeeds.
    if (!after.empty() && after.back() != '\n') {
        fault(name + " ends in a broken line");
        return;
    }
    size_t start = 0;
    while (start < after.size()) {
        const size_t end = after.find('\n', start);
        const std::string line = after.substr(start, end - start);
        // An empty line, as in "\n\n", fails because it holds no ';'.
        if (!isHistoryLine(line)) {
            fault(name + " holds a broken line: " + line);
            return;
        }
        start = end + 1;
    }
}

void DataFolderCheck::fault(const std::string& text) {
    faults.push_back(text);
}

}  // namespace vt::test
