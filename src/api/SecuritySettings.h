#pragma once

#include <string>

namespace vt {

// The settings section "security" as the token store takes it: whether login tokens are
// required, the one user name that may log in and that user's password (plain, as posted).
struct SecuritySettings {
    bool enabled = false;
    std::string user;
    std::string password;
};

}  // namespace vt
