/*
 * Writes files so that a crash leaves either a whole file or none. writeNewFile creates a fresh
 * file exclusively, sets its mode, writes every byte through writeAll and flushes it. replaceFile
 * builds on that by writing a sibling "<path>.tmp" and renaming it over the target, then flushing
 * the directory that directoryOf names. Failures come back as a message naming the path and the
 * system's reason, which writeFileAtomically reduces to a boolean.
 */
#include "platform/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vt::platform {
namespace {

// write may take fewer bytes than asked, so the loop resumes at the first unwritten byte and
// retries a call cut short by a signal (EINTR); any other error leaves errno set for the caller.
bool writeAll(int fd, const std::string& content) {
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool syncPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Examples: "/data/a.csv" gives "/data", "/a.csv" gives "/", and "a.csv" gives ".".
std::string directoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::optional<std::string> writeNewFile(const std::string& path, const std::string& content,
                                        mode_t mode) {
    // What cannot be removed makes the exclusive create below fail.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return "cannot create " + path + " (" + std::strerror(errno) + ")";
    // The mode asked for, whatever the process's umask leaves of it.
    int error = 0;
    if (::fchmod(fd, mode) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0)
        error = errno;
    // A close error is kept only when no earlier step failed, so the message names the first
    // failure.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        return "cannot write " + path + " (" + std::strerror(error) + ")";
    }
    return std::nullopt;
}

std::optional<std::string> replaceFile(const std::string& path, const std::string& content,
                                       mode_t mode) {
    const std::string temporary = path + ".tmp";
    if (auto failure = writeNewFile(temporary, content, mode))
        return failure;
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // The message is built before unlink, which may overwrite errno.
        const std::string reason =
            "cannot move " + temporary + " to " + path + " (" + std::strerror(errno) + ")";
        ::unlink(temporary.c_str());
        return reason;
    }
    syncPath(directoryOf(path));
    return std::nullopt;
}

bool writeFileAtomically(const std::string& path, const std::string& content) {
    return !replaceFile(path, content).has_value();
}

}  // namespace vt::platform
