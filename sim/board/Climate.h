#pragma once

// The board's readings and output states: a small climate model that drifts slowly, follows
// the switch points of the last climate-control record the board took, and reports itself as
// a ControlStatus. Fields can be pinned to fixed values for tests.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "board/Frame.h"
#include "link/BoardProtocol.h"

namespace vt::boardsim {

class Climate {
public:
    static constexpr size_t SETTINGS_SIZE = 216;
    static constexpr size_t FLOAT_FIELDS = 20;

    explicit Climate(uint64_t seed);

    // The climate-control record as received; its u64 timestamp sits at its end.
    void takeSettings(const Bytes& record);
    void takePairing(const Pairing& pairing);
    // As if the board's stored settings or pairing were lost (both report 0 afterwards).
    void forgetSettings();
    void forgetPairing();

    uint64_t settingsTimestamp() const { return timestamp; }
    void setSettingsTimestamp(uint64_t value) { timestamp = value; }
    uint32_t pairingChecksum() const;
    void setPairingChecksum(uint32_t value) { checksumOverride = value; }
    const Pairing& pairing() const { return paired; }
    bool hasSettings() const { return settings.size() == SETTINGS_SIZE; }

    // Advances the model by `seconds` at the board's local time of day.
    void step(double seconds, uint32_t secondsOfDay);

    ControlStatus status() const;

    // Pins a float field of the status by name, or releases it ("auto"); false for an unknown
    // field name.
    bool pin(const std::string& field, double value);
    bool unpin(const std::string& field);

    static const std::array<const char*, FLOAT_FIELDS>& fieldNames();
    double field(size_t index) const;

private:
    float settingFloat(size_t offset, float fallback) const;
    uint32_t settingU32(size_t offset, uint32_t fallback) const;
    bool enabled(uint32_t mask) const;
    double noise(double scale);

    std::mt19937_64 random;
    std::array<double, FLOAT_FIELDS> values{};
    std::array<std::optional<double>, FLOAT_FIELDS> pins{};
    Bytes settings;
    uint64_t timestamp = 0;
    Pairing paired{};
    std::optional<uint32_t> checksumOverride;
};

}  // namespace vt::boardsim
