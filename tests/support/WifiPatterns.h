#pragma once

#include <optional>
#include <string>

#include "network/WifiOutput.h"

namespace vt::test {

// The interface address as the two ifconfig patterns find it, run through std::regex one line
// at a time: the first line that matches either form, the old form first on its line.
std::optional<wifi::Address> addressByPatterns(const std::string& text);

}  // namespace vt::test
