/*
 * Turns each thread's output into whole lines before it reaches the wrapped buffer. overflow and
 * xsputn append to a thread_local string kept per buffer, and passWholeLines writes everything up
 * to the last newline under targetLock while the rest waits. When a thread ends, PendingLines
 * hands its leftovers to passRemainder; the buffer's destructor does the same for the thread that
 * destroys it and drops that thread's entry.
 */
#include "system/ConsoleLines.h"

#include <map>

namespace vt {
namespace {

// This thread's unfinished line for each buffer it has printed to; when the thread ends, what
// is left is passed on as it stands.
class PendingLines {
public:
    // Runs when the thread ends, so each buffer this thread printed to must still exist by then.
    ~PendingLines() {
        for (auto& [buffer, text] : pending) {
            if (!text.empty())
                buffer->passRemainder(text);
        }
    }
    // The first use by a thread creates an empty entry for that buffer.
    std::string& of(ConsoleLines* buffer) { return pending[buffer]; }
    void forget(ConsoleLines* buffer) { pending.erase(buffer); }

private:
    std::map<ConsoleLines*, std::string> pending;
};

thread_local PendingLines pendingLines;

}  // namespace

ConsoleLines::ConsoleLines(std::streambuf* target) : target(target) {}

ConsoleLines::~ConsoleLines() {
    std::string& pending = pendingLines.of(this);
    if (!pending.empty())
        passRemainder(pending);
    pendingLines.forget(this);
}

void ConsoleLines::install(std::ostream& stream) {
    // Never deleted: threads and static destructors may print until the process ends.
    stream.rdbuf(new ConsoleLines(stream.rdbuf()));
}

void ConsoleLines::passRemainder(const std::string& text) {
    std::lock_guard<std::mutex> guard(targetLock);
    target->sputn(text.data(), static_cast<std::streamsize>(text.size()));
    target->pubsync();
}

ConsoleLines::int_type ConsoleLines::overflow(int_type character) {
    // EOF is no character: nothing is stored, and not_eof reports success.
    if (traits_type::eq_int_type(character, traits_type::eof()))
        return traits_type::not_eof(character);
    std::string& pending = pendingLines.of(this);
    pending.push_back(traits_type::to_char_type(character));
    // Only a newline can complete a line, so a single other character passes nothing on.
    if (pending.back() == '\n')
        passWholeLines(pending);
    return character;
}

std::streamsize ConsoleLines::xsputn(const char* text, std::streamsize count) {
    std::string& pending = pendingLines.of(this);
    pending.append(text, static_cast<std::size_t>(count));
    passWholeLines(pending);
    return count;
}

int ConsoleLines::sync() {
    std::lock_guard<std::mutex> guard(targetLock);
    return target->pubsync();
}

void ConsoleLines::passWholeLines(std::string& pending) {
    // Example: pending "a\nb\nc" gives end 3, so "a\nb\n" is written and "c" stays.
    const std::size_t end = pending.rfind('\n');
    if (end == std::string::npos)
        return;
    {
        std::lock_guard<std::mutex> guard(targetLock);
        target->sputn(pending.data(), static_cast<std::streamsize>(end + 1));
    }
    // Erased outside the lock, because pending belongs to this thread alone.
    pending.erase(0, end + 1);
}

}  // namespace vt
