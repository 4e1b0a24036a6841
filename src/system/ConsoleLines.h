#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace vt {

// A stream buffer that passes text on to `target` a whole line at a time. Each thread's text is
// kept apart until its line ends, so lines that threads print piece by piece at the same moment
// come out whole and one after the other instead of mixed into each other. A flush passes on the
// lines that are whole and flushes `target`; the unfinished end of a thread's line waits for its
// newline, or for the thread's end.
class ConsoleLines : public std::streambuf {
public:
    explicit ConsoleLines(std::streambuf* target);
    // Pending text of threads still running is passed on here; call it only once they have ended.
    ~ConsoleLines() override;
    ConsoleLines(const ConsoleLines&) = delete;
    ConsoleLines& operator=(const ConsoleLines&) = delete;

    // Puts whole lines in front of `stream`'s buffer for the rest of the process.
    static void install(std::ostream& stream);

    // Hands `text`, which a thread ended without a newline, on to the target as it stands.
    void passRemainder(const std::string& text);

protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    // Moves the whole lines at the start of `pending` to the target.
    void passWholeLines(std::string& pending);

    std::streambuf* const target;
    std::mutex targetLock;  // one line at a time into the target, from any thread
};

}  // namespace vt
