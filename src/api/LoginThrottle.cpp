#include "api/LoginThrottle.h"

#include <algorithm>

namespace vt {
namespace {

using std::chrono::seconds;

seconds roundedUp(std::chrono::system_clock::duration remaining) {
    const auto whole = std::chrono::duration_cast<seconds>(remaining);
    return whole < remaining ? whole + seconds(1) : whole;
}

}  // namespace

LoginThrottle::LoginThrottle(Clock clock) : clock(std::move(clock)) {}

seconds LoginThrottle::waitFor(const std::string& address) {
    const auto now = clock();
    std::lock_guard<std::mutex> guard(lock);
    auto found = addresses.find(address);
    if (found == addresses.end() || now >= found->second.waitUntil)
        return seconds(0);
    // A clock set back must not stretch a wait beyond its bound.
    found->second.waitUntil = std::min(found->second.waitUntil, now + LONGEST_WAIT);
    return roundedUp(found->second.waitUntil - now);
}

seconds LoginThrottle::failed(const std::string& address) {
    const auto now = clock();
    std::lock_guard<std::mutex> guard(lock);
    auto found = addresses.find(address);
    if (found != addresses.end() && now - found->second.lastFailure >= FORGET_AFTER)
        found->second.failures = 0;
    if (found == addresses.end()) {
        makeRoom(now);
        found = addresses.emplace(address, Entry{}).first;
    }
    Entry& entry = found->second;
    entry.lastFailure = now;
    if (++entry.failures <= FREE_FAILURES)
        return seconds(0);
    seconds wait = FIRST_WAIT;
    for (unsigned beyond = entry.failures - FREE_FAILURES; beyond > 1 && wait < LONGEST_WAIT;
         --beyond)
        wait *= 2;
    wait = std::min(wait, seconds(LONGEST_WAIT));
    entry.waitUntil = now + wait;
    return wait;
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> guard(lock);
    addresses.erase(address);
}

void LoginThrottle::makeRoom(std::chrono::system_clock::time_point now) {
    if (addresses.size() < ADDRESS_LIMIT)
        return;
    for (auto it = addresses.begin(); it != addresses.end();) {
        if (now - it->second.lastFailure >= FORGET_AFTER && now >= it->second.waitUntil)
            it = addresses.erase(it);
        else
            ++it;
    }
    if (addresses.size() < ADDRESS_LIMIT)
        return;
    addresses.erase(std::min_element(
        addresses.begin(), addresses.end(),
        [](const auto& a, const auto& b) { return a.second.lastFailure < b.second.lastFailure; }));
}

}  // namespace vt
