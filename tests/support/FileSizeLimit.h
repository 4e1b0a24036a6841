#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace vt::test {

// A disk that fills up after `bytes`, for the whole test process while the object lives: every
// write to a regular file beyond that offset fails with EFBIG (SIGXFSZ is ignored meanwhile).
// Unlike a read-only folder it stops root too, and it needs no mount.
class FileSizeLimit {
public:
    explicit FileSizeLimit(size_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous{};
    struct sigaction previousAction {};
};

}  // namespace vt::test
