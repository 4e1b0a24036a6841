#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace vt {

// The grower's diary: user notes and records of climate and controller settings changes, a
// JSON array kept in memory and written whole to /data/diary.json after every change.
//
// Reached by HTTP workers and by whichever thread runs a factory reset; each operation,
// including its file write, runs under the diary's lock.
class Diary {
public:
    // The longest note in bytes: several pages of text. The number of entries has no bound.
    static constexpr std::size_t MAX_NOTE_BYTES = 16 * 1024;

    // A note longer than MAX_NOTE_BYTES; what() is the reason for the grower, told in
    // characters, as a grower counts: exact for a note of one-byte characters, else about as
    // many as fit of characters like the note's own (an accented letter takes two bytes).
    class NoteTooLong : public std::length_error {
    public:
        explicit NoteTooLong(const std::string& note);
    };

    // Starts empty and loads /data/diary.json.
    Diary();
    // Writes the file once more (unless saves are held back).
    ~Diary();

    Diary(const Diary&) = delete;
    Diary& operator=(const Diary&) = delete;

    // A copy of the entry array, oldest first.
    nlohmann::json get() const;
    // The entry array as compact JSON text, written straight from the diary (no copy of the
    // array in between); bytes that are not UTF-8 are replaced.
    std::string text() const;
    // The same text, shared: while the diary does not change, every caller gets the text built
    // for the first, as long as anyone still holds it. However many clients read a long diary
    // slowly at once, it is in memory once.
    std::shared_ptr<const std::string> sharedText() const;

    // Throws NoteTooLong, adding nothing, for a text above MAX_NOTE_BYTES.
    void addMessage(const std::string& text);
    // Always adds a "climate" entry, even when nothing changed.
    void addClimateChange(const nlohmann::json& before, const nlohmann::json& after);
    // Prints "CONTROL CHANGE" with the change description; adds a "control" entry only when
    // something other than a timestamp changed.
    void addControlChange(const nlohmann::json& before, const nlohmann::json& after);

    // Removes the entries with this id and writes the file (also when none matched). Throws
    // the JSON library's error when an entry has no text "id"; the diary is then unchanged.
    void deleteEntry(const std::string& id);
    void clear();

    // The members of `after` (an object) that differ from `before`: changed leaves as
    // {"old", "new"}, changed objects as nested descriptions. "timestamp" members are ignored
    // at every depth and members only in `before` are not reported. Not an object: {}.
    static nlohmann::json diff(const nlohmann::json& before, const nlohmann::json& after);

    // Writes the file; throws SaveFailed("Could not save the diary: <reason>") when it cannot.
    // A change that cannot be written throws the same and is taken back, so that the diary
    // always shows what its file holds.
    void save();
    // A missing or empty file gives an empty diary silently; a file that is there but holds no
    // JSON array (cut short, malformed, a directory, unreadable) is moved aside with a warning
    // naming its new place, and the diary starts empty.
    void load();

    // After a factory reset the diary file must stay as the reset left it: every later write,
    // the destructor's included, is skipped. Once this returns no write is in progress.
    void holdBackSaves();
    bool savesHeldBack() const;
    // The factory reset's step: empties the diary, writes the empty list ("[]" and a newline)
    // and holds back every later write, all in one hold of the lock, so that no entry added
    // meanwhile reaches the file.
    void clearAndHoldBack();

private:
    void appendEntry(const std::string& type, nlohmann::json data);
    // Writes the file unless held back: why it failed (printed), or nothing.
    std::optional<std::string> saveLocked();
    // Writes the file after a change; when that fails, puts `previous` back and throws.
    void commitLocked(nlohmann::json previous);

    mutable std::mutex lock;
    nlohmann::json entries = nlohmann::json::array();
    // The text sharedText() handed out last; reset at every change of the entries.
    mutable std::weak_ptr<const std::string> lastText;  // guarded by lock
    std::atomic<bool> savesHeld{false};
};

}  // namespace vt
