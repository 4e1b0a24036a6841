#pragma once

#include <cstddef>
#include <string>

namespace vt::platform {

// Text from outside (a login name, a file name, a request body) as it may go into a console line
// or the event log: control characters are written as escapes (\n, \r, \t, \xHH, and \u0080 to
// \u009f for the UTF-8 C1 controls), so no outside text can end a line early, begin a line that
// looks like one of the service's own, or send a terminal escape sequence. Other bytes, valid
// UTF-8 or not, stay as they are.
std::string printableText(const std::string& text);

// The same for text that may be of any length: beyond `limit` bytes it is cut (before the
// escapes, so control bytes cannot make it grow fourfold; never inside a UTF-8 sequence) and
// its whole length is named: "... (N bytes in all)". A 4 MB login name is one short line.
std::string printableText(const std::string& text, std::size_t limit);

// The characters of UTF-8 text: every byte but those that continue a sequence counts once.
std::size_t characterCount(const std::string& text);

// How much of a name from outside (a login name, a file name, a bot's name) a console line shows.
constexpr std::size_t PRINTED_NAME_BYTES = 256;

// `text` cut after `limit` bytes (never inside a UTF-8 sequence), its whole length named as
// above; nothing escaped. Text no longer than `limit` stays whole.
std::string cutText(const std::string& text, std::size_t limit);

}  // namespace vt::platform
