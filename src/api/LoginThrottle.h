#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vt {

// Slows down password guessing, per client address: the first few failed logins are free; each
// further failure makes the address wait before its next attempt is even checked, twice as
// long as the wait before, up to LONGEST_WAIT. A successful login forgets the address. An
// address that has not failed for FORGET_AFTER starts afresh.
//
// Reached by concurrent HTTP workers; one lock guards the table.
class LoginThrottle {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr unsigned FREE_FAILURES = 5;
    static constexpr std::chrono::seconds FIRST_WAIT{1};
    static constexpr std::chrono::seconds LONGEST_WAIT{60};
    static constexpr std::chrono::minutes FORGET_AFTER{15};
    // A flood of addresses cannot grow the table beyond this: the longest quiet one goes.
    static constexpr std::size_t ADDRESS_LIMIT = 1024;

    explicit LoginThrottle(Clock clock);

    // How long `address` must still wait before an attempt of it is checked, rounded up to whole
    // seconds; zero when it may try now.
    std::chrono::seconds waitFor(const std::string& address);
    // Counts a failed attempt; answers the wait it imposes from now (zero while free).
    std::chrono::seconds failed(const std::string& address);
    void succeeded(const std::string& address);

private:
    struct Entry {
        unsigned failures = 0;
        std::chrono::system_clock::time_point lastFailure;
        std::chrono::system_clock::time_point waitUntil;
    };

    void makeRoom(std::chrono::system_clock::time_point now);

    const Clock clock;
    std::mutex lock;  // guards `addresses`
    std::unordered_map<std::string, Entry> addresses;
};

}  // namespace vt
