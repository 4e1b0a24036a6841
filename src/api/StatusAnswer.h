#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace vt {

class VeltranoController;

// The text of the status answer, kept between requests: the board reports every few seconds
// while the web interface may ask many times a second, so the object is built and written
// once per status report (or version change) and handed out as text until then.
//
// May be called from any thread.
class StatusAnswer {
public:
    // The compact JSON of the latest status with `version`.
    std::string text(const VeltranoController& controller, const std::string& version);

private:
    std::mutex lock;
    bool built = false;
    uint64_t reportNumber = 0;
    std::string builtVersion;
    std::string builtText;
};

}  // namespace vt
