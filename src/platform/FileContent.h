#pragma once

#include <string>

namespace vt::platform {

// Replaces `content` with the whole file at `realPath` (already rooted), read with one system
// call for its size and one for its bytes in the usual case; the string's capacity is reused.
// False when the file cannot be opened. Something that opens but is no regular file (a
// directory, say) gives an empty content, as its reported size means nothing.
bool readFileInto(const std::string& realPath, std::string& content);

}  // namespace vt::platform
