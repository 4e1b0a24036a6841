/*
 * Escapes control bytes in outside text, and cuts long text at a byte limit without splitting a
 * UTF-8 sequence. printableText walks the bytes once, cutPoint moves a cut back past continuation
 * bytes, and lengthNote names the uncut length after a cut.
 */
#include "platform/PrintableText.h"

#include <algorithm>
#include <cstdio>

namespace vt::platform {
namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

bool continuesSequence(char byte) {
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

// Where a cut after `limit` bytes may fall: not before a byte that continues a UTF-8 sequence.
std::size_t cutPoint(const std::string& text, std::size_t limit) {
    std::size_t end = limit;
    // Callers pass a limit below the text's size, so text[limit] exists. For "abcdé", with é in
    // bytes 4 and 5 and a limit of 5, byte 5 continues the sequence and the cut moves to 4.
    while (end > 0 && continuesSequence(text[end]))
        --end;
    return end;
}

std::string lengthNote(std::size_t length) {
    return "... (" + std::to_string(length) + " bytes in all)";
}

}  // namespace

std::string printableText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            appendHex(out, "\\x%02x", byte);
        } else if (byte == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            appendHex(out, "\\u%04x", static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string printableText(const std::string& text, std::size_t limit) {
    if (text.size() <= limit)
        return printableText(text);
    return printableText(text.substr(0, cutPoint(text, limit))) + lengthNote(text.size());
}

std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char byte) { return !continuesSequence(byte); }));
}

std::string cutText(const std::string& text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    return text.substr(0, cutPoint(text, limit)) + lengthNote(text.size());
}

}  // namespace vt::platform
