#pragma once

#include "link/BoardProtocol.h"

namespace vt {

// What the sensor history needs from the controller: the board's latest status and whether the
// board has reported at all since the service started.
class StatusSource {
public:
    virtual ~StatusSource() = default;
    virtual ControlStatus getStatus() const = 0;
    virtual bool isLinkUp() const = 0;
};

}  // namespace vt
