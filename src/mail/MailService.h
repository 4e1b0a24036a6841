#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "mail/MailSettings.h"

namespace vt {

class Settings;
class VeltranoController;

// Status and test mails over SMTP. The service keeps the section "email" as a MailSettings
// record, and its worker sends a status mail with the board's latest readings whenever more
// than the record's interval has passed since the previous one. Each mail is handed to the
// server by a MailClient of its own.
class MailService {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Tests only: another wall clock, a shorter pass, a hook after every pass of the worker.
    // The device uses the defaults through the two-argument constructor.
    struct Options {
        WallClock wallClock = [] { return std::chrono::system_clock::now(); };
        std::chrono::milliseconds passPeriod{1000};
        std::function<void()> afterPass;
    };

    // Reads the section "email" (throws the JSON library's type error when a key is missing
    // or of the wrong kind) and starts the worker.
    MailService(Settings& settings, VeltranoController& controller);
    MailService(Settings& settings, VeltranoController& controller, Options options);
    // Ends the worker after its pass in progress (a status mail being sent is finished) and
    // prints "joined mail worker".
    ~MailService();

    MailService(const MailService&) = delete;
    MailService& operator=(const MailService&) = delete;

    // Writes the eleven keys into the section "email" and saves the settings document, then
    // puts `mail` in force and restarts the worker. A save that fails throws SaveFailed and
    // changes nothing.
    void updateSettings(const MailSettings& mail);
    // A copy of the record in force.
    MailSettings getSettings() const;
    // Sends the test mail with `mail`, which is not stored. 0 when the server accepted it,
    // otherwise libcurl's result code, -1 when no libcurl handle could be made.
    int32_t sendTestMail(const MailSettings& mail);
    // Ends the worker (waiting for its pass in progress) and starts a new one.
    void restartWorker();

private:
    void work();
    void runPass();
    bool statusMailDue(const MailSettings& mail, std::chrono::system_clock::time_point now);
    void sendStatusMail();
    void stopWorker();

    Settings& settings;
    const VeltranoController& controller;
    const Options options;

    mutable std::mutex recordLock;
    MailSettings record;  // guarded by recordLock
    // Keeps two posts of new settings from leaving one's record in force and the other's in
    // the section.
    std::mutex updateLock;

    // Start and stop of the worker, one caller at a time (HTTP workers may post at once).
    std::mutex workerLock;
    std::unique_ptr<std::thread> worker;  // guarded by workerLock
    std::atomic<bool> running{false};
    // Wakes the worker from its pause when it is to end.
    std::mutex wakeLock;
    std::condition_variable wake;

    // When the previous status mail was sent, unset until a pass first finds status mails
    // switched on. Only the worker touches it; one worker ends before the next starts, and it
    // is kept across restarts.
    std::optional<std::chrono::system_clock::time_point> lastStatusTime;
};

}  // namespace vt
