// The device's identity and user-interface switches (section "system") and the simple-mode
// climate targets of the web interface (section "climate"): stored as sent, returned as stored.

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "controller/JsonNumbers.h"
#include "records/Diary.h"
#include "records/MessageService.h"
#include "settings/Settings.h"

namespace vt {
namespace {

using json = nlohmann::json;

// Copies of `keys` of the section `name`, read through the mutable accessor: a key the section
// lacks is answered as null and is from then on in the document as null.
json sectionView(Settings& settings, const char* name, const std::vector<const char*>& keys) {
    json view = json::object();
    settings.update([&](json& document) {
        json& section = document[name];
        for (const char* key : keys)
            view[key] = section[key];
    });
    return view;
}

json generalView(Settings& settings) {
    return sectionView(settings, "system", {"hwid", "name", "description"});
}

// How one climate value is read from a posted body and stored.
enum class ClimateKind { Boolean, U32, F32 };

struct ClimateValue {
    const char* group;  // nullptr for a top-level key
    const char* key;
    ClimateKind kind;
};

// The nineteen values in the order they are read.
const ClimateValue CLIMATE_VALUES[] = {
    {nullptr, "is_tent", ClimateKind::Boolean},    {nullptr, "has_lights", ClimateKind::Boolean},
    {nullptr, "has_co2", ClimateKind::Boolean},    {nullptr, "enable_lights", ClimateKind::Boolean},
    {nullptr, "enable_co2", ClimateKind::Boolean}, {"daynight", "day", ClimateKind::U32},
    {"daynight", "night", ClimateKind::U32},       {"day", "temperature", ClimateKind::F32},
    {"day", "humidity", ClimateKind::F32},         {"night", "temperature", ClimateKind::F32},
    {"night", "humidity", ClimateKind::F32},       {"lights", "sunrise", ClimateKind::F32},
    {"lights", "sunset", ClimateKind::F32},        {"lights", "maxtemp", ClimateKind::F32},
    {"fan", "min_speed", ClimateKind::F32},        {"fan", "max_speed_day", ClimateKind::F32},
    {"fan", "max_speed_night", ClimateKind::F32},  {nullptr, "co2", ClimateKind::U32},
    {nullptr, "co2fan", ClimateKind::U32},
};

json& climateSlot(json& object, const ClimateValue& value) {
    return value.group == nullptr ? object[value.key] : object[value.group][value.key];
}

json convertedClimateValue(const json& raw, ClimateKind kind) {
    switch (kind) {
        case ClimateKind::Boolean:
            return jsonToBool(raw);
        case ClimateKind::U32:
            return jsonToU32(raw);
        case ClimateKind::F32:
            return widenedFloat(jsonToF32(raw));
    }
    return nullptr;
}

// All nineteen values of a posted body, each read and converted, before any of them is
// stored: a body that fails at any value changes nothing.
std::vector<std::pair<const ClimateValue*, json>> climateFromBody(json body) {
    std::vector<std::pair<const ClimateValue*, json>> converted;
    for (const ClimateValue& value : CLIMATE_VALUES)
        converted.emplace_back(&value, convertedClimateValue(climateSlot(body, value), value.kind));
    return converted;
}

}  // namespace

void Api::getSettingsGeneral(const httplib::Request&, httplib::Response& response) {
    answerJson(response, generalView(settings));
}

void Api::getInfo(const httplib::Request&, httplib::Response& response) {
    std::cout << "GET INFO" << std::endl;
    answerJson(response, generalView(settings));
}

void Api::getSettingsSystem(const httplib::Request&, httplib::Response& response) {
    answerJson(response, sectionView(settings, "system",
                                     {"hwid", "name", "description", "advanced_mode", "configured",
                                      "webcamrotation"}));
}

void Api::postSettingsSystem(const httplib::Request& request, httplib::Response& response) {
    json body = parseBody(request);
    std::cout << printableBody(body, 2) << std::endl;
    // Copied without type checks; a body that is no object (null aside) fails here, before
    // anything is stored.
    json copied = json::object();
    for (const char* key : {"name", "description", "advanced_mode", "configured", "webcamrotation"})
        copied[key] = body[key];
    settings.saveChange([&](json& document) {
        for (const auto& [key, value] : copied.items())
            document["system"][key] = value;
    });
    answerEmptyObject(response);
}

void Api::getSettingsClimate(const httplib::Request&, httplib::Response& response) {
    json view = json::object();
    settings.update([&](json& document) {
        json& climate = document["climate"];
        for (const char* key :
             {"is_tent", "has_lights", "has_co2", "enable_lights", "enable_co2", "co2", "co2fan"})
            view[key] = climate[key];
        view["daynight"] = {{"day", climate["daynight"]["day"]},
                            {"night", climate["daynight"]["night"]}};
        for (const char* phase : {"day", "night"}) {
            view[phase] = {{"temperature", climate[phase]["temperature"]},
                           {"humidity", climate[phase]["humidity"]}};
        }
        view["lights"] = {{"sunrise", climate["lights"]["sunrise"]},
                          {"sunset", climate["lights"]["sunset"]},
                          {"maxtemp", climate["lights"]["maxtemp"]}};
        view["fan"] = {{"min_speed", climate["fan"]["min_speed"]},
                       {"max_speed_day", climate["fan"]["max_speed_day"]},
                       {"max_speed_night", climate["fan"]["max_speed_night"]}};
    });
    answerJson(response, view);
}

void Api::postSettingsClimate(const httplib::Request& request, httplib::Response& response) {
    const std::string before = jsonText(settings.section("climate"), 2);
    json body = parseBody(request);
    std::cout << "POSTED CLIMATE settings" << printableBody(body, 2) << std::endl;
    const auto values = climateFromBody(body);
    settings.saveChange([&](json& document) {
        // Built aside and put in place whole: a section that holds a non-object where a group
        // belongs fails here without a half change.
        json climate = document["climate"];
        for (const auto& [value, converted] : values)
            climateSlot(climate, *value) = converted;
        document["climate"] = std::move(climate);
    });
    const std::string after = jsonText(settings.section("climate"), 2);
    messageService.log("Climate settings have been changed",
                       "OLD:\n\n" + before + "\n\nNEW:\n" + after, VERBOSITY_INFO);
    diary.addClimateChange(json::parse(before), json::parse(after));
    answerEmptyObject(response);
}

}  // namespace vt
