#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/Api.h"
#include "mail/MailService.h"
#include "network/NetworkManager.h"
#include "records/Datastorage.h"
#include "records/Diary.h"
#include "service/HttpServer.h"
#include "service/RequestLimits.h"
#include "support/ControllerHarness.h"
#include "support/PortClaim.h"
#include "system/System.h"
#include "telegram/TelegramBot.h"

namespace vt::test {

// The API with the components built so far, in a sandbox, served on a free local port the way
// the service serves it (same limits and pre-routing check). The controller's UART is the
// pseudo-terminal of a ControllerHarness: the test steps the board to see the commands that
// handlers and the activity watcher queue.
class ApiHarness {
public:
    // Builds the bot the API is given (none when empty) from the harness's parts; the harness
    // keeps it and destroys it in the service's order, after the API, before the parts.
    using TelegramFactory = std::function<std::unique_ptr<TelegramBot>(ControllerHarness&)>;

    explicit ApiHarness(Api::Options options = quickOptions(), TelegramFactory telegram = {});
    ~ApiHarness();
    ApiHarness(const ApiHarness&) = delete;
    ApiHarness& operator=(const ApiHarness&) = delete;

    // A watcher that looks every 20 ms and counts a client active for 400 ms; the update view
    // waits at most 300 ms for the board.
    static Api::Options quickOptions();

    ControllerHarness& parts() { return harness; }
    Settings& settings() { return harness.settings(); }
    VeltranoController& controller() { return harness.controller(); }
    Diary& diary() { return *diaryObject; }
    MailService& mail() { return *mailService; }
    Api& api() { return *apiObject; }
    NetworkManager& network() { return *networkObject; }
    int port() const { return httpPort; }
    httplib::Client client() const;

    // Turns security on with this user and password and logs in; returns the token.
    std::string enableSecurity(const std::string& user = "admin",
                               const std::string& password = "secret");

private:
    ControllerHarness harness;
    std::unique_ptr<Diary> diaryObject;
    std::unique_ptr<System> systemObject;
    std::unique_ptr<Datastorage> storage;
    std::unique_ptr<NetworkManager> networkObject;
    std::unique_ptr<MailService> mailService;
    std::unique_ptr<TelegramBot> telegramBot;
    std::unique_ptr<Api> apiObject;
    HttpServer server{RequestLimits::pace()};
    std::thread listener;
    int httpPort = 0;
    // The discovery port, claimed for as long as the harness lives.
    PortClaim discoveryPort;
};

}  // namespace vt::test
