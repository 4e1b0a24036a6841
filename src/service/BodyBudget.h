#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vt {

// The bytes of request bodies that may be held in memory at once, over all connections. A
// request takes its declared length before its body is read and gives it back when it ends, so
// however many clients declare bodies and hold their last bytes, their bodies together stay
// within the budget. One holder (a client address) takes at most `bytesPerHolder` of it, so a
// few clients holding bodies back cannot refuse every other client's large body.
class BodyBudget {
public:
    // A share of the budget, given back when the last copy of it goes.
    using Share = std::shared_ptr<const void>;

    BodyBudget(std::size_t bytes, std::size_t bytesPerHolder);

    // A share of `bytes` for `holder`; null when the budget, or the holder's part of it, cannot
    // spare them now. Shares may outlive the budget object.
    Share take(const std::string& holder, std::size_t bytes);
    // The bytes taken by shares still held.
    std::size_t taken() const;
    // The bytes taken by `holder`'s shares still held.
    std::size_t takenBy(const std::string& holder) const;

private:
    struct Account {
        Account(std::size_t total, std::size_t perHolder) : total(total), perHolder(perHolder) {}
        // Gives back `bytes` of `holder`'s; called under `lock`.
        void giveBack(const std::string& holder, std::size_t bytes);

        const std::size_t total;
        const std::size_t perHolder;
        std::mutex lock;
        std::size_t taken = 0;                        // guarded by lock
        std::map<std::string, std::size_t> byHolder;  // guarded by lock; no zero entries
    };

    std::shared_ptr<Account> account;
};

}  // namespace vt
