#include "records/Diary.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <utility>

#include "platform/DurableFile.h"
#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "platform/SaveFailed.h"
#include "records/Message.h"
#include "records/UnreadableFile.h"

namespace vt {
namespace {

using nlohmann::json;

constexpr char DIARY_FILE[] = "/data/diary.json";

std::string characters(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " character" : " characters");
}

// Why a note of `characters` characters in `bytes` bytes (more than the bound) is refused. The
// characters that fit are counted at the note's own bytes per character, rounded down.
std::string tooLongReason(std::uint64_t count, std::uint64_t bytes) {
    const std::uint64_t fitting = Diary::MAX_NOTE_BYTES * count / bytes;
    if (count == bytes) {
        return "A diary note may hold " + characters(fitting) + "; this one has " +
               std::to_string(count) + ". Shorten it by " + characters(count - fitting) + ".";
    }
    return "A diary note like this one may hold about " + characters(fitting) +
           " (accented letters and symbols take more room than plain ones); this one has " +
           std::to_string(count) + ". Shorten it by about " + characters(count - fitting) + ".";
}

}  // namespace

Diary::Diary() {
    load();
}

Diary::~Diary() {
    std::lock_guard<std::mutex> guard(lock);
    try {
        saveLocked();
    } catch (...) {
        // Only memory exhaustion gets here; a destructor must not throw.
    }
}

json Diary::get() const {
    std::lock_guard<std::mutex> guard(lock);
    return entries;
}

std::string Diary::text() const {
    std::lock_guard<std::mutex> guard(lock);
    return entries.dump(-1, ' ', false, json::error_handler_t::replace);
}

Diary::NoteTooLong::NoteTooLong(const std::string& note)
    : std::length_error(tooLongReason(platform::characterCount(note), note.size())) {}

std::shared_ptr<const std::string> Diary::sharedText() const {
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<const std::string> text = lastText.lock();
    if (!text) {
        text = std::make_shared<const std::string>(
            entries.dump(-1, ' ', false, json::error_handler_t::replace));
        lastText = text;
    }
    return text;
}

void Diary::addMessage(const std::string& text) {
    if (text.size() > MAX_NOTE_BYTES)
        throw NoteTooLong(text);
    appendEntry("message", text);
}

void Diary::addClimateChange(const json& before, const json& after) {
    appendEntry("climate", diff(before, after));
}

void Diary::addControlChange(const json& before, const json& after) {
    json change = diff(before, after);
    std::cout << "CONTROL CHANGE" << change.dump() << std::endl;
    if (change.empty())
        return;
    appendEntry("control", std::move(change));
}

void Diary::appendEntry(const std::string& type, json data) {
    // Drawn first: when the random source fails, nothing is added.
    const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
    json entry = {{"date", currentTimeMs()}, {"id", id}, {"type", type}, {"data", std::move(data)}};
    std::lock_guard<std::mutex> guard(lock);
    json previous = entries;
    entries.push_back(std::move(entry));
    commitLocked(std::move(previous));
}

void Diary::deleteEntry(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    json kept = json::array();
    for (const auto& entry : entries) {
        if (entry.at("id").get<std::string>() != id)
            kept.push_back(entry);
    }
    json previous = std::move(entries);
    entries = std::move(kept);
    commitLocked(std::move(previous));
}

void Diary::clear() {
    std::lock_guard<std::mutex> guard(lock);
    json previous = std::exchange(entries, json::array());
    commitLocked(std::move(previous));
}

json Diary::diff(const json& before, const json& after) {
    json change = json::object();
    if (!after.is_object())
        return change;
    for (const auto& [key, value] : after.items()) {
        if (key == "timestamp")
            continue;
        if (!before.is_object() || !before.contains(key)) {
            change[key] = {{"old", nullptr}, {"new", value}};
            continue;
        }
        const json& previous = before.at(key);
        if (value.is_object()) {
            json nested = diff(previous, value);
            if (!nested.empty())
                change[key] = std::move(nested);
        } else if (previous != value) {
            change[key] = {{"old", previous}, {"new", value}};
        }
    }
    return change;
}

void Diary::save() {
    std::lock_guard<std::mutex> guard(lock);
    if (auto failure = saveLocked())
        throw SaveFailed("Could not save the diary: " + *failure);
}

std::optional<std::string> Diary::saveLocked() {
    if (savesHeld)
        return std::nullopt;
    auto failure = platform::replaceFile(platform::path(DIARY_FILE), entries.dump() + "\n");
    if (!failure)
        return std::nullopt;
    std::cout << "ERROR: Failed to save the diary: " << platform::withoutRoot(*failure)
              << std::endl;
    return platform::withoutRoot(*failure);
}

void Diary::commitLocked(nlohmann::json previous) {
    lastText.reset();
    if (auto failure = saveLocked()) {
        // The grower is told the change was not kept, so the diary shows it was not.
        entries = std::move(previous);
        throw SaveFailed("Could not save the diary: " + *failure);
    }
}

void Diary::load() {
    json loaded = json::array();
    json parsed(json::value_t::discarded);
    try {
        std::ifstream in(platform::path(DIARY_FILE), std::ios::binary);
        if (in)
            parsed = json::parse(in, nullptr, false);
    } catch (const std::exception&) {
        // Reading a directory throws from the stream; it counts as unreadable like the rest.
    }
    if (parsed.is_array()) {
        loaded = std::move(parsed);
    } else if (holdsSomething(DIARY_FILE)) {
        // Cut short, malformed, a directory, no access: the next write would replace it, notes
        // and all, so it is set aside for the grower instead.
        setAsideUnreadable(DIARY_FILE, "the diary starts empty");
    }
    std::lock_guard<std::mutex> guard(lock);
    entries = std::move(loaded);
    lastText.reset();
}

void Diary::holdBackSaves() {
    std::lock_guard<std::mutex> guard(lock);
    savesHeld = true;
}

void Diary::clearAndHoldBack() {
    std::lock_guard<std::mutex> guard(lock);
    entries = json::array();
    lastText.reset();
    // Written even when saves were held back already: the file is to hold the empty list.
    platform::writeFileAtomically(platform::path(DIARY_FILE), entries.dump() + "\n");
    savesHeld = true;
}

bool Diary::savesHeldBack() const {
    return savesHeld;
}

}  // namespace vt
