/*
 * Keeps a failure count and a wait deadline per client address, in one map guarded by one mutex.
 * Each public method reads the clock before taking the lock, finds the entry through find or
 * findOrMake, and applies waitOf or countFailure to it. Once the map is full of throttled
 * addresses, new addresses share the crowd entry.
 */
#include "api/LoginThrottle.h"

#include <algorithm>

namespace vt {
namespace {

using std::chrono::seconds;

// Rounds up, so an answered wait is never shorter than the real one: 1.2 s gives 2 s, exactly 3 s
// stays 3 s.
seconds roundedUp(std::chrono::system_clock::duration remaining) {
    const auto whole = std::chrono::duration_cast<seconds>(remaining);
    return whole < remaining ? whole + seconds(1) : whole;
}

}  // namespace

LoginThrottle::LoginThrottle(Clock clock) : clock(std::move(clock)) {}

seconds LoginThrottle::waitFor(const std::string& address) {
    const auto now = clock();
    std::lock_guard<std::mutex> guard(lock);
    Entry* entry = find(address, now);
    return entry ? waitOf(*entry, now) : seconds(0);
}

seconds LoginThrottle::failed(const std::string& address) {
    const auto now = clock();
    std::lock_guard<std::mutex> guard(lock);
    return countFailure(findOrMake(address, now), now);
}

LoginThrottle::Admission LoginThrottle::admit(const std::string& address) {
    const auto now = clock();
    std::lock_guard<std::mutex> guard(lock);
    Admission admission;
    Entry* entry = find(address, now);
    if (entry)
        admission.retryAfter = waitOf(*entry, now);
    // No entry, or a wait already over, leaves zero, so the attempt is counted at once, which may
    // make its entry.
    if (admission.retryAfter.count() == 0)
        admission.waitIfFailed = countFailure(findOrMake(address, now), now);
    return admission;
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> guard(lock);
    addresses.erase(address);
}

LoginThrottle::Entry* LoginThrottle::find(const std::string& address, TimePoint now) {
    auto found = addresses.find(address);
    if (found != addresses.end())
        return &found->second;
    // With room left, an unknown address has no entry and no wait. In a full table it gets the
    // crowd entry only when no address could be evicted for it, as findOrMake decides.
    if (addresses.size() < ADDRESS_LIMIT)
        return nullptr;
    const bool allThrottled = std::all_of(addresses.begin(), addresses.end(), [now](const auto& a) {
        return throttled(a.second, now);
    });
    return allThrottled ? &crowd : nullptr;
}

LoginThrottle::Entry& LoginThrottle::findOrMake(const std::string& address, TimePoint now) {
    auto found = addresses.find(address);
    if (found != addresses.end())
        return found->second;
    if (!makeRoom(now))
        return crowd;
    return addresses.emplace(address, Entry{}).first->second;
}

seconds LoginThrottle::waitOf(Entry& entry, TimePoint now) {
    if (now >= entry.waitUntil)
        return seconds(0);
    // A clock set back must not stretch a wait beyond its bound.
    entry.waitUntil = std::min(entry.waitUntil, now + LONGEST_WAIT);
    return roundedUp(entry.waitUntil - now);
}

seconds LoginThrottle::countFailure(Entry& entry, TimePoint now) {
    if (now - entry.lastFailure >= FORGET_AFTER)
        entry.failures = 0;
    entry.lastFailure = now;
    if (++entry.failures <= FREE_FAILURES)
        return seconds(0);
    // From the sixth failure the wait doubles per failure: the 6th gives 1 s, the 7th 2 s, the
    // 11th 32 s, and the 12th 64 s, capped to 60 s. The loop stops at the cap.
    seconds wait = FIRST_WAIT;
    for (unsigned beyond = entry.failures - FREE_FAILURES; beyond > 1 && wait < LONGEST_WAIT;
         --beyond)
        wait *= 2;
    wait = std::min(wait, seconds(LONGEST_WAIT));
    entry.waitUntil = now + wait;
    return wait;
}

bool LoginThrottle::throttled(const Entry& entry, TimePoint now) {
    return entry.failures > FREE_FAILURES &&
           (now - entry.lastFailure < FORGET_AFTER || now < entry.waitUntil);
}

bool LoginThrottle::makeRoom(TimePoint now) {
    if (addresses.size() < ADDRESS_LIMIT)
        return true;
    for (auto it = addresses.begin(); it != addresses.end();) {
        // Drops addresses whose failures are forgotten and whose wait is over first.
        if (now - it->second.lastFailure >= FORGET_AFTER && now >= it->second.waitUntil)
            it = addresses.erase(it);
        else
            ++it;
    }
    if (addresses.size() < ADDRESS_LIMIT)
        return true;
    // If the table is still full, evicts the address with the oldest last failure among those not
    // throttled, such as one still within its free failures.
    auto quietest = addresses.end();
    for (auto it = addresses.begin(); it != addresses.end(); ++it) {
        if (!throttled(it->second, now) &&
            (quietest == addresses.end() || it->second.lastFailure < quietest->second.lastFailure))
            quietest = it;
    }
    // Every address is throttled, so none is dropped and the caller falls back to the crowd entry.
    if (quietest == addresses.end())
        return false;
    addresses.erase(quietest);
    return true;
}

}  // namespace vt
