/*
 * Opens a pseudo-terminal pair and keeps both descriptors for the object's life, closing them in
 * the destructor. Tests drive the master side: write pushes bytes to the code under test and read
 * collects what it sent back within a time bound. The pending counts and the line speed let a test
 * check what is queued at either end and how the code set up the port. Every failure throws
 * std::runtime_error carrying the errno text.
 */
#include "support/PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vt::test {
namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PtyPair::PtyPair() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        fail("posix_openpt");
    // unlockpt must succeed before the slave can be opened.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0)
        fail("grantpt/unlockpt");
    char name[128] = {};
    if (::ptsname_r(master, name, sizeof(name)) != 0)
        fail("ptsname_r");
    slaveName = name;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        fail("open " + slaveName);
    termios tty{};
    if (::tcgetattr(slave, &tty) != 0)
        fail("tcgetattr");
    ::cfmakeraw(&tty);
    // With VMIN and VTIME both 0, a read on the slave returns at once with whatever is queued,
    // possibly nothing.
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    ::cfsetispeed(&tty, B9600);
    ::cfsetospeed(&tty, B9600);
    if (::tcsetattr(slave, TCSANOW, &tty) != 0)
        fail("tcsetattr");
}

PtyPair::~PtyPair() {
    if (slave >= 0)
        ::close(slave);
    if (master >= 0)
        ::close(master);
}

void PtyPair::linkAt(const std::string& linkPath) const {
    // create_symlink fails on an existing path, so any old link is removed first; a missing one is
    // no error.
    std::filesystem::remove(linkPath);
    std::filesystem::create_symlink(slaveName, linkPath);
}

void PtyPair::write(const std::vector<uint8_t>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes; the loop sends the rest and retries after
        // EINTR.
        ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write to pty master");
        }
        done += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> PtyPair::read(size_t count, std::chrono::milliseconds bound) const {
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            break;
        pollfd p{master, POLLIN, 0};
        // poll waits only for the time left, so the whole call stays within `bound`; on a timeout
        // the method returns what has arrived so far, even nothing.
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        uint8_t chunk[256];
        // For example, a count of 600 is read as at most 256, 256 and 88 bytes.
        size_t want = std::min(sizeof(chunk), count - got.size());
        ssize_t n = ::read(master, chunk, want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // poll reported the master readable, so end of file here is an error and not a timeout.
        if (n <= 0)
            fail("read from pty master");
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

size_t PtyPair::pendingAtMaster() const {
    int n = 0;
    // FIONREAD gives the number of bytes queued for reading at that descriptor.
    if (::ioctl(master, FIONREAD, &n) != 0)
        fail("FIONREAD on master");
    return static_cast<size_t>(n);
}

size_t PtyPair::pendingAtSlave() const {
    int n = 0;
    if (::ioctl(slave, FIONREAD, &n) != 0)
        fail("FIONREAD on slave");
    return static_cast<size_t>(n);
}

unsigned PtyPair::lineSpeed() const {
    termios tty{};
    if (::tcgetattr(master, &tty) != 0)
        fail("tcgetattr on master");
    return static_cast<unsigned>(::cfgetospeed(&tty));
}

}  // namespace vt::test
