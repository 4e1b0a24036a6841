#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vt {

// The savers that a factory reset must silence, so that the orderly shutdown which the reset's
// reboot sets off does not write the deleted files again. Components built after System (the
// sensor history) register here; a registration ends when its handle is destroyed, so the
// handle must not outlive the component it names.
class ResetGuard {
public:
    using HoldBack = std::function<void()>;

    // Ends its registration when destroyed; once that returns, the hold-back is not running and
    // never runs again. May outlive the guard.
    class Registration {
    public:
        Registration() = default;
        ~Registration();
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        friend class ResetGuard;
        struct Registry;
        Registration(std::shared_ptr<Registry> registry, uint64_t id);
        void release();

        std::shared_ptr<Registry> registry;
        uint64_t id = 0;
    };

    // Registers `holdBack`. After a reset it runs at once, so a saver that comes late is held
    // back as well.
    [[nodiscard]] Registration add(HoldBack holdBack);

    // Runs every registered hold-back; from now on the guard stays engaged.
    void holdBackAll();
    bool engaged() const;

private:
    std::shared_ptr<Registration::Registry> registry = makeRegistry();
    static std::shared_ptr<Registration::Registry> makeRegistry();
};

// The registry is shared with the handles, so that a handle destroyed after the guard is safe.
struct ResetGuard::Registration::Registry {
    // Held while hold-backs run, so that ending a registration waits for a running one.
    std::mutex lock;
    std::map<uint64_t, HoldBack> holdBacks;
    uint64_t nextId = 1;
    bool engaged = false;
};

}  // namespace vt
