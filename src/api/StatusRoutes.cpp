// Status, version and time: what the board last reported, the service version, the clock.

#include <iostream>

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "controller/VeltranoController.h"
#include "system/System.h"

namespace vt {

void Api::getStatus(const httplib::Request&, httplib::Response& response) {
    // The version first: without a version file the route reports nothing.
    const std::string version = system.getVersion();
    answerJsonText(response, statusAnswer.text(controller, version));
}

// What the service knows beside the board's record: how old the board's last report is (null
// before the first) and each timer with whether the service switches it on now.
void Api::getStatusLink(const httplib::Request&, httplib::Response& response) {
    const auto age = controller.statusReportAge();
    nlohmann::json timers = nlohmann::json::array();
    for (const auto& timer : controller.timersNow())
        timers.push_back({{"name", timer.name}, {"enabled", timer.enabled}, {"on", timer.on}});
    answerJson(response, {{"report_age_ms", age ? nlohmann::json(age->count()) : nlohmann::json()},
                          {"timers", timers}});
}

void Api::getVersion(const httplib::Request&, httplib::Response& response) {
    answerJson(response, {{"version", system.getVersion()}});
}

void Api::getTime(const httplib::Request&, httplib::Response& response) {
    answerJson(response, {{"timestamp", system.currentTimeMs()}});
}

void Api::postTime(const httplib::Request& request, httplib::Response&) {
    nlohmann::json body = parseBody(request);
    const uint64_t timestamp = decimalFromText(body["timestamp"].get<std::string>());
    std::cout << "POSTED TIME" << timestamp << std::endl;
    std::cout << "SYSTEM TIME" << system.currentTimeMs() << std::endl;
    system.setTime(timestamp);
    controller.setTime(timestamp);
}

}  // namespace vt
