#pragma once

// The nutrient doser's settings (section "doser") and per-pump calibration (section
// "doser_calibration"), with their JSON forms.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "link/BoardProtocol.h"

namespace vt {

// One pump of a dose list; its run time is dosage x the pump's calibration seconds.
struct DoseEntry {
    uint32_t module_num = 0;  // 1 to 3
    uint32_t pump_num = 0;    // 1 to 4 (A to D)
    float dosage = 0.0f;
};

// One dosing rule: dose when the reading stays on the wrong side of `target`.
struct DoserRule {
    bool enabled = false;
    float target = 0.0f;
    std::vector<DoseEntry> dose;
};

struct DoserSettings {
    DoserRule ecup;
    DoserRule phup;
    DoserRule phdown;
    // Stored and returned for the web interface; no dosing decision reads them.
    bool mix = false;
    float premix = 0.0f;
    float postmix = 0.0f;
    float interval = 0.0f;  // minimum spacing of doses, minutes
};

// Seconds of pump run time per unit of dosage, module 1 pumps 1-4, module 2, module 3.
struct DoserCalibration {
    std::array<float, DOSE_SLOTS> seconds{};

    // module 1-3, pump 1-4
    float& at(uint32_t module, uint32_t pump) { return seconds.at((module - 1) * 4 + (pump - 1)); }
    float at(uint32_t module, uint32_t pump) const {
        return seconds.at((module - 1) * 4 + (pump - 1));
    }
};

// Every key is required (the JSON library's "key '...' not found" otherwise); "enabled" and
// "mix" must be booleans; numbers accept any JSON number or a boolean; "module_num" and
// "pump_num" take the unsigned conversion; "dose" must be an array. Other keys are ignored.
void to_json(nlohmann::json& j, const DoseEntry& entry);
void from_json(const nlohmann::json& j, DoseEntry& entry);
void to_json(nlohmann::json& j, const DoserRule& rule);
void from_json(const nlohmann::json& j, DoserRule& rule);
void to_json(nlohmann::json& j, const DoserSettings& settings);
void from_json(const nlohmann::json& j, DoserSettings& settings);
// {"module1": {"pump1": n, ... "pump4": n}, "module2": ..., "module3": ...}
void to_json(nlohmann::json& j, const DoserCalibration& calibration);
void from_json(const nlohmann::json& j, DoserCalibration& calibration);

}  // namespace vt
