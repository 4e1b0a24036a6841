#pragma once

#include <optional>
#include <string>

namespace vt::platform {

// Makes `path` (a real, already rooted path) an empty directory that only this process's user
// can enter (0700), for work files in a folder other users can write to, such as /tmp: what
// this user left there is removed first. A symbolic link in its place, or anything of another
// user's, is refused and left alone, so that no one can steer the service's files elsewhere or
// read them. Returns why it refused or failed, or nothing when the directory is ready.
std::optional<std::string> makeFreshPrivateDirectory(const std::string& path);

}  // namespace vt::platform
