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
// An attempt is counted as failed when it is admitted, before its password is checked: attempts
// sent at once cannot all pass while the first is being checked; a success takes it back.
//
// Reached by concurrent HTTP workers; one lock guards the table.
class LoginThrottle {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr unsigned FREE_FAILURES = 5;
    static constexpr std::chrono::seconds FIRST_WAIT{1};
    static constexpr std::chrono::seconds LONGEST_WAIT{60};
    static constexpr std::chrono::minutes FORGET_AFTER{15};
    // A flood of addresses cannot grow the table beyond this: the longest quiet address that has
    // not used up its free failures goes. An address that has is never dropped for a new one;
    // while the table holds nothing else, new addresses share one entry (they are slowed down
    // together), so a flood of addresses cannot wipe out the waits of the ones guessing.
    static constexpr std::size_t ADDRESS_LIMIT = 1024;

    struct Admission {
        // Above zero: the attempt came too soon and is not to be checked; the client must wait
        // this long. It is not counted.
        std::chrono::seconds retryAfter{0};
        // The wait the admitted attempt imposes from now if it fails (zero while free).
        std::chrono::seconds waitIfFailed{0};
    };

    explicit LoginThrottle(Clock clock);

    // How long `address` must still wait before an attempt of it is checked, rounded up to whole
    // seconds; zero when it may try now.
    std::chrono::seconds waitFor(const std::string& address);
    // Counts a failed attempt; answers the wait it imposes from now (zero while free).
    std::chrono::seconds failed(const std::string& address);
    // In one step: refuses an attempt that must still wait (waitFor), or admits it and counts it
    // as failed (failed) before it is checked.
    Admission admit(const std::string& address);
    void succeeded(const std::string& address);

private:
    struct Entry {
        unsigned failures = 0;
        std::chrono::system_clock::time_point lastFailure;
        std::chrono::system_clock::time_point waitUntil;
    };

    using TimePoint = std::chrono::system_clock::time_point;

    // The entry of `address`, or of the crowd when the table is full of throttled addresses;
    // null when there is none yet. Called under `lock`.
    Entry* find(const std::string& address, TimePoint now);
    // The same, made when missing.
    Entry& findOrMake(const std::string& address, TimePoint now);
    static std::chrono::seconds waitOf(Entry& entry, TimePoint now);
    static std::chrono::seconds countFailure(Entry& entry, TimePoint now);
    static bool throttled(const Entry& entry, TimePoint now);
    // Makes room for one more address; false when only throttled addresses are left.
    bool makeRoom(TimePoint now);

    const Clock clock;
    std::mutex lock;  // guards `addresses`
    std::unordered_map<std::string, Entry> addresses;
    Entry crowd;  // the new addresses' entry while the table holds throttled ones only
};

}  // namespace vt
