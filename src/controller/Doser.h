#pragma once

// The nutrient doser's decision: once per control-link cycle it looks at the board's EC and
// pH readings and either waits or returns the pump run times to send as CMD_DOSE.
//
// The doser guards its own state: the control link calls update, HTTP workers replace the
// settings and calibration, and the serial reader copies the flags into the status record.

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "controller/DoserSettings.h"
#include "link/BoardProtocol.h"

namespace vt {

class Doser {
public:
    // The wall clock in seconds since the epoch; tests pass their own.
    using Clock = std::function<std::time_t()>;

    // Every rule must hold for this many consecutive cycles before it doses.
    static constexpr uint32_t CONFIRMATION_CYCLES = 13;

    struct Flags {
        bool ec = false;
        bool phup = false;
        bool phdown = false;
    };
    struct Counters {
        uint32_t ec = 0;
        uint32_t phup = 0;
        uint32_t phdown = 0;
    };

    Doser(
        DoserSettings settings, DoserCalibration calibration,
        Clock clock = [] { return std::time(nullptr); });

    Doser(const Doser&) = delete;
    Doser& operator=(const Doser&) = delete;

    // One decision: idle while the last dose is recent, otherwise count the first rule that
    // applies (EC up, pH up, pH down) and dose in its thirteenth consecutive cycle.
    std::optional<DosePacket> update(const ControlStatus& status);

    // The run times of a dose list in tenths of a second, one slot per pump; prints them. A
    // run time that does not fit a slot is printed as an error and its slot sends 0.
    DosePacket buildDosePacket(const std::vector<DoseEntry>& dose) const;

    // The largest run time a packet slot holds, in tenths of a second (about 109 minutes).
    static constexpr uint16_t MAX_SLOT_TENTHS = UINT16_MAX;

    // A run time in tenths of a second as a packet slot, truncated toward zero; empty when it
    // does not fit a slot (NaN, infinite, negative, or above MAX_SLOT_TENTHS), since a wrapped
    // or clamped value would run the pump for a time nobody asked for.
    static std::optional<uint16_t> slotValue(float tenths);

    // Replacing the settings or calibration keeps the counters, flags and last dose time.
    DoserSettings getSettings() const;
    void setSettings(DoserSettings settings);
    DoserCalibration getCalibration() const;
    void setCalibration(DoserCalibration calibration);

    // The three dosing flags, read together.
    Flags flags() const;
    // Replaces the status record's dosing fields with the flags (1.0 set, 0.0 clear).
    void applyFlags(ControlStatus& status) const;
    Counters counters() const;
    int32_t lastDoseTime() const;

private:
    DosePacket packetFor(const std::vector<DoseEntry>& dose) const;

    uint32_t ecCounter = 0;
    uint32_t phupCounter = 0;
    uint32_t phdownCounter = 0;
    int32_t lastDose = 0;  // wall-clock seconds of the last dose
    bool dosing_ec = false;
    bool dosing_phup = false;
    bool dosing_phdown = false;
    DoserSettings settings;
    DoserCalibration calibration;
    Clock clock;
    mutable std::mutex lock;
};

}  // namespace vt
