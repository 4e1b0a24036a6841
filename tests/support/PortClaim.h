#pragma once

namespace vt::test {

// A port that no other process on this machine is handed while the claim lives, for either
// TCP or UDP. Ports come from a range outside the kernel's range for ports bound as 0 (and for
// the local ends of outgoing connections), so the kernel never gives the number to a socket of
// its own choosing; among processes the claim is a lock file per port in a directory that all
// of the machine's test runs share (tests/support/claim-ports.py takes the same locks for
// scripts and the browser tests). A port is handed out only when it binds on 0.0.0.0 and
// 127.0.0.1 for both TCP and UDP. VT_TEST_PORT_RANGE=LOW-HIGH narrows the range.
class PortClaim {
public:
    PortClaim();
    ~PortClaim();
    PortClaim(PortClaim&& other) noexcept;
    PortClaim& operator=(PortClaim&& other) noexcept;
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

    int port() const { return number; }

private:
    int number = 0;
    int lockHandle = -1;
};

}  // namespace vt::test
