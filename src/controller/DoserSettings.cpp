/*
 * Converts the doser's dose entries, rules, settings and calibration to and from JSON for the
 * library's automatic lookup, so reading a DoserSettings descends through the rule and entry
 * converters below.
 */
#include "controller/DoserSettings.h"

#include <string>

#include "controller/JsonNumbers.h"

namespace vt {

void to_json(nlohmann::json& j, const DoseEntry& entry) {
    j = nlohmann::json{{"module_num", entry.module_num},
                       {"pump_num", entry.pump_num},
                       {"dosage", widenedFloat(entry.dosage)}};
}

// Each reader fills a local value and assigns it only after every key has been read, so a missing
// or mistyped key throws and leaves the target unchanged.
void from_json(const nlohmann::json& j, DoseEntry& entry) {
    DoseEntry read;
    read.module_num = jsonToU32(j.at("module_num"));
    read.pump_num = jsonToU32(j.at("pump_num"));
    read.dosage = jsonToF32(j.at("dosage"));
    entry = read;
}

void to_json(nlohmann::json& j, const DoserRule& rule) {
    j = nlohmann::json{
        {"enabled", rule.enabled}, {"target", widenedFloat(rule.target)}, {"dose", rule.dose}};
}

void from_json(const nlohmann::json& j, DoserRule& rule) {
    DoserRule read;
    read.enabled = jsonToBool(j.at("enabled"));
    read.target = jsonToF32(j.at("target"));
    // Each element goes through the DoseEntry reader, so one bad entry rejects the whole rule.
    read.dose = j.at("dose").get<std::vector<DoseEntry>>();
    rule = std::move(read);
}

void to_json(nlohmann::json& j, const DoserSettings& settings) {
    j = nlohmann::json{{"ecup", settings.ecup},
                       {"phup", settings.phup},
                       {"phdown", settings.phdown},
                       {"mix", settings.mix},
                       {"premix", widenedFloat(settings.premix)},
                       {"postmix", widenedFloat(settings.postmix)},
                       {"interval", widenedFloat(settings.interval)}};
}

void from_json(const nlohmann::json& j, DoserSettings& settings) {
    DoserSettings read;
    read.ecup = j.at("ecup").get<DoserRule>();
    read.phup = j.at("phup").get<DoserRule>();
    read.phdown = j.at("phdown").get<DoserRule>();
    read.mix = jsonToBool(j.at("mix"));
    read.premix = jsonToF32(j.at("premix"));
    read.postmix = jsonToF32(j.at("postmix"));
    read.interval = jsonToF32(j.at("interval"));
    settings = std::move(read);
}

// Writes the twelve values as objects module1 to module3, each keyed pump1 to pump4, the same
// layout from_json reads back.
void to_json(nlohmann::json& j, const DoserCalibration& calibration) {
    j = nlohmann::json::object();
    for (uint32_t module = 1; module <= 3; ++module) {
        nlohmann::json pumps = nlohmann::json::object();
        for (uint32_t pump = 1; pump <= 4; ++pump) {
            pumps["pump" + std::to_string(pump)] = widenedFloat(calibration.at(module, pump));
        }
        j["module" + std::to_string(module)] = std::move(pumps);
    }
}

void from_json(const nlohmann::json& j, DoserCalibration& calibration) {
    DoserCalibration read;
    for (uint32_t module = 1; module <= 3; ++module) {
        // A missing module or pump key throws from at(); the loop bounds keep calibration.at
        // within its twelve slots.
        const nlohmann::json& pumps = j.at("module" + std::to_string(module));
        for (uint32_t pump = 1; pump <= 4; ++pump) {
            read.at(module, pump) = jsonToF32(pumps.at("pump" + std::to_string(pump)));
        }
    }
    calibration = read;
}

}  // namespace vt
