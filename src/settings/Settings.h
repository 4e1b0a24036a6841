#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace vt {

// The whole configuration as one JSON document, built from the defaults file, values derived
// from the Wi-Fi MAC address, the provisioning file and the local settings file (or its backup).
//
// The document is shared by HTTP workers, the Telegram poll, the Wi-Fi checker and others, so
// nobody gets a reference into it: readers take copies, writers change it under the lock.
class Settings {
public:
    // Loads and merges the document and saves it once. Throws std::runtime_error when the
    // defaults file or the MAC address cannot be read.
    Settings();
    // Saves once more, unless saving was held back (factory reset).
    ~Settings();

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // A copy of one top-level section (null when it does not exist).
    nlohmann::json section(const std::string& name) const;
    // A copy of the whole document.
    nlohmann::json document() const;
    // Replaces one top-level section.
    void setSection(const std::string& name, nlohmann::json value);
    // Runs `change` on the document under the lock, so a read-modify-write is never torn.
    // `change` must not call back into this object: such a call (update, section, document,
    // setSection, save, holdBackSaves) would wait for a lock its own thread holds, or take the
    // save lock after the document lock against a concurrent save, so it throws
    // std::logic_error instead, and update() passes that on to its caller.
    void update(const std::function<void(nlohmann::json& document)>& change);

    // Writes the document to the local settings file and its backup (both readable by the
    // service alone); serialised process-wide. A save that cannot complete prints
    // "ERROR: Failed to save settings: <reason>", leaves both files as they were, and throws
    // SaveFailed("Could not save the settings: <reason>"), which the API answers with status
    // 500. The document keeps the change (saveChange() takes it back).
    void save();
    // save() for callers that no one answers (start-up, shutdown, worker threads): a failure is
    // printed and returns false instead of throwing.
    bool trySave();
    // Runs `change` on the document (as update() does) and saves, as one step that no other
    // save can split. When the save fails, every value the change set is put back as it was
    // (values others changed meanwhile elsewhere stay), so that neither the running service nor
    // a later save keeps what the grower was told is not kept, and SaveFailed is thrown as by
    // save(). A change that throws is taken back whole and its exception passed on.
    void saveChange(const std::function<void(nlohmann::json& document)>& change);

    // After a factory reset the files must stay deleted: every later save does nothing. Waits
    // for a save in progress. Refused (std::logic_error) from inside update().
    void holdBackSaves();
    bool savesHeldBack() const;

    // Values derived from the MAC address suffix (the last three octets, upper case, no ':').
    static std::string macSuffix();
    static std::string makeHwid(const std::string& suffix);
    static std::string makeDefaultSsid(const std::string& suffix);
    static std::string makeDefaultPassword(const std::string& suffix);
    static uint32_t makeOokCode(const std::string& suffix);

    // Merges `source` into `target` by the kind rules (see Settings.cpp).
    static void merge(nlohmann::json& target, const nlohmann::json& source);

    // The document as printed after "SETTINGS:": indented, secrets left out.
    static std::string printable(const nlohmann::json& document);

    // Turns a local file of the earlier layout (all climate values in one section "control")
    // into the current "climate" and "controller" sections of `document`; a current file, or a
    // legacy one whose timestamp is "0", changes nothing. Throws the JSON library's errors when
    // the legacy section lacks a value it reads or holds one of the wrong kind.
    static void convertLegacy(nlohmann::json& document, const nlohmann::json& local);

private:
    void loadDefaults();
    void loadProvisioning();
    bool loadLocal(const std::string& path, bool convert);
    // A local file of the earlier layout is copied aside before the first save replaces it.
    static void keepLegacyFile(const std::string& path, const nlohmann::json& local);
    void refuseReentry(const char* call) const;
    // The save itself: why it failed, or nothing.
    std::optional<std::string> writeFiles();
    // writeFiles() for a caller that holds the save lock.
    std::optional<std::string> writeFilesLocked();
    // Runs `change` for a caller that holds the document lock.
    void changeLocked(const std::function<void(nlohmann::json& document)>& change);

    mutable std::mutex documentLock;
    nlohmann::json settings;
    std::atomic<bool> savesHeld{false};
    // The thread running a change inside update(), so that a call back from it fails loudly.
    std::atomic<std::thread::id> updatingThread{};
};

}  // namespace vt
