#pragma once

#include <cstdint>

#include "link/BoardProtocol.h"

namespace vt {

// What the sensor history needs from the controller: the board's latest status, whether the
// board has reported at all since the service started, and how many reports it has sent.
class StatusSource {
public:
    virtual ~StatusSource() = default;
    virtual ControlStatus getStatus() const = 0;
    virtual bool isLinkUp() const = 0;
    // The number of status reports taken since start: unchanged while the board is silent,
    // when the status still holds the last readings it sent.
    virtual uint64_t statusReports() const = 0;
};

}  // namespace vt
