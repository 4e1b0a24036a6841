#pragma once

#include <optional>
#include <string>
#include <vector>

#include "network/NetworkRecords.h"

namespace vt::wifi {

// Reading the output of "iw wlan0 scan", "ifconfig wlan0" and "iw wlan0 info". Each reader
// takes what these patterns would find, one line at a time ("." never crosses a line end,
// "\n" or "\r"):
//   network name     ".*SSID: (.*)"
//   signal           ".*signal: (.*) dBm"
//   address          ".*addr:(\d+\.\d+\.\d+\.\d+).*Mask:(\d+\.\d+\.\d+\.\d+).*" (busybox and
//                    old net-tools) or, on a line without that,
//                    "[ \t]*inet[ \t]+(QUAD)[ \t]+netmask[ \t]+(QUAD)([ \t].*)?" matching the whole
//                    line (Debian's net-tools: "inet A  netmask M  broadcast B")
//   associated name  ".*ssid (.*)"
// They are written out by hand rather than run through std::regex, whose backtracking recurses
// once per character and would overflow the stack on one long line of a hostile output; these
// take time in proportion to the output.

// Every network name of a scan, in order (hidden networks as empty names).
std::vector<std::string> scanNames(const std::string& output);
// Every signal text of a scan, in order.
std::vector<std::string> scanSignals(const std::string& output);
// A signal text as dBm: blanks skipped, a decimal number, trailing text ignored. Throws
// std::invalid_argument when it is not a decimal number and std::out_of_range when it lies
// outside the float range.
float signalValue(const std::string& text);
// The scan's networks: the i-th signal goes to the i-th name (extra signals are ignored, a
// name without one keeps 0), hidden networks are left out, strongest first.
std::vector<WifiNetwork> scanResult(const std::vector<std::string>& names,
                                    const std::vector<std::string>& signals);

struct Address {
    std::string ip;
    std::string subnet;
};
// The first line of an ifconfig output that holds an address and its netmask in either form.
std::optional<Address> interfaceAddress(const std::string& output);
// The associated network's name from "iw wlan0 info".
std::optional<std::string> associatedSsid(const std::string& output);

}  // namespace vt::wifi
