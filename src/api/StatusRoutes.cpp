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
// before the first), each timer with whether the service switches it on now, and the sensor
// failures that stand, each with the status key of its reading and the time of its report.
void Api::getStatusLink(const httplib::Request&, httplib::Response& response) {
    const auto age = controller.statusReportAge();
    nlohmann::json timers = nlohmann::json::array();
    for (const auto& timer : controller.timersNow())
        timers.push_back({{"name", timer.name}, {"enabled", timer.enabled}, {"on", timer.on}});
    nlohmann::json errors = nlohmann::json::array();
    for (const auto& error : controller.sensorErrors())
        errors.push_back({{"reading", error.reading}, {"since_ms", error.sinceMs}});
    answerJson(response, {{"report_age_ms", age ? nlohmann::json(age->count()) : nlohmann::json()},
                          {"sensor_errors", errors},
                          {"timers", timers}});
}

// The grower has seen a sensor failure: {"reading": status key}. A key no failure can concern
// is refused with 400.
void Api::postSensorErrorDismiss(const httplib::Request& request, httplib::Response& response) {
    const nlohmann::json body = parseBody(request);
    const auto reading = body.find("reading");
    if (reading == body.end() || !reading->is_string() ||
        !controller.dismissSensorError(reading->get<std::string>())) {
        answerError(response, 400, "No sensor reports failures under this name.");
        return;
    }
    answerEmptyObject(response);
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
