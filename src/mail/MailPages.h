#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "link/BoardProtocol.h"

namespace vt {

// The HTML bodies of the two mails the service sends. Every line ends with a line feed alone.

// The test mail.
std::string testMailPage();

// Whether one output of the board is in use, asked by the key of its section under
// "controller" ("heater", "dehumidifier", "humidifier", "co2", "lights", "fan", "chiller"),
// once per output right before its row is written.
using OutputInUse = std::function<bool(const std::string& output)>;

// The status mail: the board's readings and output states as a table. The hydro sensor's rows
// are written only when one is paired (`hydrosensor` not 0).
std::string statusMailPage(const ControlStatus& status, uint32_t hydrosensor,
                           const OutputInUse& outputInUse);

}  // namespace vt
