#pragma once

namespace vt::test {

// A settings file of the earlier layout: day 24/60, night 18/55, CO2 800, the worked example
// the conversion tests check value by value.
extern const char* const LEGACY_SETTINGS_FILE;

}  // namespace vt::test
