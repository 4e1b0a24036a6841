// Status, version and time: what the board last reported, the service version, the clock.

#include <iostream>

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "controller/JsonNumbers.h"
#include "controller/VeltranoController.h"
#include "system/System.h"

namespace vt {
namespace {

nlohmann::json statusView(const ControlStatus& status, const std::string& version) {
    nlohmann::json view;
    view["temperature"] = widenedFloat(status.temperature);
    view["humidity"] = widenedFloat(status.humidity);
    view["co2"] = widenedFloat(status.co2);
    view["ph"] = widenedFloat(status.ph);
    view["ec"] = widenedFloat(status.ec);
    view["nl_temp"] = widenedFloat(status.nl_temp);
    view["light"] = widenedFloat(status.light);
    view["light_percent"] = widenedFloat(status.light_percent);
    view["heating"] = widenedFloat(status.heating);
    view["dehumidify"] = widenedFloat(status.dehumidify);
    view["humidify"] = widenedFloat(status.humidify);
    view["cooler"] = widenedFloat(status.cooler);
    view["co2_vent"] = widenedFloat(status.co2_vent);
    view["fan_out"] = widenedFloat(status.fan_out);
    view["fan_rpm"] = widenedFloat(status.fan_rpm);
    view["is_day"] = widenedFloat(status.is_day);
    view["chiller"] = widenedFloat(status.chiller);
    view["dosing_ec"] = widenedFloat(status.dosing_ec);
    view["dosing_phup"] = widenedFloat(status.dosing_phup);
    view["dosing_phdown"] = widenedFloat(status.dosing_phdown);
    view["settings_timestamp"] = status.settings_timestamp;
    view["version"] = version;
    return view;
}

}  // namespace

void Api::getStatus(const httplib::Request&, httplib::Response& response) {
    // The version first: without a version file the route reports nothing.
    const std::string version = system.getVersion();
    answerJson(response, statusView(controller.getStatus(), version));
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
