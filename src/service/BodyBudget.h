#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace vt {

// The bytes of request bodies that may be held in memory at once, over all connections. A
// request takes its declared length before its body is read and gives it back when it ends, so
// however many clients declare bodies and hold their last bytes, their bodies together stay
// within the budget.
class BodyBudget {
public:
    // A share of the budget, given back when the last copy of it goes.
    using Share = std::shared_ptr<const void>;

    explicit BodyBudget(std::size_t bytes);

    // A share of `bytes`; null when the budget cannot spare them now. Shares may outlive the
    // budget object.
    Share take(std::size_t bytes);
    // The bytes taken by shares still held.
    std::size_t taken() const;

private:
    struct Account {
        explicit Account(std::size_t total) : total(total) {}
        const std::size_t total;
        std::mutex lock;
        std::size_t taken = 0;  // guarded by lock
    };

    std::shared_ptr<Account> account;
};

}  // namespace vt
