#include "service/BodyBudget.h"

namespace vt {

BodyBudget::BodyBudget(std::size_t bytes) : account(std::make_shared<Account>(bytes)) {}

BodyBudget::Share BodyBudget::take(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> guard(account->lock);
        if (bytes > account->total - account->taken)
            return nullptr;
        account->taken += bytes;
    }
    // The share keeps the account alive: a request may end after the server that took it.
    std::shared_ptr<Account> owner = account;
    return Share(owner.get(), [owner, bytes](const void*) {
        std::lock_guard<std::mutex> guard(owner->lock);
        owner->taken -= bytes;
    });
}

std::size_t BodyBudget::taken() const {
    std::lock_guard<std::mutex> guard(account->lock);
    return account->taken;
}

}  // namespace vt
