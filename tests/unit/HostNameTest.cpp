// Which Host names count as the box's own while login is off.

#include "api/HostName.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

// A host counts as local when it is a full IPv4 address, a bracketed IPv6 address, localhost, or a
// name under .local, in any letter case, with an optional colon and decimal port after it. A
// trailing dot, an empty or non-numeric port, a port such as 123456 above 65535, a second port, an
// underscore or a space all make it foreign.
TEST(HostName, AddressesLocalhostAndLocalNamesAreLocal) {
    const struct {
        const char* host;
        // The answer isLocalHostName must give for host.
        bool local;
    } cases[] = {
        {"192.168.1.20", true},
        {"192.168.1.20:8080", true},
        {"127.0.0.1:80", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[fe80::ba27:ebff:fe12:3456]", true},
        {"[::ffff:192.168.1.20]:80", true},
        {"localhost", true},
        {"LOCALHOST:8080", true},
        {"veltrano.local", true},
        {"Grow-Box.LOCAL:80", true},
        {"evil.example", false},
        {"evil.example:80", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example", false},
        {"evil.local.example", false},
        {"local", false},
        {".local", false},
        {"localhost.", false},
        {"box.local.", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:", false},
        {"[evil.example]", false},
        {"192.168.1.20:", false},
        {"192.168.1.20:http", false},
        {"192.168.1.20:123456", false},
        {"192.168.1.20:80:80", false},
        {"192.168.1", false},
        {"evil_host.local", false},
        {"evil host.local", false},
        {"", false},
    };
    // Streaming the host names the failing case, since this one test holds all of them.
    for (const auto& each : cases)
        EXPECT_EQ(isLocalHostName(each.host), each.local) << each.host;
}

}  // namespace
}  // namespace vt
