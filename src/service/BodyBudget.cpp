/*
 * Accounts bytes of a fixed total, overall and per holder, in an Account object that every
 * outstanding share co-owns. take checks both limits and books the bytes under the account lock.
 * The returned share's deleter gives them back under the same lock when its last copy goes. taken
 * and takenBy read the books.
 */
#include "service/BodyBudget.h"

namespace vt {

BodyBudget::BodyBudget(std::size_t bytes, std::size_t bytesPerHolder)
    : account(std::make_shared<Account>(bytes, bytesPerHolder)) {}

BodyBudget::Share BodyBudget::take(const std::string& holder, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> guard(account->lock);
        const auto held = account->byHolder.find(holder);
        // Never above perHolder: every share was checked against it.
        const std::size_t heldByHolder = held == account->byHolder.end() ? 0 : held->second;
        // Neither difference can underflow: taken never exceeds total, and a holder's part never
        // exceeds perHolder. With total 100 and taken 90, a take of 11 is refused.
        if (bytes > account->total - account->taken || bytes > account->perHolder - heldByHolder)
            return nullptr;
        account->taken += bytes;
        if (bytes > 0)
            account->byHolder[holder] += bytes;
    }
    // The share keeps the account alive: a request may end after the server that took it.
    std::shared_ptr<Account> owner = account;
    return Share(owner.get(), [owner, holder, bytes](const void*) {
        std::lock_guard<std::mutex> guard(owner->lock);
        owner->giveBack(holder, bytes);
    });
}

void BodyBudget::Account::giveBack(const std::string& holder, std::size_t bytes) {
    taken -= bytes;
    const auto held = byHolder.find(holder);
    if (held == byHolder.end())
        return;
    held->second -= bytes;
    if (held->second == 0)
        byHolder.erase(held);
}

std::size_t BodyBudget::taken() const {
    std::lock_guard<std::mutex> guard(account->lock);
    return account->taken;
}

std::size_t BodyBudget::takenBy(const std::string& holder) const {
    std::lock_guard<std::mutex> guard(account->lock);
    const auto held = account->byHolder.find(holder);
    return held == account->byHolder.end() ? 0 : held->second;
}

}  // namespace vt
