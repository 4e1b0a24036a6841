/*
 * Defines the settings text in the earlier nested layout, a raw JSON string with a control object
 * and a system object.
 */
#include "support/LegacyExample.h"

namespace vt::test {

const char* const LEGACY_SETTINGS_FILE = R"({
  "control": {
    "timestamp": "1700000000",
    "lights": {"on": 25200, "off": 82800},
    "day": {"temp": 24.0, "humidity": 60.0},
    "night": {"temp": 18.0, "humidity": 55.0},
    "co2": 800,
    "heater": {"duty_total": 10.0, "duty_on": 4.0},
    "ook_code": 4242
  },
  "system": {"name": "Old box"}
})";

}  // namespace vt::test
