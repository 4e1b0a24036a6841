#include "records/MessageService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "platform/DurableFile.h"
#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "records/UnreadableFile.h"

namespace vt {
namespace {

using nlohmann::json;

constexpr char MESSAGES_FILE[] = "/data/messages.json";
constexpr char LOG_FILE[] = "/data/log.json";

bool readWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

MessageService::MessageService() : MessageService(Options{}) {}

MessageService::MessageService(Options serviceOptions) : options(std::move(serviceOptions)) {
    loadCatalogue(options.catalogue);
    loadMessages();
    loadLog();
    running = true;
    saver = std::thread([this] { saverLoop(); });
}

MessageService::~MessageService() {
    running = false;
    { std::lock_guard<std::mutex> guard(wakeLock); }
    wake.notify_all();
    try {
        saveLog();
    } catch (...) {
        // Only memory exhaustion gets here; a destructor must not throw.
    }
    if (saver.joinable())
        saver.join();
    std::cout << "joined api messages" << std::endl;
}

void MessageService::loadCatalogue(const std::string& path) {
    std::string content;
    if (!readWholeFile(path, content)) {
        throw std::runtime_error("cannot read the message catalogue " + path + ": " +
                                 std::strerror(errno));
    }
    try {
        catalogue = json::parse(content);
    } catch (const json::parse_error& e) {
        throw std::runtime_error("the message catalogue " + path +
                                 " is not valid JSON: " + e.what());
    }
}

void MessageService::loadMessages() {
    try {
        std::string content;
        if (!readWholeFile(platform::path(MESSAGES_FILE), content))
            throw std::runtime_error(std::string("cannot read it: ") + std::strerror(errno));
        const json document = json::parse(content);
        auto append = [this](const json& element) { messages.push_back(element.get<Message>()); };
        if (document.is_array() || document.is_object()) {
            for (const auto& element : document)
                append(element);
        } else if (!document.is_null()) {
            append(document);
        }
    } catch (const std::exception& e) {
        std::cout << "WARNING: Failed to load messages from harddrive." << std::endl;
        std::cout << "  " << MESSAGES_FILE << ": " << e.what() << std::endl;
        // The next write would replace what could not be read: kept aside for the grower.
        if (holdsSomething(MESSAGES_FILE))
            setAsideUnreadable(MESSAGES_FILE, "the messages read before the fault are kept");
    }
    // Ids go on above the loaded ones, so a new message never shares an id with an old one
    // and deleting by id always removes the intended message.
    for (const auto& message : messages)
        nextId = std::max(nextId, message.id + 1);
}

void MessageService::loadLog() {
    try {
        std::string content;
        if (!readWholeFile(platform::path(LOG_FILE), content))
            throw std::runtime_error(std::string("cannot read it: ") + std::strerror(errno));
        const json document = json::parse(content);
        if (!document.is_array())
            throw std::runtime_error("not an array");
        std::deque<LogEntry> loaded;
        for (const auto& element : document)
            loaded.push_back(element.get<LogEntry>());
        eventLog = std::move(loaded);
    } catch (const std::exception& e) {
        std::cout << "WARNING: Failed to load log from harddrive." << std::endl;
        std::cout << "  " << LOG_FILE << ": " << e.what() << std::endl;
        if (holdsSomething(LOG_FILE))
            setAsideUnreadable(LOG_FILE, "the log starts empty");
    }
}

std::vector<Message> MessageService::getMessages() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return messages;
}

std::vector<LogEntry> MessageService::getLog() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return std::vector<LogEntry>(eventLog.begin(), eventLog.end());
}

uint32_t MessageService::maxVerbosity() const {
    std::lock_guard<std::mutex> guard(stateLock);
    uint32_t highest = 1;
    for (const auto& message : messages) {
        highest = std::max(highest, static_cast<uint32_t>(message.verbosity));
    }
    return highest;
}

void MessageService::log(const std::string& message, const std::string& detail,
                         Verbosity verbosity) {
    std::lock_guard<std::mutex> guard(stateLock);
    // A full log drops its oldest entry first, so it ends up holding LOG_LIMIT entries.
    while (eventLog.size() >= LOG_LIMIT)
        eventLog.pop_back();
    // An entry's line is one line, whatever text it carries; the detail may span lines (a
    // before-and-after of settings), each entry being its own record.
    eventLog.push_front(
        LogEntry{currentTimeMs(), verbosity, platform::printableText(message), detail});
    logChanged = true;
}

Message MessageService::fromCatalogue(const std::string& lang_ref) const {
    Message message;
    message.lang_ref = lang_ref;
    message.title_en = catalogue.at("en").at(lang_ref).at("title").get<std::string>();
    message.body_en = catalogue.at("en").at(lang_ref).at("body").get<std::string>();
    message.title_de = catalogue.at("de").at(lang_ref).at("title").get<std::string>();
    message.body_de = catalogue.at("de").at(lang_ref).at("body").get<std::string>();
    return message;
}

void MessageService::addMessage(const std::string& lang_ref, Verbosity verbosity) {
    bool reserved = false;
    try {
        // The catalogue comes first: a key it lacks is an error even when already listed.
        Message message = fromCatalogue(lang_ref);
        message.verbosity = verbosity;
        {
            std::lock_guard<std::mutex> guard(stateLock);
            bool listed = std::any_of(messages.begin(), messages.end(),
                                      [&](const Message& m) { return m.lang_ref == lang_ref; });
            if (listed || pendingRefs.count(lang_ref) != 0)
                return;
            // Listeners run without the lock (they may log, or be slow); the reservation keeps
            // a concurrent add of the same key from slipping past the duplicate test meanwhile.
            pendingRefs.insert(lang_ref);
            reserved = true;
        }
        listeners.callAll(message.title_en, message.body_en);
        {
            std::lock_guard<std::mutex> guard(stateLock);
            message.id = nextId++;
            message.timestamp = currentTimeMs();
            messages.push_back(message);
            pendingRefs.erase(lang_ref);
            reserved = false;
        }
        saveMessages();
    } catch (...) {
        if (reserved) {
            std::lock_guard<std::mutex> guard(stateLock);
            pendingRefs.erase(lang_ref);
        }
        std::cout << "ERROR: Failed to add message: " << lang_ref << std::endl;
    }
}

void MessageService::deleteMessage(uint32_t id) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        auto found = std::find_if(messages.begin(), messages.end(),
                                  [id](const Message& m) { return m.id == id; });
        if (found == messages.end())
            return;
        messages.erase(found);
    }
    saveMessages();
}

void MessageService::saveMessages() {
    std::lock_guard<std::mutex> fileGuard(messagesFileLock);
    if (messagesHeld)
        return;
    json list = json::array();
    {
        std::lock_guard<std::mutex> guard(stateLock);
        for (const auto& message : messages)
            list.push_back(message);
    }
    // A file that cannot be written is silently skipped; the list in memory stays changed.
    platform::writeFileAtomically(platform::path(MESSAGES_FILE), list.dump());
}

void MessageService::saveLog() {
    std::lock_guard<std::mutex> fileGuard(logFileLock);
    json list = json::array();
    {
        std::lock_guard<std::mutex> guard(stateLock);
        for (const auto& entry : eventLog)
            list.push_back(entry);
        logChanged = false;
    }
    // Invalid UTF-8 in a caller's text is replaced rather than thrown: the log is written by
    // the saver thread and the destructor, where an exception would end the process.
    platform::writeFileAtomically(platform::path(LOG_FILE),
                                  list.dump(2, ' ', false, json::error_handler_t::replace));
}

void MessageService::holdBackSaves() {
    std::lock_guard<std::mutex> fileGuard(messagesFileLock);
    messagesHeld = true;
}

bool MessageService::savesHeldBack() const {
    return messagesHeld;
}

void MessageService::saverLoop() {
    while (running) {
        bool changed = false;
        {
            std::lock_guard<std::mutex> guard(stateLock);
            changed = logChanged;
        }
        if (changed)
            saveLog();
        if (options.afterSaverPass)
            options.afterSaverPass();
        // One wait for the whole period, so that an idle saver wakes once a period: a
        // spurious wake-up waits for the rest of it, and the destructor's notice ends it.
        std::unique_lock<std::mutex> lock(wakeLock);
        if (wake.wait_for(lock, options.saverPeriod, [this] { return !running; }))
            return;
    }
}

}  // namespace vt
