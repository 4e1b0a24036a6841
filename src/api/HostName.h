#pragma once

#include <string>

namespace vt {

// Whether a request's Host names the box the way only the grower's own network can: an IPv4
// address, an IPv6 address in brackets, "localhost", or a name ending in ".local" (the local
// network's multicast names), each with or without a port. Any other name may be a site's own
// name made to point at the box (DNS rebinding), so that a page of that site counts as the
// box's own page in the grower's browser.
bool isLocalHostName(const std::string& host);

}  // namespace vt
