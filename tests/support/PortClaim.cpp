/*
 * Claims a free TCP/UDP port for a test by holding an flock on a per-port file in a shared
 * directory, so concurrent runs, even by other users, never pick the same port. The constructor
 * computes a range away from the kernel's ephemeral ports, starts at a random point and walks the
 * range, keeping the first port it can lock that also binds. The lock lasts as long as the object
 * holds the descriptor; moves transfer it.
 */
#include "support/PortClaim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace vt::test {

namespace {

const char* const LOCK_DIRECTORY = "/tmp/vt-test-ports";

struct PortRange {
    int low;
    int high;
};

// 20000-32767, clipped to what lies outside the kernel's range for ports bound as 0; when that
// range covers it all, the ports above (or else below) the kernel's range.
PortRange claimRange() {
    if (const char* given = std::getenv("VT_TEST_PORT_RANGE")) {
        PortRange range{};
        // The variable must read LOW-HIGH with 0 < LOW <= HIGH < 65536; anything else throws
        // rather than falling back.
        if (std::sscanf(given, "%d-%d", &range.low, &range.high) == 2 && range.low > 0 &&
            range.low <= range.high && range.high < 65536)
            return range;
        throw std::runtime_error(std::string("VT_TEST_PORT_RANGE is not LOW-HIGH: ") + given);
    }
    int first = 32768;
    int last = 60999;
    std::ifstream kernel("/proc/sys/net/ipv4/ip_local_port_range");
    kernel >> first >> last;
    PortRange range{20000, 32767};
    // With a kernel range of 32768-60999 nothing overlaps and 20000-32767 is used; with
    // 10000-60999 the gap below is empty, giving 61000-65535; with 21000-60999 it gives
    // 20000-20999.
    if (first > range.high || last < range.low)
        return range;
    if (first - 1 - range.low >= 999)
        return {range.low, first - 1};
    if (65535 - last >= 1000)
        return {last + 1, 65535};
    return {1024, first - 1};
}

bool binds(int type, in_addr_t address, int port) {
    const int handle = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return false;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is closed right after bind, so the check leaves the port free for the test itself
    // to bind.
    const bool bound = ::bind(handle, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0;
    ::close(handle);
    return bound;
}

bool bindsEverywhere(int port) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        for (in_addr_t address : {INADDR_ANY, INADDR_LOOPBACK}) {
            if (!binds(type, address, port))
                return false;
        }
    }
    return true;
}

// The lock on the port's file, or -1 when another claim holds it.
int lockPort(int port) {
    const std::string path = std::string(LOCK_DIRECTORY) + "/" + std::to_string(port);
    // Read-only: a lock file another user's run created can still be locked.
    const int handle = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (handle < 0)
        throw std::runtime_error("cannot open the port lock " + path);
    // A non-blocking exclusive flock fails at once when another claim, in this or another process,
    // holds the file.
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        ::close(handle);
        return -1;
    }
    return handle;
}

}  // namespace

PortClaim::PortClaim() {
    const PortRange range = claimRange();
    // World-writable and sticky like /tmp itself: every user's test runs share the claims.
    if (::mkdir(LOCK_DIRECTORY, 01777) == 0)
        ::chmod(LOCK_DIRECTORY, 01777);
    const int count = range.high - range.low + 1;
    std::minstd_rand random(
        static_cast<unsigned>(::getpid()) * 2654435761U ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // A start derived from the process id and the clock spreads concurrent runs over the range;
    // the walk then wraps once through every port.
    const int start = static_cast<int>(random() % static_cast<unsigned>(count));
    for (int step = 0; step < count; ++step) {
        const int port = range.low + (start + step) % count;
        const int handle = lockPort(port);
        if (handle < 0)
            continue;
        // The port is kept only if it binds for TCP and UDP on both any-address and loopback;
        // otherwise its lock is released and the walk goes on.
        if (bindsEverywhere(port)) {
            number = port;
            lockHandle = handle;
            return;
        }
        ::close(handle);
    }
    throw std::runtime_error("no port to claim in " + std::to_string(range.low) + "-" +
                             std::to_string(range.high));
}

PortClaim::~PortClaim() {
    if (lockHandle >= 0)
        ::close(lockHandle);
}

// The source is left with number 0 and handle -1, so its destructor releases nothing.
PortClaim::PortClaim(PortClaim&& other) noexcept
    : number(std::exchange(other.number, 0)), lockHandle(std::exchange(other.lockHandle, -1)) {}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
    if (this != &other) {
        // The lock this object held is released before it takes over the other's.
        if (lockHandle >= 0)
            ::close(lockHandle);
        number = std::exchange(other.number, 0);
        lockHandle = std::exchange(other.lockHandle, -1);
    }
    return *this;
}

}  // namespace vt::test
