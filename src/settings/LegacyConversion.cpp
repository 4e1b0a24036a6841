// The conversion of a local settings file of the earlier layout, in which every climate value
// lived in one section "control", into the current "climate" and "controller" sections.

#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>

#include "platform/DurableFile.h"
#include "settings/Settings.h"

namespace vt {
namespace {

using nlohmann::json;

const char* const LEGACY_SUFFIX = ".legacy";

// The values that the controller reads at start but the conversion does not derive: the first
// start after it keeps what the document held (the defaults), so the controller can be built.
const char* const KEPT_CONTROLLER_KEYS[] = {"/heater/day/powerlevel", "/heater/night/powerlevel",
                                            "/zkt_ook"};

bool isLegacy(const json& local) {
    return local.is_object() && local.contains("control");
}

// A legacy value the conversion copies as it is, whatever its kind; a missing one throws.
const json& legacyValue(const json& control, const char* path) {
    return control.at(json::json_pointer(path));
}

// A legacy value the conversion computes with, as a 32-bit float.
float legacyNumber(const json& control, const char* path) {
    const json& value = legacyValue(control, path);
    if (!value.is_number()) {
        throw json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    const double number = value.get<double>();
    // Beyond the float range the conversion would be undefined; the board takes infinity.
    if (std::fabs(number) > std::numeric_limits<float>::max())
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(number));
    return static_cast<float>(number);
}

// The exact value of a 32-bit result as a JSON floating-point number (20.299999237060547).
json widened(float value) {
    return json(static_cast<double>(value));
}

json convertedClimate(const json& control) {
    return {
        {"has_lights", true},
        {"has_co2", true},
        {"is_tent", false},
        {"enable_lights", true},
        {"enable_co2", true},
        {"daynight",
         {{"day", legacyValue(control, "/lights/on")},
          {"night", legacyValue(control, "/lights/off")}}},
        {"day",
         {{"humidity", legacyValue(control, "/day/humidity")},
          {"temperature", legacyValue(control, "/day/temp")}}},
        {"night",
         {{"humidity", legacyValue(control, "/night/humidity")},
          {"temperature", legacyValue(control, "/night/temp")}}},
        {"lights", {{"maxtemp", 0.0}, {"sunrise", 0.0}, {"sunset", 0.0}}},
        {"fan", {{"min_speed", 0.0}, {"max_speed_day", 100.0}, {"max_speed_night", 100.0}}},
        {"co2", legacyValue(control, "/co2")},
    };
}

// The switch points follow from the five legacy targets; everything else is a fixed starting
// point. The constants take the kinds of the defaults file (unsigned integers, and lights.max a
// float): a value of another kind would be dropped by the merge at the next start.
json convertedController(const json& control) {
    const float dayTemperature = legacyNumber(control, "/day/temp");
    const float nightTemperature = legacyNumber(control, "/night/temp");
    const float dayHumidity = legacyNumber(control, "/day/humidity");
    const float nightHumidity = legacyNumber(control, "/night/humidity");
    const float co2Target = legacyNumber(control, "/co2");
    const float dutyTotal = legacyNumber(control, "/heater/duty_total");
    const float dutyOn = legacyNumber(control, "/heater/duty_on");
    return {
        {"daynight",
         {{"day", legacyValue(control, "/lights/on")},
          {"night", legacyValue(control, "/lights/off")}}},
        {"heater",
         {{"day", {{"on", widened(dayTemperature - 2.0f)}, {"off", widened(dayTemperature)}}},
          {"night", {{"on", widened(nightTemperature - 2.0f)}, {"off", widened(nightTemperature)}}},
          {"powerlevel", widened(dutyTotal / dutyOn * 100.0f)},
          {"enabled", true}}},
        {"dehumidifier",
         {{"day",
           {{"on", widened(dayHumidity + 10.0f)},
            {"off", widened(dayHumidity - 10.0f)},
            {"limit", widened(dayTemperature - 4.0f)}}},
          {"night",
           {{"on", widened(nightHumidity + 10.0f)},
            {"off", widened(nightHumidity - 10.0f)},
            {"limit", widened(nightTemperature - 4.0f)}}},
          {"enabled", true}}},
        {"humidifier",
         {{"day", {{"on", 50.0}, {"off", 60.0}}},
          {"night", {{"on", 50.0}, {"off", 60.0}}},
          {"enabled", false}}},
        {"cooler",
         {{"day", {{"on", 30.0}, {"off", 20.0}}},
          {"night", {{"on", 30.0}, {"off", 20.0}}},
          {"enabled", false}}},
        {"co2",
         {{"on", widened(co2Target - 100.0f)},
          {"off", widened(co2Target + 100.0f)},
          {"ventilated", false},
          {"interval", 60u},
          {"duration", 5u},
          {"fanspeed", 10.0},
          {"dayonly", true},
          {"enabled", true}}},
        {"lights",
         {{"sunrise", 15.0},
          {"sunset", 15.0},
          {"softlimit", widened(dayTemperature)},
          {"hardlimit", widened(dayTemperature + 2.0f)},
          {"controlspeed", 0.01},
          {"max", 100.0},
          {"enabled", true}}},
        {"fan",
         {{"enabled", false},
          {"mode", 1u},
          {"dayspeed", 70.0},
          {"nightspeed", 50.0},
          {"min_speed", 10.0},
          {"controlspeed", 0.01},
          {"day",
           {{"temperature", {{"min", 20.0}, {"max", 25.0}}},
            {"humidity", {{"min", 50.0}, {"max", 70.0}}},
            {"max_speed", 100.0}}},
          {"night",
           {{"temperature", {{"min", 15.0}, {"max", 20.0}}},
            {"humidity", {{"min", 60.0}, {"max", 70.0}}},
            {"max_speed", 100.0}}}}},
        {"doser",
         {{"enabled", false},
          {"ec_target", 1.3},
          {"ec_amount", 10.0},
          {"ph_target", 5.8},
          {"ph_amount", 2.0},
          {"premix", 10.0},
          {"postmix", 60.0},
          {"interval", 30.0}}},
        {"chiller", {{"on", 20.0}, {"off", 18.0}, {"enabled", false}}},
        {"disable_leds", true},
        {"ook_code", legacyValue(control, "/ook_code")},
        {"timestamp", legacyValue(control, "/timestamp")},
    };
}

void keepControllerValues(json& converted, const json& previous) {
    for (const char* key : KEPT_CONTROLLER_KEYS) {
        const json::json_pointer path(key);
        if (previous.is_object() && previous.contains(path))
            converted[path] = previous.at(path);
    }
}

}  // namespace

void Settings::convertLegacy(nlohmann::json& document, const nlohmann::json& local) {
    if (!isLegacy(local))
        return;
    const json& control = local["control"];
    if (control.at("timestamp").get<std::string>() == "0")
        return;
    std::cout << "Converting legacy settings" << std::endl;
    document["climate"] = convertedClimate(control);
    json controller = convertedController(control);
    keepControllerValues(controller, document["controller"]);
    document["controller"] = std::move(controller);
    document["system"]["advanced_mode"] = false;
    document["system"]["configured"] = true;
    std::cout << printable(document) << std::endl;
}

void Settings::keepLegacyFile(const std::string& path, const nlohmann::json& local) {
    if (!isLegacy(local))
        return;
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The old file holds the same secrets as the settings files: the service's alone.
    if (!file || platform::replaceFile(path + LEGACY_SUFFIX, text, 0600)) {
        std::cout << "WARNING: Could not keep the legacy settings file as " << path << LEGACY_SUFFIX
                  << std::endl;
    }
}

}  // namespace vt
