#pragma once

#include "network/NetworkRecords.h"

namespace vt {

// What the network manager tells its readers (the Telegram bot, the API) about the box's
// network; lets them be tested without a Wi-Fi interface.
class NetworkSource {
public:
    virtual ~NetworkSource() = default;
    virtual NetworkInfo getNetworkInfo() const = 0;
    virtual TorInfo getTorInfo() const = 0;
};

}  // namespace vt
