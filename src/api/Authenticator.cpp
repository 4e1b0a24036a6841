#include "api/Authenticator.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "api/PasswordHash.h"
#include "platform/PrintableText.h"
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
    : settings(settings), clock(std::move(clock)), throttle(this->clock) {
    nlohmann::json section = settings.section("security");
    enabledFlag = section["enabled"].get<bool>();
    userName = section["user"].get<std::string>();
    storedPassword = section["password"].get<std::string>();
}

Authenticator::LoginResult Authenticator::login(const std::string& address, const std::string& user,
                                                const std::string& password) {
    LoginResult result;
    // Counted as failed before the check, so that guesses sent at once wait like guesses sent one
    // after the other.
    const LoginThrottle::Admission admission = throttle.admit(address);
    result.retryAfter = admission.retryAfter;
    if (result.retryAfter.count() > 0)
        return result;
    bool enabled = false;
    std::string expectedUser;
    std::string stored;
    uint64_t checkedGeneration = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        enabled = enabledFlag;
        expectedUser = userName;
        stored = storedPassword;
        checkedGeneration = generation;
    }
    // Both comparisons always run, so the time taken does not tell which one failed; the hash
    // runs without the lock.
    const bool userMatches = PasswordHash::equalTexts(user, expectedUser);
    const bool passwordMatches = PasswordHash::matches(stored, password);
    if (!(enabled && userMatches && passwordMatches)) {
        const auto wait = admission.waitIfFailed;
        std::cout << "FAILED LOGIN:" << platform::printableText(user, platform::PRINTED_NAME_BYTES);
        if (wait.count() > 0)
            std::cout << " (too many failures from " << platform::printableText(address)
                      << ": its next login is checked in " << wait.count() << " s)";
        std::cout << std::endl;
        return result;
    }
    throttle.succeeded(address);
    std::cout << "LOGIN:" << platform::printableText(user, platform::PRINTED_NAME_BYTES)
              << std::endl;
    if (!PasswordHash::isHash(stored))
        replacePlainPassword(stored, password);
    result.token = issueToken(checkedGeneration);
    return result;
}

std::optional<std::string> Authenticator::issueToken(uint64_t checkedGeneration) {
    const auto now = clock();
    std::string token = newToken();
    std::lock_guard<std::mutex> guard(lock);
    // The settings changed while the password was checked: the check was against old ones.
    if (generation != checkedGeneration)
        return std::nullopt;
    sweepExpired(now);
    while (tokens.size() >= TOKEN_LIMIT)
        dropClosestToExpiry();
    tokens[token] = now + TOKEN_LIFETIME;
    return token;
}

void Authenticator::replacePlainPassword(const std::string& plain, const std::string& password) {
    const std::string hash = PasswordHash::make(password);
    {
        std::lock_guard<std::mutex> guard(lock);
        // An update in between has set a password of its own: keep that one.
        if (storedPassword != plain)
            return;
        storedPassword = hash;
        writeSection();
    }
    // The login itself does not depend on the stored hash; a failed save tries again at the
    // next login.
    settings.trySave();
}

std::chrono::seconds Authenticator::loginWait(const std::string& address) {
    return throttle.waitFor(address);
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

void Authenticator::revoke(const std::string& token) {
    std::lock_guard<std::mutex> guard(lock);
    tokens.erase(token);
}

void Authenticator::update(const SecuritySettings& security) {
    const std::string hash = PasswordHash::make(security.password);
    bool wasEnabled = false;
    std::string previousUser;
    std::string previousPassword;
    // The tokens issued before: they end with the save. Until then they stay in the table, so a
    // log-out meanwhile ends its token for good, whether the save is kept or not.
    std::unordered_set<std::string> issuedBefore;
    {
        std::lock_guard<std::mutex> guard(lock);
        wasEnabled = std::exchange(enabledFlag, security.enabled);
        previousUser = std::exchange(userName, security.user);
        previousPassword = std::exchange(storedPassword, hash);
        for (const auto& entry : tokens)
            issuedBefore.insert(entry.first);
        ++generation;
    }
    try {
        settings.saveChange([&](nlohmann::json& document) {
            nlohmann::json& section = document["security"];
            section["enabled"] = security.enabled;
            section["user"] = security.user;
            section["password"] = hash;
        });
    } catch (const SaveFailed&) {
        // The owner is told the change is not kept: the box must not run under a login that
        // the next start would not know, nor log out those the kept login let in. A token
        // issued under the settings not kept ends.
        std::lock_guard<std::mutex> guard(lock);
        enabledFlag = wasEnabled;
        userName = previousUser;
        storedPassword = previousPassword;
        eraseTokens([&](const std::string& token) { return issuedBefore.count(token) == 0; });
        throw;
    }
    std::lock_guard<std::mutex> guard(lock);
    eraseTokens([&](const std::string& token) { return issuedBefore.count(token) != 0; });
}

void Authenticator::eraseTokens(const std::function<bool(const std::string&)>& ends) {
    for (auto it = tokens.begin(); it != tokens.end();) {
        if (ends(it->first))
            it = tokens.erase(it);
        else
            ++it;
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
