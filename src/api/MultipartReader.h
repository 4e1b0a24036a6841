#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vt {

// A streaming reader of a multipart/form-data body: fed the body in pieces of any size as they
// arrive, it hands each part's file name and data on without keeping the body. It holds at most
// one delimiter's worth of undecided bytes and one part's header block, whatever the body's
// size, and it finds a delimiter split across any number of pieces.
//
// A part ends only at the delimiter that follows it, once that delimiter's line is whole (its
// line end, or the two dashes of the closing delimiter); data that happen to begin like a
// delimiter are data. A body cut off before then never reports the end of its last part.
class MultipartReader {
public:
    // Each handler returns false to stop the reading; feed() then returns false.
    struct Handlers {
        // A part begins; the file name of its Content-Disposition ("" for a plain field).
        std::function<bool(const std::string& filename)> partBegin;
        // A piece of the current part's data, never empty.
        std::function<bool(const char* data, size_t size)> partData;
        // The current part ended at its delimiter.
        std::function<bool()> partEnd;
    };

    // The longest header block of one part that is accepted.
    static constexpr size_t HEADER_LIMIT = 8192;

    // The boundary of a "multipart/form-data" content type, or nothing when the type names none
    // that can be used (missing, empty, longer than 70 characters, or holding a line break).
    static std::optional<std::string> boundaryOf(const std::string& contentType);

    MultipartReader(const std::string& boundary, Handlers handlers);

    // Reads the next piece of the body. False once the body is malformed or a handler stopped
    // the reading; every later call then does nothing and returns false.
    bool feed(const char* data, size_t size);

    // True once the closing delimiter has been read; what follows it is ignored.
    bool complete() const { return state == State::Done; }
    bool failed() const { return state == State::Failed; }

private:
    enum class State {
        Preamble,        // before the first delimiter: skipped
        AfterDelimiter,  // the two bytes after a delimiter: "--" or the line end
        CloseDash,       // one dash of "--" read
        Padding,         // blanks before the delimiter's line end
        DelimiterCr,     // the delimiter line's CR read
        Headers,         // a part's header lines
        Body,            // a part's data
        Done,            // closing delimiter read; the epilogue is skipped
        Failed,
    };

    // Scans for the delimiter in the preamble or a part's data; returns how many bytes of
    // `data` it used (all of them unless a delimiter ended inside).
    size_t scanData(const char* data, size_t size);
    // One byte of the small states between a delimiter and a part's data.
    void delimiterFound();
    // Reports the end of the part that the last delimiter closed, now that the delimiter's line
    // is whole; false when the handler stopped the reading.
    bool endPart();
    void step(char byte);
    void endHeaderLine();
    bool emit(const char* data, size_t size);
    void fail() { state = State::Failed; }

    // CR LF "--" boundary.
    const std::string delimiter;
    const Handlers handlers;
    State state = State::Preamble;
    // A proper prefix of the delimiter seen at the end of the last piece, not yet decided.
    std::string pending;
    // The last delimiter closed a part whose end is not reported yet.
    bool partOpen = false;
    std::string headerLine;
    size_t headerBytes = 0;
    std::string filename;
};

}  // namespace vt
