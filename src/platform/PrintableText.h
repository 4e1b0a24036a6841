#pragma once

#include <string>

namespace vt::platform {

// Text from outside (a login name, a file name, a request body) as it may go into a console line
// or the event log: control characters are written as escapes (\n, \r, \t, \xHH, and \u0080 to
// \u009f for the UTF-8 C1 controls), so no outside text can end a line early, begin a line that
// looks like one of the service's own, or send a terminal escape sequence. Other bytes, valid
// UTF-8 or not, stay as they are.
std::string printableText(const std::string& text);

}  // namespace vt::platform
