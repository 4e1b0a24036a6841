#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/ListenerList.h"
#include "records/Message.h"

namespace vt {

// Keeps the catalogue messages shown to the user (/data/messages.json) and the bounded event
// log (/data/log.json), tells listeners about new messages and reports the highest message
// level, from which the control link sets the board's indicators.
//
// Called from the serial reader, the control link, the workers of the system services and the
// HTTP workers; every operation is safe to call from any thread.
class MessageService {
public:
    // The event log holds at most this many entries after any log() call.
    static constexpr size_t LOG_LIMIT = 101;

    struct Options {
        std::string catalogue = "res/messages.json";
        // The saver looks at the log once per period; in between it sleeps the whole period,
        // woken early only by the destructor.
        std::chrono::milliseconds saverPeriod{60000};
        // Called by the saver after each look at the log, so tests can count its passes.
        std::function<void()> afterSaverPass;
    };

    // Listeners are added by their owners (the Telegram bot) and removed before their owners go.
    using ListenerList = vt::ListenerList;

    // Loads the catalogue, the message list and the event log, then starts the saver thread.
    // Throws std::runtime_error when the catalogue is missing or not valid JSON. A message list
    // or log file that is there but cannot be loaded is moved aside (with a warning naming its
    // new place), so that the next write does not replace it.
    MessageService();
    // Tests only: another catalogue and a shorter saver period.
    explicit MessageService(Options options);
    // Stops the saver, writes the log once more, joins the saver.
    ~MessageService();

    MessageService(const MessageService&) = delete;
    MessageService& operator=(const MessageService&) = delete;

    // Copies of the message list (oldest first) and of the event log (newest first).
    std::vector<Message> getMessages() const;
    std::vector<LogEntry> getLog() const;

    // The highest level among the messages; 1 when there are none.
    uint32_t maxVerbosity() const;

    // Adds an event-log line. Never writes a file itself: the saver does, once a minute.
    void log(const std::string& message, const std::string& detail, Verbosity verbosity);

    // Adds the catalogue message `lang_ref` unless one with that key is listed already, calls
    // the listeners on this thread and writes the message list. Never throws: a failure prints
    // "ERROR: Failed to add message: <lang_ref>".
    void addMessage(const std::string& lang_ref, Verbosity verbosity);

    // Removes the first message with this id and writes the list; no match does nothing.
    void deleteMessage(uint32_t id);

    void saveMessages();
    void saveLog();

    // After a factory reset the message list must stay deleted: every later write of
    // /data/messages.json is skipped (the event log is still written). Once this returns no
    // write of the file is in progress.
    void holdBackSaves();
    bool savesHeldBack() const;

    ListenerList listeners;

private:
    void loadCatalogue(const std::string& path);
    void loadMessages();
    void loadLog();
    Message fromCatalogue(const std::string& lang_ref) const;
    void saverLoop();

    const Options options;
    nlohmann::json catalogue;  // read once at construction, never changed

    // Guards messages, nextId, pendingRefs, eventLog and logChanged.
    mutable std::mutex stateLock;
    std::vector<Message> messages;
    uint32_t nextId = 0;
    // Keys whose listeners are running: a second add of the same key counts as a duplicate.
    std::set<std::string> pendingRefs;
    std::deque<LogEntry> eventLog;
    bool logChanged = false;

    // Orders the writes of each file, so that the last write always holds the newest state,
    // without holding stateLock (and every caller of log()) across a disk flush.
    std::mutex messagesFileLock;
    std::mutex logFileLock;
    std::atomic<bool> messagesHeld{false};

    std::atomic<bool> running{false};
    std::mutex wakeLock;
    std::condition_variable wake;
    std::thread saver;
};

}  // namespace vt
