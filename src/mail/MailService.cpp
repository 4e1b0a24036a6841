/*
 * Keeps the mail settings record and runs a worker thread that sends status mails on a schedule.
 * The worker loops over runPass, which reads a copy of the record, checks whether the interval has
 * passed since lastStatusTime and, if so, sends one mail through a fresh MailClient. Settings
 * changes are saved, put in force under recordLock, and then take effect by restarting the worker,
 * which joins the old thread before starting a new one.
 */
#include "mail/MailService.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <utility>

#include "controller/VeltranoController.h"
#include "mail/MailClient.h"
#include "mail/MailPages.h"
#include "settings/Settings.h"

namespace vt {
namespace {

constexpr int64_t NANOSECONDS_PER_MILLISECOND = 1000000;

}  // namespace

MailService::MailService(Settings& settings, VeltranoController& controller)
    : MailService(settings, controller, Options()) {}

MailService::MailService(Settings& settings, VeltranoController& controller, Options options)
    : settings(settings), controller(controller), options(std::move(options)) {
    // The record must be read before the worker starts, since the first pass reads it through
    // getSettings.
    record = MailSettings::fromSection(settings.section("email"));
    restartWorker();
}

MailService::~MailService() {
    std::lock_guard<std::mutex> guard(workerLock);
    if (worker) {
        stopWorker();
        std::cout << "joined mail worker" << std::endl;
    }
}

void MailService::updateSettings(const MailSettings& mail) {
    std::lock_guard<std::mutex> update(updateLock);
    std::cout << "STILL HERE" << std::endl;
    // Saved first: settings that cannot be kept never reach the scheduler.
    settings.saveChange([&mail](nlohmann::json& document) { mail.writeTo(document["email"]); });
    {
        std::lock_guard<std::mutex> guard(recordLock);
        record = mail;
    }
    restartWorker();
}

MailSettings MailService::getSettings() const {
    std::lock_guard<std::mutex> guard(recordLock);
    return record;
}

int32_t MailService::sendTestMail(const MailSettings& mail) {
    MailClient client(mail);
    const std::string page = testMailPage();
    std::cout << page << std::endl;
    return client.send(mail.sender_mail, mail.receiver_mail, "Veltrano Testmail", mail.sender_name,
                       page);
}

void MailService::restartWorker() {
    // Holding workerLock across stop and start keeps two concurrent restarts from both joining or
    // both creating a thread.
    std::lock_guard<std::mutex> guard(workerLock);
    if (worker)
        stopWorker();
    // Set before the thread exists, so the new work loop does not see the false left by stopWorker
    // and end at once.
    running = true;
    worker = std::make_unique<std::thread>([this] { work(); });
}

void MailService::stopWorker() {
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        // Changing the flag under wakeLock means the worker is either before its predicate check
        // or already waiting, so the notify that follows cannot be lost.
        running = false;
    }
    wake.notify_all();
    worker->join();
    worker.reset();
}

void MailService::work() {
    while (running) {
        runPass();
        if (options.afterPass)
            options.afterPass();
        std::unique_lock<std::mutex> lock(wakeLock);
        // Returns early only when running turns false; otherwise the next pass starts after
        // passPeriod.
        wake.wait_for(lock, options.passPeriod, [this] { return !running; });
    }
}

void MailService::runPass() {
    const MailSettings mail = getSettings();
    // An interval of 0 means no status mails: the worker only wakes once a pass.
    if (!mail.enabled || mail.statusinterval == 0)
        return;
    // The first enabled pass only starts the clock, so the first status mail goes out one interval
    // later, not immediately.
    if (!lastStatusTime)
        lastStatusTime = options.wallClock();
    if (!statusMailDue(mail, options.wallClock()))
        return;
    try {
        sendStatusMail();
    } catch (const std::exception& error) {
        // A settings section that lost a key must not end the process from this thread.
        std::cerr << "Status mail not sent: " << error.what() << std::endl;
    }
    // Set after every attempt, whether the send failed or threw, so the next try comes one full
    // interval later.
    lastStatusTime = options.wallClock();
}

bool MailService::statusMailDue(const MailSettings& mail,
                                std::chrono::system_clock::time_point now) {
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - *lastStatusTime).count();
    // An interval too long to count in signed 64-bit nanoseconds is never over; multiplying
    // it would wrap around and send a mail on every pass.
    constexpr uint64_t longestInterval =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / NANOSECONDS_PER_MILLISECOND);
    if (mail.statusinterval > longestInterval)
        return false;
    // Example: an interval of 60000 ms is 60,000,000,000 ns; the mail is due once more than that
    // has elapsed since lastStatusTime.
    return elapsed > static_cast<int64_t>(mail.statusinterval) * NANOSECONDS_PER_MILLISECOND;
}

void MailService::sendStatusMail() {
    const MailSettings mail = getSettings();
    MailClient client(mail);
    const ControlStatus status = controller.getStatus();
    const uint32_t hydrosensor = controller.getPairing().hydrosensor;
    const std::string page = statusMailPage(status, hydrosensor, [this](const std::string& output) {
        // A missing section, key or non-boolean value throws here and is caught by runPass.
        return settings.section("controller")[output]["enabled"].get<bool>();
    });
    std::cout << page << std::endl;
    client.send(mail.sender_mail, mail.receiver_mail, "Veltrano Status", mail.sender_name, page);
}

}  // namespace vt
