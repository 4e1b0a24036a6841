/*
 * Lowers the process's soft file-size limit while the object lives and ignores SIGXFSZ meanwhile,
 * so writes past the limit fail with an error instead of ending the process; the destructor puts
 * back the old limit and handler.
 */
#include "support/FileSizeLimit.h"

#include <stdexcept>

namespace vt::test {

FileSizeLimit::FileSizeLimit(size_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGXFSZ, &ignore, &previousAction) != 0 ||
        ::getrlimit(RLIMIT_FSIZE, &previous) != 0)
        throw std::runtime_error("cannot prepare the file size limit");
    rlimit limit = previous;
    // Only the soft limit changes; the hard limit keeps its old value.
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        throw std::runtime_error("cannot set the file size limit");
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);
}

}  // namespace vt::test
