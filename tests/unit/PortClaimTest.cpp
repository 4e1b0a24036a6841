#include "support/PortClaim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/ServiceProcess.h"

namespace vt {
namespace {

// Binds the port as `type` on `address`, listening when it is TCP; the socket, or -1.
int bound(int type, in_addr_t address, int port) {
    const int handle = ::socket(AF_INET, type, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(handle, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
        (type == SOCK_STREAM && ::listen(handle, 1) != 0)) {
        ::close(handle);
        return -1;
    }
    return handle;
}

// Claims made while VT_TEST_PORT_RANGE names only `port`.
class OnlyPort {
public:
    explicit OnlyPort(int port) {
        ::setenv("VT_TEST_PORT_RANGE", (std::to_string(port) + "-" + std::to_string(port)).c_str(),
                 1);
    }
    ~OnlyPort() { ::unsetenv("VT_TEST_PORT_RANGE"); }
};

// The scripts' claimer, asked for one port; its exit status (it ends at once, its input being
// empty) and what it printed.
std::pair<int, std::string> scriptClaim() {
    const std::string log =
        ::testing::TempDir() + "vt-claim-" + std::to_string(::getpid()) + ".log";
    test::ChildProcess claimer(
        {"/usr/bin/python3", std::string(VT_SOURCE_DIR) + "/tests/support/claim-ports.py", "1"},
        ::testing::TempDir(), log);
    const int status = claimer.waitExit();
    const std::string printed = claimer.output();
    std::remove(log.c_str());
    return {status, printed};
}

TEST(PortClaim, LiesOutsideTheKernelsOwnPortsAndBindsForEitherKindOnEitherAddress) {
    int first = 0;
    int last = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
    ASSERT_GT(first, 0);
    test::PortClaim claim;
    EXPECT_TRUE(claim.port() < first || claim.port() > last) << claim.port();

    struct Case {
        int type;
        in_addr_t address;
    };
    for (const Case& use : {Case{SOCK_STREAM, INADDR_ANY}, Case{SOCK_STREAM, INADDR_LOOPBACK},
                            Case{SOCK_DGRAM, INADDR_ANY}, Case{SOCK_DGRAM, INADDR_LOOPBACK}}) {
        const int handle = bound(use.type, use.address, claim.port());
        EXPECT_GE(handle, 0) << "type " << use.type << " address " << use.address;
        ::close(handle);
    }
}

TEST(PortClaim, APortHeldByAnotherClaimIsNeverHandedOutUntilItsHolderLetsGo) {
    test::PortClaim held;
    const int port = held.port();
    test::PortClaim other;
    EXPECT_NE(other.port(), port);
    {
        OnlyPort only(port);
        // Another claim of this process, and one of another process (the scripts' claimer).
        EXPECT_THROW(test::PortClaim{}, std::runtime_error);
        const auto [status, printed] = scriptClaim();
        EXPECT_EQ(status, 1) << printed;
        EXPECT_EQ(printed.find(std::to_string(port)), std::string::npos) << printed;
    }
    held = test::PortClaim();
    {
        OnlyPort only(port);
        const auto [status, printed] = scriptClaim();
        EXPECT_EQ(status, 0) << printed;
        EXPECT_EQ(printed, std::to_string(port) + "\n");
    }
}

TEST(PortClaim, APortSomeSocketHoldsIsNotHandedOut) {
    test::PortClaim claim;
    const int port = claim.port();
    // Taken by a socket outside the claims (here: UDP on the loopback address only).
    const int taken = bound(SOCK_DGRAM, INADDR_LOOPBACK, port);
    ASSERT_GE(taken, 0);
    claim = test::PortClaim();
    OnlyPort only(port);
    EXPECT_THROW(test::PortClaim{}, std::runtime_error);
    ::close(taken);
    EXPECT_EQ(test::PortClaim().port(), port);
}

}  // namespace
}  // namespace vt
