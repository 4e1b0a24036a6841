#pragma once

#include <chrono>

namespace vt::test {

// How long a test waits for something that must happen: long enough for a loaded two-core
// machine running sanitized builds side by side, and no cost when it comes at once. Only a
// hang uses it up. A wait that expects nothing to happen keeps a short bound of its own.
constexpr int PATIENT_WAIT_MS = 60000;
constexpr std::chrono::milliseconds PATIENT_WAIT{PATIENT_WAIT_MS};

}  // namespace vt::test
