/*
 * Keeps hold-back callbacks in a shared registry under increasing ids. add stores one and returns
 * a Registration holding the registry and id; holdBackAll marks the registry engaged and runs
 * every stored callback under its lock; release erases the entry under that same lock. A handle
 * with no registry owns nothing.
 */
#include "system/ResetGuard.h"

#include <utility>

namespace vt {

ResetGuard::Registration::Registration(std::shared_ptr<Registry> registry, uint64_t id)
    : registry(std::move(registry)), id(id) {}

ResetGuard::Registration::~Registration() {
    release();
}

ResetGuard::Registration::Registration(Registration&& other) noexcept
    : registry(std::move(other.registry)), id(other.id) {
    // The moved-from handle's registry is now empty, so its release does nothing.
    other.id = 0;
}

ResetGuard::Registration& ResetGuard::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // This handle's own registration ends before it takes over another.
        release();
        registry = std::move(other.registry);
        id = other.id;
        other.id = 0;
    }
    return *this;
}

void ResetGuard::Registration::release() {
    if (!registry)
        return;
    {
        // Taking the lock waits for a holdBackAll in progress, so the callback is not running once
        // this returns.
        std::lock_guard<std::mutex> guard(registry->lock);
        registry->holdBacks.erase(id);
    }
    registry.reset();
    id = 0;
}

std::shared_ptr<ResetGuard::Registration::Registry> ResetGuard::makeRegistry() {
    return std::make_shared<Registration::Registry>();
}

ResetGuard::Registration ResetGuard::add(HoldBack holdBack) {
    std::lock_guard<std::mutex> guard(registry->lock);
    // The callback runs under the non-recursive lock, so it must not call add or release on this
    // registry.
    if (registry->engaged)
        holdBack();
    // Ids start at 1, so 0 never names a stored entry.
    const uint64_t id = registry->nextId++;
    registry->holdBacks.emplace(id, std::move(holdBack));
    return Registration(registry, id);
}

void ResetGuard::holdBackAll() {
    std::lock_guard<std::mutex> guard(registry->lock);
    registry->engaged = true;
    // The map is ordered by id, so callbacks run in the order they were added.
    for (auto& entry : registry->holdBacks)
        entry.second();
}

bool ResetGuard::engaged() const {
    std::lock_guard<std::mutex> guard(registry->lock);
    return registry->engaged;
}

}  // namespace vt
