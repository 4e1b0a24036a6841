#pragma once

#include <string>

namespace vt {

// A requested or active Wi-Fi configuration. Mode "default" is the enclosure's own access point
// with the credentials of the section "default_ap"; "ap" is the same access point in the form the
// stored "default" takes at start; any other mode is client mode.
struct WifiConfig {
    std::string mode;
    std::string ssid;
    std::string password;
};

// What the Wi-Fi interface shows now; each field is empty when not found.
struct NetworkInfo {
    std::string ip;
    std::string subnet;
    std::string ssid;
};

// One scan result; signal in dBm, 0 when the scan gave no value.
struct WifiNetwork {
    std::string ssid;
    float signal = 0.0f;
};

// The Tor hidden service: its onion host name (empty when none is known) and the stored switch.
struct TorInfo {
    std::string hostname;
    bool enabled = false;
};

}  // namespace vt
