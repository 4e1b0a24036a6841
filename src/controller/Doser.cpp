/*
 * Decides once per control cycle whether to dose nutrients, and turns dose lists into pump
 * run-time packets. update first enforces a rest period after the last dose. It then tries EC up,
 * pH up and pH down in that order; each rule needs CONFIRMATION_CYCLES consecutive qualifying
 * cycles before packetFor builds its packet. Every public method takes the one mutex, while
 * packetFor and slotValue take none, so update can call packetFor while already holding it.
 */
#include "controller/Doser.h"

#include <cmath>
#include <iostream>

namespace vt {

Doser::Doser(DoserSettings settings, DoserCalibration calibration, Clock clock)
    : settings(std::move(settings)), calibration(calibration), clock(std::move(clock)) {}

// Rules exclude each other within a cycle: while the EC rule is counting, the pH counters are
// neither advanced nor reset. A rule that stops applying resets only its own counter before the
// next rule is tried.
std::optional<DosePacket> Doser::update(const ControlStatus& status) {
    std::lock_guard<std::mutex> guard(lock);
    // The last dose time is kept in 32 bits; the difference wraps like the stored value.
    const int32_t now = static_cast<int32_t>(static_cast<uint32_t>(clock()));
    const int32_t elapsed =
        static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(lastDose));
    // After a dose the doser rests (interval - 1) minutes; the 13 confirmation cycles make up
    // the rest of the interval.
    const float waiting = (settings.interval - 1.0f) * 60.0f;
    // Example: interval 5 gives waiting 240 s, and with elapsed 100 the log shows 140 remaining.
    // Resetting every counter here makes confirmation start over after each rest.
    if (static_cast<float>(elapsed) < waiting) {
        const double remaining =
            (static_cast<double>(settings.interval) - 1.0) * 60.0 - static_cast<double>(elapsed);
        std::cout << "doser idle " << remaining << std::endl;
        ecCounter = 0;
        phupCounter = 0;
        phdownCounter = 0;
        return std::nullopt;
    }

    const float ec = status.ec;
    const float ph = status.ph;

    if (settings.ecup.enabled && !std::isnan(ec) && ec < settings.ecup.target) {
        std::cout << "EC:" << ecCounter << std::endl;
        // Pre-increment: the 13th consecutive qualifying cycle reaches 13 and doses; cycles 1 to
        // 12 return nothing.
        if (++ecCounter < CONFIRMATION_CYCLES)
            return std::nullopt;
        ecCounter = 0;
        dosing_ec = true;
        // The dose time is stored only when a packet is returned, and that starts the next rest
        // period.
        lastDose = now;
        return packetFor(settings.ecup.dose);
    }
    ecCounter = 0;

    if (settings.phup.enabled && !std::isnan(ph) && ph < settings.phup.target) {
        if (++phupCounter < CONFIRMATION_CYCLES)
            return std::nullopt;
        phupCounter = 0;
        dosing_phup = true;
        lastDose = now;
        return packetFor(settings.phup.dose);
    }
    phupCounter = 0;

    if (settings.phdown.enabled && !std::isnan(ph) && ph > settings.phdown.target) {
        if (++phdownCounter < CONFIRMATION_CYCLES)
            return std::nullopt;
        phdownCounter = 0;
        dosing_phdown = true;
        lastDose = now;
        return packetFor(settings.phdown.dose);
    }
    // Only a cycle in which no rule applies clears the flags, so a flag stays set through the rest
    // period and through any later counting.
    phdownCounter = 0;
    dosing_ec = false;
    dosing_phup = false;
    dosing_phdown = false;
    return std::nullopt;
}

std::optional<uint16_t> Doser::slotValue(float tenths) {
    // Written so that NaN fails the test too.
    if (!(tenths >= 0.0f && tenths < static_cast<float>(MAX_SLOT_TENTHS) + 1.0f))
        return std::nullopt;
    return static_cast<uint16_t>(tenths);
}

// Takes the lock itself; update calls packetFor directly because it already holds the
// non-recursive mutex.
DosePacket Doser::buildDosePacket(const std::vector<DoseEntry>& dose) const {
    std::lock_guard<std::mutex> guard(lock);
    return packetFor(dose);
}

DosePacket Doser::packetFor(const std::vector<DoseEntry>& dose) const {
    DosePacket packet{};
    // Out-of-range modules or pumps are skipped before calibration.at, which would throw, and
    // their slots stay 0. A later entry for the same pump overwrites an earlier one.
    for (const auto& entry : dose) {
        if (entry.module_num < 1 || entry.module_num > 3)
            continue;
        if (entry.pump_num < 1 || entry.pump_num > 4)
            continue;
        // Example: dosage 1.5 with a calibration of 2.0 s gives 30 tenths, stored for module 2
        // pump 3 in slot (2-1)*4+(3-1) = 6.
        const float tenths =
            (entry.dosage * 10.0f) * calibration.at(entry.module_num, entry.pump_num);
        const std::optional<uint16_t> slot = slotValue(tenths);
        if (!slot) {
            std::cout << "ERROR: run time of module " << entry.module_num << " pump "
                      << entry.pump_num << " does not fit: " << tenths
                      << " tenths of a second, 0 sent" << std::endl;
        }
        packet.slots[(entry.module_num - 1) * 4 + (entry.pump_num - 1)] = slot.value_or(0);
    }
    std::cout << "DOSE:" << std::endl;
    for (size_t module = 0; module < 3; ++module) {
        const uint16_t* slots = packet.slots + module * 4;
        std::cout << "MODULE:" << module + 1 << " A:" << slots[0] << " B:" << slots[1]
                  << " C:" << slots[2] << " D:" << slots[3] << std::endl;
    }
    return packet;
}

DoserSettings Doser::getSettings() const {
    std::lock_guard<std::mutex> guard(lock);
    return settings;
}

void Doser::setSettings(DoserSettings newSettings) {
    std::lock_guard<std::mutex> guard(lock);
    settings = std::move(newSettings);
}

DoserCalibration Doser::getCalibration() const {
    std::lock_guard<std::mutex> guard(lock);
    return calibration;
}

void Doser::setCalibration(DoserCalibration newCalibration) {
    std::lock_guard<std::mutex> guard(lock);
    calibration = newCalibration;
}

Doser::Flags Doser::flags() const {
    std::lock_guard<std::mutex> guard(lock);
    return Flags{dosing_ec, dosing_phup, dosing_phdown};
}

// Reads through flags(), which locks, so this method must not hold the lock itself.
void Doser::applyFlags(ControlStatus& status) const {
    const Flags current = flags();
    status.dosing_ec = current.ec ? 1.0f : 0.0f;
    status.dosing_phup = current.phup ? 1.0f : 0.0f;
    status.dosing_phdown = current.phdown ? 1.0f : 0.0f;
}

Doser::Counters Doser::counters() const {
    std::lock_guard<std::mutex> guard(lock);
    return Counters{ecCounter, phupCounter, phdownCounter};
}

int32_t Doser::lastDoseTime() const {
    std::lock_guard<std::mutex> guard(lock);
    return lastDose;
}

}  // namespace vt
