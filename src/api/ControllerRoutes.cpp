// The climate-control settings of the board and the switching timers.

#include <iostream>

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "controller/ControlSettings.h"
#include "controller/JsonNumbers.h"
#include "controller/Timer.h"
#include "controller/VeltranoController.h"
#include "records/Diary.h"
#include "settings/Settings.h"

namespace vt {
namespace {

// The record as the web interface reads it: every field but ook_code at its key path, the
// flags as booleans, the timestamp as a number and an always empty "timers".
nlohmann::json controllerView(const ControlSettings& record) {
    nlohmann::json view = nlohmann::json::object();
    for (const ControlSettingsField& field : CONTROL_SETTINGS_FIELDS)
        jsonAtPath(view, field.key) = fieldValue(record, field);
    for (const ControlSettingsFlag& flag : CONTROL_SETTINGS_FLAGS)
        jsonAtPath(view, flag.key) = (record.flags & flag.mask) != 0;
    view["timers"] = nlohmann::json::array();
    view["timestamp"] = record.timestamp;
    return view;
}

// The whole record from a posted body, read completely before anything changes: the flags,
// the numeric fields in record order, the radio code from the section, then the timestamp
// (a decimal text). Throws at the first key that is missing or of the wrong kind.
ControlSettings controllerFromBody(nlohmann::json body, const nlohmann::json& section) {
    ControlSettings record{};
    for (const ControlSettingsFlag& flag : CONTROL_SETTINGS_FLAGS) {
        if (jsonToBool(jsonAtPath(body, flag.key)))
            record.flags |= flag.mask;
    }
    for (const ControlSettingsField& field : CONTROL_SETTINGS_FIELDS)
        setField(record, field, jsonAtPath(body, field.key));
    record.ook_code = jsonToU32(section.at("ook_code"));
    record.timestamp = decimalFromText(body["timestamp"].get<std::string>());
    return record;
}

}  // namespace

void Api::getSettingsController(const httplib::Request&, httplib::Response& response) {
    answerJson(response, controllerView(controller.getSettings()));
}

void Api::postSettingsController(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    std::cout << "POSTED settings" << printableBody(body, 2) << std::endl;
    const nlohmann::json before = settings.section("controller");
    const ControlSettings record = controllerFromBody(body, before);
    controller.setSettings(record);
    diary.addControlChange(before, settings.section("controller"));
    answerEmptyObject(response);
}

void Api::getTimers(const httplib::Request&, httplib::Response& response) {
    nlohmann::json list = nlohmann::json::array();
    for (const Timer& timer : controller.timers())
        list.push_back(timer);
    answerJson(response, list);
}

void Api::postTimers(const httplib::Request& request, httplib::Response& response) {
    std::cout << printableRawBody(request.body) << std::endl;
    // Not an array: the library's "type must be array" error, before any change.
    std::vector<Timer> timers = parseBody(request).get<std::vector<Timer>>();
    controller.setTimers(std::move(timers));
    answerEmptyObject(response);
}

}  // namespace vt
