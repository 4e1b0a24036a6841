#pragma once

// The board's end of the serial line: the master side of a pseudo-terminal whose slave is
// linked where the service looks for its UART. The simulator keeps its own descriptor of the
// slave open, so the master stays usable while the service has the port closed, and uses it
// to look at the line settings and at the bytes the service has not read yet.

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vt::boardsim {

class PseudoTerminal {
public:
    // Opens the pair and links the slave at `linkPath` (replacing a stale link). Throws
    // std::runtime_error on failure.
    explicit PseudoTerminal(std::string linkPath);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int masterFd() const { return master; }
    const std::string& slaveName() const { return slavePath; }

    // Non-blocking read of what the service wrote; 0 when nothing is waiting.
    size_t read(uint8_t* buffer, size_t size);
    // Non-blocking write towards the service; returns the bytes taken.
    size_t write(const uint8_t* data, size_t size);

    // Bytes written towards the service that it has not read yet.
    size_t unread() const;
    // Drops the bytes the service has not read yet (what a UART does not keep for a port
    // nobody has open, or a line whose other end was reset).
    void discardUnread();

    // The line speed the service set on its side (B9600, B19200, ...).
    speed_t speed() const;

private:
    std::string linkPath;
    std::string slavePath;
    int master = -1;
    int slave = -1;
};

}  // namespace vt::boardsim
