#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt::test {

// A pseudo-terminal standing in for the UART. The slave is put in raw mode at 9600 baud and
// one slave descriptor stays open for the pair's life: without it the master's reads fail with
// EIO whenever the code under test has the port closed.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slavePath() const { return slaveName; }
    // Makes `linkPath` (a real path) a symbolic link to the slave.
    void linkAt(const std::string& linkPath) const;

    void write(const std::vector<uint8_t>& bytes) const;
    // Reads until `count` bytes arrived or `bound` passed; returns what arrived.
    std::vector<uint8_t> read(size_t count, std::chrono::milliseconds bound) const;
    // Bytes written by the slave side that the master has not read yet.
    size_t pendingAtMaster() const;
    // Bytes written by the master that the slave side has not read yet.
    size_t pendingAtSlave() const;
    // The speed code (B9600, B19200, ...) the slave side is set to.
    unsigned lineSpeed() const;

private:
    int master = -1;
    int slave = -1;
    std::string slaveName;
};

}  // namespace vt::test
