/*
 * Builds the compact JSON status answer from the controller's latest status and the service
 * version, and keeps the text. text rebuilds only when the controller's report count or the
 * version differs from those of the kept text, and otherwise returns the kept copy. The mutex
 * guards the kept fields, so all callers see a text, version and report number that belong
 * together.
 */
#include "api/StatusAnswer.h"

#include <nlohmann/json.hpp>

#include "api/JsonAnswer.h"
#include "controller/JsonNumbers.h"
#include "controller/VeltranoController.h"

namespace vt {
namespace {

// Each reading is widened from float for the JSON. The settings timestamp and the version go in as
// they stand.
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

std::string StatusAnswer::text(const VeltranoController& controller, const std::string& version) {
    std::lock_guard<std::mutex> guard(lock);
    // The controller's current report count is compared with the count of the status last turned
    // into text.
    if (built && controller.statusReports() == reportNumber && version == builtVersion)
        return builtText;
    uint64_t number = 0;
    // The number the status comes with is stored, not the count checked above. A report that
    // arrives in between makes the next call rebuild.
    const ControlStatus status = controller.getStatus(number);
    builtText = jsonText(statusView(status, version));
    builtVersion = version;
    reportNumber = number;
    built = true;
    return builtText;
}

}  // namespace vt
