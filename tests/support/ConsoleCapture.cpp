/*
 * Swaps std::cout's stream buffer for a mutex-guarded string buffer while the object lives and
 * restores the old one afterwards; each query works on a snapshot copy of everything printed so
 * far.
 */
#include "support/ConsoleCapture.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace vt::test {

// With no put area set, every character reaches overflow and every block reaches xsputn, and each
// is appended under the lock.
class ConsoleCapture::Buffer : public std::streambuf {
public:
    std::string snapshot() const {
        std::lock_guard<std::mutex> guard(lock);
        return collected;
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> guard(lock);
            collected.push_back(static_cast<char>(c));
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> guard(lock);
        collected.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    mutable std::mutex lock;
    std::string collected;
};

// buffer is declared before original, so it exists when rdbuf swaps it in and hands back the old
// buffer.
ConsoleCapture::ConsoleCapture() : buffer(new Buffer), original(std::cout.rdbuf(buffer)) {}

ConsoleCapture::~ConsoleCapture() {
    // The old buffer is restored before the delete, so cout never points at freed memory.
    std::cout.rdbuf(original);
    delete buffer;
}

std::string ConsoleCapture::text() const {
    return buffer->snapshot();
}

std::vector<std::string> ConsoleCapture::lines() const {
    std::vector<std::string> result;
    std::istringstream stream(text());
    std::string line;
    while (std::getline(stream, line))
        result.push_back(line);
    return result;
}

bool ConsoleCapture::contains(const std::string& fragment) const {
    return text().find(fragment) != std::string::npos;
}

size_t ConsoleCapture::count(const std::string& fragment) const {
    const std::string all = text();
    size_t n = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = all.find(fragment); at != std::string::npos; at = all.find(fragment, at + 1)) {
        ++n;
    }
    return n;
}

bool ConsoleCapture::waitFor(const std::string& fragment, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (contains(fragment))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline catches text printed during the final sleep.
    return contains(fragment);
}

}  // namespace vt::test
