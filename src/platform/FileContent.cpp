#include "platform/FileContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vt::platform {

bool readFileInto(const std::string& realPath, std::string& content) {
    content.clear();
    const int fd = ::open(realPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        content.resize(static_cast<size_t>(status.st_size));
        size_t filled = 0;
        // A file that shrank since fstat ends early; one that grew is taken as it was then.
        while (filled < content.size()) {
            const ssize_t got = ::read(fd, &content[filled], content.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            filled += static_cast<size_t>(got);
        }
        content.resize(filled);
    }
    ::close(fd);
    return true;
}

}  // namespace vt::platform
