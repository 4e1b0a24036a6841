#include "api/Authenticator.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/PasswordHash.h"
#include "platform/SaveFailed.h"
#include "settings/Settings.h"

namespace vt {
namespace {

std::string newToken() {
    // Seeded from the system's random source on every call, so no generator is shared between
    // the HTTP workers.
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace

Authenticator::Authenticator(Settings& settings, Clock clock)
    : settings(settings), clock(std::move(clock)) {
    nlohmann::json section = settings.section("security");
    enabledFlag = section["enabled"].get<bool>();
    userName = section["user"].get<std::string>();
    storedPassword = section["password"].get<std::string>();
}

std::optional<std::string> Authenticator::login(const std::string& user,
                                                const std::string& password) {
    bool accepted = false;
    bool rehash = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Both comparisons always run, so the time taken does not tell which one failed.
        const bool userMatches = PasswordHash::equalTexts(user, userName);
        const bool passwordMatches = PasswordHash::matches(storedPassword, password);
        accepted = enabledFlag && userMatches && passwordMatches;
        rehash = accepted && !PasswordHash::isHash(storedPassword);
    }
    if (!accepted) {
        std::cout << "FAILED LOGIN:" << user << std::endl;
        return std::nullopt;
    }
    std::cout << "LOGIN:" << user << std::endl;
    if (rehash) {
        const std::string hash = PasswordHash::make(password);
        bool replaced = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            // An update in between has set a password of its own: keep that one.
            if (!PasswordHash::isHash(storedPassword)) {
                storedPassword = hash;
                writeSection();
                replaced = true;
            }
        }
        // The login itself does not depend on the stored hash; a failed save tries again at
        // the next login.
        if (replaced)
            settings.trySave();
    }
    const auto now = clock();
    std::string token = newToken();
    std::lock_guard<std::mutex> guard(lock);
    sweepExpired(now);
    while (tokens.size() >= TOKEN_LIMIT)
        dropClosestToExpiry();
    tokens[token] = now + TOKEN_LIFETIME;
    return token;
}

bool Authenticator::validate(const std::string& token) {
    const auto now = clock();
    std::lock_guard<std::mutex> guard(lock);
    auto found = tokens.find(token);
    if (found == tokens.end())
        return false;
    if (now >= found->second) {
        tokens.erase(found);
        return false;
    }
    found->second = now + TOKEN_LIFETIME;
    return true;
}

void Authenticator::update(const SecuritySettings& security) {
    const std::string hash = PasswordHash::make(security.password);
    bool wasEnabled = false;
    std::string previousUser;
    std::string previousPassword;
    {
        std::lock_guard<std::mutex> guard(lock);
        wasEnabled = std::exchange(enabledFlag, security.enabled);
        previousUser = std::exchange(userName, security.user);
        previousPassword = std::exchange(storedPassword, hash);
        writeSection();
    }
    try {
        settings.save();
    } catch (const SaveFailed&) {
        // The owner is told the change is not kept: the box must not run under a login that
        // the next start would not know.
        std::lock_guard<std::mutex> guard(lock);
        enabledFlag = wasEnabled;
        userName = previousUser;
        storedPassword = previousPassword;
        writeSection();
        throw;
    }
}

void Authenticator::writeSection() {
    settings.update([this](nlohmann::json& document) {
        nlohmann::json& section = document["security"];
        section["enabled"] = enabledFlag;
        section["user"] = userName;
        section["password"] = storedPassword;
    });
}

bool Authenticator::enabled() const {
    std::lock_guard<std::mutex> guard(lock);
    return enabledFlag;
}

std::string Authenticator::user() const {
    std::lock_guard<std::mutex> guard(lock);
    return userName;
}

std::size_t Authenticator::tokenCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return tokens.size();
}

void Authenticator::sweepExpired(std::chrono::system_clock::time_point now) {
    for (auto it = tokens.begin(); it != tokens.end();) {
        if (now >= it->second)
            it = tokens.erase(it);
        else
            ++it;
    }
}

void Authenticator::dropClosestToExpiry() {
    auto oldest = std::min_element(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
    });
    if (oldest != tokens.end())
        tokens.erase(oldest);
}

}  // namespace vt
