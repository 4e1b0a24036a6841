#include "support/ApiHarness.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/Platform.h"
#include "service/RequestLimits.h"
#include "support/ServiceProcess.h"

namespace vt::test {

using namespace std::chrono_literals;

ApiHarness::ApiHarness(Api::Options options, TelegramFactory telegram) {
    harness.start();
    diaryObject = std::make_unique<Diary>();
    System::Options quickSystem;
    quickSystem.pass = 20ms;
    // The reboot is recorded, never run: the pause before it only slows the routes down.
    quickSystem.rebootPause = 10ms;
    systemObject = std::make_unique<System>(harness.controller(), harness.messages(), *diaryObject,
                                            harness.settings(), quickSystem);
    storage = std::make_unique<Datastorage>(harness.controller());
    // Its scripts and tools are recorded, never run; discovery listens on a claimed port.
    platform::Ports ports = platform::ports();
    ports.udp = static_cast<uint16_t>(discoveryPort.port());
    platform::setPorts(ports);
    networkObject = std::make_unique<NetworkManager>(harness.settings(), harness.controller(),
                                                     harness.messages());
    mailService = std::make_unique<MailService>(harness.settings(), harness.controller());
    if (telegram)
        telegramBot = telegram(harness);
    if (telegramBot) {
        apiObject = std::make_unique<Api>(
            harness.settings(), harness.controller(), *storage, *systemObject, *networkObject,
            *mailService, harness.messages(), *diaryObject, *telegramBot, std::move(options));
    } else {
        apiObject = std::make_unique<Api>(harness.settings(), harness.controller(), *storage,
                                          *systemObject, *networkObject, *mailService,
                                          harness.messages(), *diaryObject, std::move(options));
    }
    RequestLimits::apply(server);
    RequestLimits::checkApiHeadsWith(server, *apiObject);
    apiObject->init(server);
    httpPort = server.bind_to_any_port("127.0.0.1");
    if (httpPort <= 0)
        throw std::runtime_error("no free port for the API");
    listener = std::thread([this] { server.listen_after_bind(); });
    if (!waitUntil([this] { return server.is_running(); }, test::PATIENT_WAIT_MS))
        throw std::runtime_error("the API server did not start");
}

ApiHarness::~ApiHarness() {
    server.stop();
    if (listener.joinable())
        listener.join();
    apiObject.reset();
    telegramBot.reset();
    mailService.reset();
    networkObject.reset();
    platform::setPorts(platform::Ports{});
    storage.reset();
    systemObject.reset();
    diaryObject.reset();
}

Api::Options ApiHarness::quickOptions() {
    Api::Options options;
    options.activityWindow = 400ms;
    options.watchPeriod = 20ms;
    // The harness's board sends no status unless a test makes it: the update view answers
    // after this short wait instead of the device's 30 s.
    options.updateWait = 300ms;
    options.updatePoll = 10ms;
    return options;
}

httplib::Client ApiHarness::client() const {
    httplib::Client client("127.0.0.1", httpPort);
    // Generous: a route that hashes a password takes seconds under emulation on a loaded machine.
    client.set_read_timeout(60, 0);
    return client;
}

std::string ApiHarness::enableSecurity(const std::string& user, const std::string& password) {
    apiObject->tokens().update({true, user, password});
    nlohmann::json body = {{"user", user}, {"password", password}};
    auto answer = client().Post("/api/auth/login", body.dump(), "application/json");
    if (!answer || answer->status != 200)
        throw std::runtime_error("login failed");
    return nlohmann::json::parse(answer->body).at("token").get<std::string>();
}

}  // namespace vt::test
