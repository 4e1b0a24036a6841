#include "platform/PrivateDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vt::platform {

std::optional<std::string> makeFreshPrivateDirectory(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode))
            return path + " is a symbolic link";
        if (status.st_uid != ::geteuid())
            return path + " belongs to another user";
        // Links inside are removed, never followed.
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error)
            return "cannot remove the old " + path + " (" + error.message() + ")";
    } else if (errno != ENOENT) {
        return "cannot look at " + path + " (" + std::strerror(errno) + ")";
    }
    // Created exclusively: anything that appeared in between makes this fail, not follow it.
    if (::mkdir(path.c_str(), 0700) != 0)
        return "cannot create " + path + " (" + std::strerror(errno) + ")";
    // The mode asked for, whatever the umask leaves of it.
    if (::chmod(path.c_str(), 0700) != 0)
        return "cannot restrict " + path + " (" + std::strerror(errno) + ")";
    return std::nullopt;
}

}  // namespace vt::platform
