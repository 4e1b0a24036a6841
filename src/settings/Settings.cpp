#include "settings/Settings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "platform/CommandRunner.h"
#include "platform/DurableFile.h"
#include "platform/Platform.h"
#include "platform/SaveFailed.h"

namespace vt {
namespace {

using nlohmann::json;

const char* const DEFAULTS_FILE = "res/settings.default.json";
// The installation's own access-point password prefix; not part of the settings document.
const char* const AP_PASSWORD_PREFIX_FILE = "res/ap-password-prefix";
const char* const MAC_FILE = "/sys/class/net/wlan0/address";
const char* const PROVISIONING_FILE = "/data/provisioning.json";
const char* const LOCAL_FILE = "/data/settings.local.json";
const char* const TEMPORARY_FILE = "/data/settings.local.json.tmp";
// The backup is copied here and moved into place, so that a kill or a power cut during the copy
// never leaves a cut backup behind.
const char* const BACKUP_TEMPORARY_FILE = "/data/settings.local.json.bak.tmp";
const char* const BACKUP_FILE = "/data/settings.local.json.bak";

// Serialises every save of the document, process-wide, the one-second wait included.
std::mutex saveLock;

json parseFile(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot open " + path);
    return json::parse(file);
}

std::string readFirstWord(const std::string& path) {
    std::ifstream file(path);
    std::string word;
    if (!file || !(file >> word))
        throw std::runtime_error("cannot read " + path);
    return word;
}

// Settings files are written readable and writable by the service's user alone.
constexpr mode_t SECRET_MODE = 0600;

void reportSaveFailure(const std::string& reason) {
    std::cout << "ERROR: Failed to save settings: " << reason << std::endl;
}

bool moveFile(const char* from, const char* to) {
    return platform::runCommand("mv " + platform::shellPath(from) + " " +
                                platform::shellPath(to)) == 0;
}

// After the backup was replaced but the local file could not be: the backup goes back to a copy
// of the local file, which still holds the document as it was before the save.
void restoreBackup() {
    std::ifstream file(platform::path(LOCAL_FILE), std::ios::binary);
    if (!file)
        return;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!platform::writeNewFile(platform::path(BACKUP_TEMPORARY_FILE), text, SECRET_MODE))
        moveFile(BACKUP_TEMPORARY_FILE, BACKUP_FILE);
}

// Puts back the values of a change (what `after` holds differently from `before`), key by key
// within each section, so that what another thread changed meanwhile elsewhere stays.
void putBack(json& document, const json& before, const json& after) {
    for (const auto& [name, changed] : after.items()) {
        auto old = before.find(name);
        if (old == before.end()) {
            document.erase(name);
            continue;
        }
        if (*old == changed)
            continue;
        json& current = document[name];
        if (!old->is_object() || !changed.is_object() || !current.is_object()) {
            current = *old;
            continue;
        }
        for (const auto& [key, value] : changed.items()) {
            auto oldValue = old->find(key);
            if (oldValue == old->end())
                current.erase(key);
            else if (*oldValue != value)
                current[key] = *oldValue;
        }
        for (const auto& [key, value] : old->items()) {
            if (!changed.contains(key))
                current[key] = value;
        }
    }
    for (const auto& [name, section] : before.items()) {
        if (!after.contains(name))
            document[name] = section;
    }
}

void eraseSecret(json& document, const char* section, const char* key) {
    if (document.is_object() && document.contains(section) && document[section].is_object()) {
        document[section].erase(key);
    }
}

}  // namespace

Settings::Settings() {
    loadDefaults();
    // Only the local file is converted; the backup is merged as it stands.
    if (!loadLocal(platform::path(LOCAL_FILE), true) &&
        !loadLocal(platform::path(BACKUP_FILE), false)) {
        std::cout << "WARNING: Failed to load settings from harddrive." << std::endl;
    }
    const std::string suffix = macSuffix();
    settings["system"]["hwid"] = makeHwid(suffix);
    settings["controller"]["ook_code"] = makeOokCode(suffix);
    std::cout << "SETTINGS:" << printable(settings) << std::endl;
    trySave();
}

Settings::~Settings() {
    try {
        trySave();
    } catch (const std::exception& error) {
        std::cout << "ERROR: final settings save failed: " << error.what() << std::endl;
    }
}

void Settings::loadDefaults() {
    try {
        settings = parseFile(DEFAULTS_FILE);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("cannot load ") + DEFAULTS_FILE + ": " + error.what());
    }
    if (!settings.is_object()) {
        throw std::runtime_error(std::string(DEFAULTS_FILE) + " does not hold a JSON object");
    }
    const std::string suffix = macSuffix();
    settings["default_ap"]["ssid"] = makeDefaultSsid(suffix);
    settings["default_ap"]["password"] = makeDefaultPassword(suffix);
    settings["controller"]["ook_code"] = makeOokCode(suffix);
    loadProvisioning();
}

void Settings::loadProvisioning() {
    json provisioning;
    try {
        provisioning = parseFile(platform::path(PROVISIONING_FILE));
    } catch (const std::exception&) {
        provisioning = nullptr;
    }
    if (!provisioning.is_object()) {
        std::cout << "WARNING: Device is not provisioned." << std::endl;
        return;
    }
    // The Wi-Fi manager reads both values as texts: anything else would stop it at start, so
    // such a value is refused and the derived one kept.
    for (const char* key : {"ssid", "password"}) {
        auto value = provisioning.find(key);
        if (value != provisioning.end() && value->is_string()) {
            settings["default_ap"][key] = *value;
        } else {
            std::cout << "WARNING: Provisioning file has no text '" << key
                      << "'; keeping the derived value." << std::endl;
        }
    }
}

bool Settings::loadLocal(const std::string& path, bool convert) {
    try {
        json local = parseFile(path);
        // Anything but an object would merge nothing and yet count as loaded: the backup would
        // go unread and the start-up save would overwrite both files with the defaults.
        if (!local.is_object())
            return false;
        merge(settings, local);
        if (convert) {
            keepLegacyFile(path, local);
            convertLegacy(settings, local);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

nlohmann::json Settings::section(const std::string& name) const {
    refuseReentry("section");
    std::lock_guard<std::mutex> guard(documentLock);
    auto found = settings.find(name);
    return found == settings.end() ? json() : *found;
}

nlohmann::json Settings::document() const {
    refuseReentry("document");
    std::lock_guard<std::mutex> guard(documentLock);
    return settings;
}

void Settings::setSection(const std::string& name, nlohmann::json value) {
    refuseReentry("setSection");
    std::lock_guard<std::mutex> guard(documentLock);
    settings[name] = std::move(value);
}

void Settings::update(const std::function<void(nlohmann::json&)>& change) {
    refuseReentry("update");
    std::lock_guard<std::mutex> guard(documentLock);
    changeLocked(change);
}

void Settings::changeLocked(const std::function<void(nlohmann::json&)>& change) {
    updatingThread = std::this_thread::get_id();
    try {
        change(settings);
    } catch (...) {
        updatingThread = std::thread::id();
        throw;
    }
    updatingThread = std::thread::id();
}

void Settings::refuseReentry(const char* call) const {
    // Only the thread inside update() can find its own id here, so the test needs no lock.
    if (updatingThread.load() == std::this_thread::get_id()) {
        throw std::logic_error(std::string("Settings::") + call +
                               " called from inside Settings::update would deadlock");
    }
}

void Settings::holdBackSaves() {
    // Inside a change this thread holds the document lock, while a save takes the save lock
    // first and the document lock second: waiting here could deadlock against it.
    refuseReentry("holdBackSaves");
    // Taking the save lock waits for a save in progress, so none finishes after this returns.
    std::lock_guard<std::mutex> guard(saveLock);
    savesHeld = true;
}

bool Settings::savesHeldBack() const {
    return savesHeld;
}

void Settings::save() {
    if (auto failure = writeFiles()) {
        reportSaveFailure(*failure);
        throw SaveFailed("Could not save the settings: " + *failure);
    }
}

bool Settings::trySave() {
    if (auto failure = writeFiles()) {
        reportSaveFailure(*failure);
        return false;
    }
    return true;
}

void Settings::saveChange(const std::function<void(nlohmann::json&)>& change) {
    refuseReentry("saveChange");
    // Held from the change to the end of the save: another thread's save in between would write
    // this change to the files before it is known whether it can be kept.
    std::lock_guard<std::mutex> guard(saveLock);
    json before;
    json after;
    {
        std::lock_guard<std::mutex> documentGuard(documentLock);
        before = settings;
        try {
            changeLocked(change);
        } catch (...) {
            settings = before;
            throw;
        }
        after = settings;
    }
    auto failure = writeFilesLocked();
    if (!failure)
        return;
    {
        std::lock_guard<std::mutex> documentGuard(documentLock);
        putBack(settings, before, after);
    }
    reportSaveFailure(*failure);
    throw SaveFailed("Could not save the settings: " + *failure);
}

std::optional<std::string> Settings::writeFiles() {
    refuseReentry("save");
    std::lock_guard<std::mutex> guard(saveLock);
    return writeFilesLocked();
}

std::optional<std::string> Settings::writeFilesLocked() {
    if (savesHeld)
        return std::nullopt;
    std::string text;
    {
        std::lock_guard<std::mutex> documentGuard(documentLock);
        // A text that is not valid UTF-8 must not cost the whole save.
        text = settings.dump(2, ' ', false, json::error_handler_t::replace);
    }
    // A directory in a file's place would swallow the moved file and report success.
    for (const char* file : {LOCAL_FILE, BACKUP_FILE}) {
        if (std::filesystem::is_directory(platform::path(file)))
            return std::string(file) + " is a directory";
    }
    // Both files hold passwords and the bot token: readable by the service alone. Each is
    // written to a temporary file created anew and moved into place, so that neither is ever
    // cut and a link planted at a temporary path is removed, never followed. Both are written
    // before either is moved: a failure to write either replaces nothing.
    const std::string temporary = platform::path(TEMPORARY_FILE);
    if (auto failure = platform::writeNewFile(temporary, text, SECRET_MODE))
        return platform::withoutRoot(*failure);
    if (auto failure =
            platform::writeNewFile(platform::path(BACKUP_TEMPORARY_FILE), text, SECRET_MODE)) {
        ::unlink(temporary.c_str());
        return platform::withoutRoot(*failure);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The backup moves first. The start reads the local file and turns to the backup only when
    // the local file is unusable, so until the local file is replaced the files load as before
    // the save, and once it is, as after it.
    if (!moveFile(BACKUP_TEMPORARY_FILE, BACKUP_FILE)) {
        ::unlink(temporary.c_str());
        return std::string("cannot move ") + BACKUP_TEMPORARY_FILE + " to " + BACKUP_FILE;
    }
    if (!moveFile(TEMPORARY_FILE, LOCAL_FILE)) {
        ::unlink(temporary.c_str());
        restoreBackup();
        platform::syncPath(platform::directoryOf(platform::path(LOCAL_FILE)));
        return std::string("cannot move ") + TEMPORARY_FILE + " to " + LOCAL_FILE;
    }
    // Before the answer: a power cut after it finds both files as answered.
    platform::syncPath(platform::directoryOf(platform::path(LOCAL_FILE)));
    return std::nullopt;
}

std::string Settings::macSuffix() {
    std::string word = readFirstWord(platform::path(MAC_FILE));
    if (word.size() < 10) {
        throw std::runtime_error("MAC address '" + word + "' in " + MAC_FILE + " is too short");
    }
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string suffix = word.substr(9);
    suffix.erase(std::remove(suffix.begin(), suffix.end(), ':'), suffix.end());
    return suffix;
}

std::string Settings::makeHwid(const std::string& suffix) {
    return "HWID_" + suffix;
}

std::string Settings::makeDefaultSsid(const std::string& suffix) {
    return "SSID_" + suffix;
}

std::string Settings::makeDefaultPassword(const std::string& suffix) {
    std::string prefix;
    try {
        prefix = readFirstWord(AP_PASSWORD_PREFIX_FILE);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("cannot read the access-point password prefix: ") +
                                 error.what());
    }
    return prefix + suffix;
}

uint32_t Settings::makeOokCode(const std::string& suffix) {
    // Every character's code as hexadecimal digits, read as one base-16 number, low 25 bits.
    // Accumulating modulo 2^64 keeps exactly those low bits for suffixes of any length.
    static const char digits[] = "0123456789abcdef";
    uint64_t number = 0;
    for (unsigned char c : suffix) {
        std::string hex;
        for (unsigned value = c; value != 0; value /= 16)
            hex.insert(hex.begin(), digits[value % 16]);
        if (hex.empty())
            hex = "0";
        for (char digit : hex) {
            number = number * 16 + static_cast<uint64_t>(std::string(digits).find(digit));
        }
    }
    return static_cast<uint32_t>(number & 0x1FFFFFF);
}

void Settings::merge(nlohmann::json& target, const nlohmann::json& source) {
    if (!source.is_object() || !target.is_object())
        return;
    for (auto& [key, value] : target.items()) {
        auto incoming = source.find(key);
        if (incoming == source.end())
            continue;
        if (incoming->type() != value.type()) {
            std::cout << "TYPE MISMATCH:" << key << " TYPEA:" << static_cast<int>(incoming->type())
                      << " TYPEB:" << static_cast<int>(value.type()) << std::endl;
            continue;
        }
        if (value.is_object()) {
            merge(value, *incoming);
        } else {
            value = *incoming;
        }
    }
}

std::string Settings::printable(const nlohmann::json& document) {
    json shown = document;
    for (const char* section : {"security", "email", "network", "default_ap"}) {
        eraseSecret(shown, section, "password");
    }
    eraseSecret(shown, "telegram", "token");
    return shown.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace vt
