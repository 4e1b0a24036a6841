#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace vt {

// How many requests with a large body may be handled at once. A parsed body costs many times
// its length (an empty object in the text is two bytes, in memory a hundred), and a handler
// holds it until it is done, a login through its password hash. Small bodies pass at once;
// large ones wait for a pass, for a bounded time.
class LargeBodyGate {
public:
    // Held while a request is handled; leaving gives the pass back.
    class Pass {
    public:
        explicit Pass(LargeBodyGate* gate) : gate(gate) {}
        Pass(Pass&& other) noexcept : gate(other.gate) { other.gate = nullptr; }
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();

    private:
        LargeBodyGate* gate;
    };

    // Bodies above `smallBytes` are large; `atOnce` of them are handled at once, and one waits
    // at most `wait` for its turn.
    LargeBodyGate(std::size_t smallBytes, std::size_t atOnce, std::chrono::milliseconds wait);

    // A pass for a body of `bytes`; none when it is large and no pass came free in time.
    std::optional<Pass> enter(std::size_t bytes);

private:
    void leave();

    const std::size_t smallBytes;
    const std::size_t atOnce;
    const std::chrono::milliseconds wait;
    std::mutex lock;
    std::condition_variable freed;
    std::size_t inside = 0;  // guarded by lock
};

}  // namespace vt
