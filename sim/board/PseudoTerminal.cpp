/*
 * Gives the board a pseudo-terminal. The simulator reads and writes the master side, while the
 * slave side, reached through a symlink at linkPath, is the serial line the service opens. The
 * slave is also held open here, so the service's line speed and its unread input can be queried
 * and flushed on it.
 */
#include "board/PseudoTerminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vt::boardsim {
namespace {

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PseudoTerminal::PseudoTerminal(std::string link) : linkPath(std::move(link)) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        throw systemError("posix_openpt");
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        // errno is saved around close so the thrown message names the grantpt or unlockpt failure.
        int saved = errno;
        ::close(master);
        errno = saved;
        throw systemError("grantpt/unlockpt");
    }
    char name[128];
    // ptsname_r returns its error instead of setting errno, so this message has no strerror text.
    if (::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        throw std::runtime_error("ptsname_r failed");
    }
    slavePath = name;
    slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        int saved = errno;
        ::close(master);
        errno = saved;
        throw systemError("open " + slavePath);
    }
    // A raw 9600-baud line until the service sets its own attributes; no echo of the board's
    // bytes back to the board.
    termios attributes{};
    ::tcgetattr(slave, &attributes);
    ::cfmakeraw(&attributes);
    ::cfsetispeed(&attributes, B9600);
    ::cfsetospeed(&attributes, B9600);
    ::tcsetattr(slave, TCSANOW, &attributes);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    // Replace a stale link atomically: a fresh link beside it, renamed over it.
    std::string temporary = linkPath + ".board-sim-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    // The process id in the temporary name keeps two simulators that share a link path from using
    // the same temporary name.
    if (::symlink(slavePath.c_str(), temporary.c_str()) != 0 ||
        ::rename(temporary.c_str(), linkPath.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        ::close(slave);
        ::close(master);
        errno = saved;
        throw systemError("cannot link " + linkPath);
    }
}

PseudoTerminal::~PseudoTerminal() {
    // Remove the link only while it still names this terminal (a newer simulator may have
    // taken its place).
    char target[256];
    // readlink does not add a NUL, so the target string is built from the returned length.
    ssize_t length = ::readlink(linkPath.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == slavePath) {
        ::unlink(linkPath.c_str());
    }
    ::close(slave);
    ::close(master);
}

size_t PseudoTerminal::read(uint8_t* buffer, size_t size) {
    ssize_t count = ::read(master, buffer, size);
    // Errors, including EAGAIN on the non-blocking master, come back as 0 bytes, the same as when
    // nothing is available.
    return count > 0 ? static_cast<size_t>(count) : 0;
}

size_t PseudoTerminal::write(const uint8_t* data, size_t size) {
    ssize_t count = ::write(master, data, size);
    return count > 0 ? static_cast<size_t>(count) : 0;
}

// Counts the bytes the board has written that the service has not yet read; they sit in the
// slave's input queue.
size_t PseudoTerminal::unread() const {
    int waiting = 0;
    if (::ioctl(slave, FIONREAD, &waiting) != 0 || waiting < 0)
        return 0;
    return static_cast<size_t>(waiting);
}

// Flushing the slave's input queue drops those same unread board bytes.
void PseudoTerminal::discardUnread() {
    ::tcflush(slave, TCIFLUSH);
}

speed_t PseudoTerminal::speed() const {
    termios attributes{};
    // B0 is returned when the speed cannot be read.
    if (::tcgetattr(slave, &attributes) != 0)
        return B0;
    return ::cfgetospeed(&attributes);
}

}  // namespace vt::boardsim
