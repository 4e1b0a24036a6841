/*
 * Parses a multipart body incrementally as a state machine. feed sends preamble and part data
 * through scanData, which searches in bulk for the delimiter and keeps a delimiter prefix cut off
 * by a piece's end in pending. The bytes between a delimiter and a part's data go one at a time
 * through step. Header lines gather until the blank line, then partBegin gets the file name. A
 * part's end waits in partOpen until its delimiter's line is whole. A malformed byte or a refusing
 * handler moves to Failed, and feed reads nothing more after that.
 */
#include "api/MultipartReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace vt {
namespace {

constexpr char MEDIA_TYPE[] = "multipart/form-data";
constexpr size_t BOUNDARY_LIMIT = 70;

// Compares ignoring case; each char goes through unsigned char so tolower gets a valid argument
// for bytes above 127.
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string trimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && isBlank(text[first]))
        ++first;
    while (last > first && isBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// The value of the parameter `name` of a header value such as
// `form-data; name="file"; filename="update.swu"`; a quoted value loses its quotes and
// backslash escapes. The first item (the media or disposition type) is not a parameter.
std::optional<std::string> parameter(const std::string& header, const std::string& name) {
    // Starting at the first ';' skips the leading type; a header with no ';' has no parameters.
    size_t pos = header.find(';');
    while (pos != std::string::npos && pos < header.size()) {
        ++pos;  // past ';'
        const size_t equals = header.find_first_of("=;", pos);
        const std::string key =
            trimmed(header.substr(pos, equals == std::string::npos ? equals : equals - pos));
        if (equals == std::string::npos || header[equals] == ';') {
            pos = equals;
            continue;
        }
        pos = equals + 1;
        while (pos < header.size() && isBlank(header[pos]))
            ++pos;
        std::string value;
        // A quoted value runs to the next unescaped quote, and a backslash keeps the character
        // after it: filename="a\"b.swu" gives a"b.swu. An unclosed quote takes the rest of the
        // header.
        if (pos < header.size() && header[pos] == '"') {
            for (++pos; pos < header.size() && header[pos] != '"'; ++pos) {
                if (header[pos] == '\\' && pos + 1 < header.size())
                    ++pos;
                value.push_back(header[pos]);
            }
            pos = header.find(';', pos);
        } else {
            const size_t end = header.find(';', pos);
            value = trimmed(header.substr(pos, end == std::string::npos ? end : end - pos));
            pos = end;
        }
        // Keys match ignoring case, and the first match wins, even with an empty value.
        if (sameText(key, name))
            return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> MultipartReader::boundaryOf(const std::string& contentType) {
    // Only the text before the first ';' is the media type: "Multipart/Form-Data; boundary=abc"
    // yields abc.
    const std::string type = trimmed(contentType.substr(0, contentType.find(';')));
    if (!sameText(type, MEDIA_TYPE))
        return std::nullopt;
    std::optional<std::string> boundary = parameter(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > BOUNDARY_LIMIT ||
        boundary->find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    return boundary;
}

MultipartReader::MultipartReader(const std::string& boundary, Handlers handlers)
    : delimiter("\r\n--" + boundary), handlers(std::move(handlers)) {
    // The first delimiter may open the body without a line break before it: a line break
    // taken as read puts it on the same footing as every later one.
    pending = "\r\n";
}

// Preamble and part data go through scanData in bulk, and the bytes between a delimiter and a
// part's data go through step. Once Done or Failed, the rest of the piece is left unread.
bool MultipartReader::feed(const char* data, size_t size) {
    size_t used = 0;
    while (used < size && state != State::Failed && state != State::Done) {
        if (state == State::Preamble || state == State::Body) {
            used += scanData(data + used, size - used);
        } else {
            step(data[used]);
            ++used;
        }
    }
    return state != State::Failed;
}

size_t MultipartReader::scanData(const char* data, size_t size) {
    const size_t length = delimiter.size();
    size_t start = 0;
    // Resumes a prefix kept from the last piece. With boundary xyz, the delimiter CR LF --xyz is 7
    // bytes. A piece ending in CR LF - leaves 3 bytes pending. A next piece -x matches 2 of the 4
    // missing bytes and is held whole. A following yz completes the delimiter.
    if (!pending.empty()) {
        const size_t missing = length - pending.size();
        const size_t compared = std::min(missing, size);
        if (std::memcmp(data, delimiter.data() + pending.size(), compared) == 0) {
            if (compared < missing) {
                pending.append(data, compared);
                return size;
            }
            pending.clear();
            delimiterFound();
            return compared;
        }
        // The delimiter holds its only CR at its start, so no delimiter begins inside the
        // held bytes: they are data.
        std::string held;
        held.swap(pending);
        if (!emit(held.data(), held.size()))
            return size;
    }
    // Only a CR can begin a delimiter, so memchr jumps from CR to CR. Data before a match are
    // handed on before the delimiter is acted on.
    size_t from = 0;
    while (true) {
        const void* found = std::memchr(data + from, '\r', size - from);
        if (found == nullptr) {
            emit(data + start, size - start);
            return size;
        }
        const size_t at = static_cast<const char*>(found) - data;
        const size_t compared = std::min(length, size - at);
        if (std::memcmp(data + at, delimiter.data(), compared) == 0) {
            if (!emit(data + start, at - start))
                return size;
            // A match cut off by the piece's end is held unsent until the next piece decides it.
            if (compared < length) {
                pending.assign(data + at, compared);
                return size;
            }
            delimiterFound();
            return at + length;
        }
        from = at + 1;
    }
}

void MultipartReader::delimiterFound() {
    // Records whether this delimiter closed a part; the one that ends the preamble closes none, so
    // endPart stays silent for it.
    partOpen = state == State::Body;
    state = State::AfterDelimiter;
}

bool MultipartReader::endPart() {
    if (!partOpen)
        return true;
    partOpen = false;
    if (handlers.partEnd())
        return true;
    fail();
    return false;
}

bool MultipartReader::emit(const char* data, size_t size) {
    // Dropping preamble bytes and empty pieces here keeps partData from ever seeing either.
    if (state != State::Body || size == 0)
        return true;
    if (!handlers.partData(data, size)) {
        fail();
        return false;
    }
    return true;
}

void MultipartReader::step(char byte) {
    switch (state) {
        case State::AfterDelimiter:
            // After the boundary come either "--" for the close, blanks before the line end, or
            // the line end's CR; anything else is malformed.
            if (byte == '-')
                state = State::CloseDash;
            else if (isBlank(byte))
                state = State::Padding;
            else if (byte == '\r')
                state = State::DelimiterCr;
            else
                fail();
            break;
        case State::CloseDash:
            if (byte != '-')
                fail();
            else if (endPart())
                state = State::Done;
            break;
        case State::Padding:
            if (byte == '\r')
                state = State::DelimiterCr;
            else if (!isBlank(byte))
                fail();
            break;
        case State::DelimiterCr:
            if (byte != '\n') {
                fail();
                break;
            }
            // The closed part's end is reported only now that the delimiter's line is whole; the
            // header state then starts afresh for the new part.
            if (!endPart())
                break;
            state = State::Headers;
            headerLine.clear();
            headerBytes = 0;
            filename.clear();
            break;
        case State::Headers:
            // Counts every header byte of the part, line ends included, against HEADER_LIMIT.
            if (++headerBytes > HEADER_LIMIT) {
                fail();
                break;
            }
            // A line ends only at CR LF; a lone LF stays inside the line.
            if (byte == '\n' && !headerLine.empty() && headerLine.back() == '\r') {
                headerLine.pop_back();
                endHeaderLine();
            } else {
                headerLine.push_back(byte);
            }
            break;
        default:
            break;
    }
}

void MultipartReader::endHeaderLine() {
    if (headerLine.empty()) {
        // The blank line after the headers: the part's data follow.
        if (handlers.partBegin(filename))
            state = State::Body;
        else
            fail();
        return;
    }
    // Only Content-Disposition is read, its name matched ignoring case and blanks. A later one
    // replaces the file name of an earlier one, giving "" when it names no filename.
    const size_t colon = headerLine.find(':');
    if (colon != std::string::npos &&
        sameText(trimmed(headerLine.substr(0, colon)), "Content-Disposition")) {
        filename = parameter(headerLine.substr(colon + 1), "filename").value_or("");
    }
    headerLine.clear();
}

}  // namespace vt
