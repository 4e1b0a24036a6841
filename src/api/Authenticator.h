#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/LoginThrottle.h"
#include "api/SecuritySettings.h"

namespace vt {

class Settings;

// The login tokens of the web API and a cached copy of the settings section "security".
//
// A token is a random version-4 identifier (36 lowercase characters with dashes), valid for an
// hour after its last successful use. Tokens live in memory only. Logins, validations and
// security updates come from concurrent HTTP workers; one lock guards the map and the cache.
// The password is hashed and compared outside that lock, so a flood of login attempts does not
// hold up the requests of a logged-in client; failed attempts slow their address down
// (LoginThrottle).
class Authenticator {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct LoginResult {
        // Present when the login succeeded.
        std::optional<std::string> token;
        // Above zero when the attempt came too soon after failed ones and was not checked: the
        // client must wait this long.
        std::chrono::seconds retryAfter{0};
    };

    static constexpr std::chrono::seconds TOKEN_LIFETIME{3600};
    // A flood of logins cannot grow the map beyond this: the token closest to its expiry goes.
    static constexpr std::size_t TOKEN_LIMIT = 1024;

    // Reads "enabled" (boolean), "user" and "password" (texts) of the section "security";
    // throws the JSON library's type error for a missing key or a value of another kind.
    explicit Authenticator(Settings& settings, Clock clock = std::chrono::system_clock::now);

    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    // A new token when security is enabled and user and password match; prints "LOGIN:" or
    // "FAILED LOGIN:" with the user name (control characters escaped), the latter with the wait
    // it imposes on `address` once failures are no longer free. An attempt from an address that
    // must still wait is refused unchecked and printed nothing; one that may try is counted as
    // failed before it is checked (LoginThrottle::admit), so guesses sent at once cannot all be
    // checked while the first one is. Expired tokens are swept first.
    // A password still stored as plain text is replaced by its hash on its first successful use.
    LoginResult login(const std::string& address, const std::string& user,
                      const std::string& password);
    // How long `address` must still wait before a login of it is checked (LoginThrottle::waitFor);
    // zero when it may try now.
    std::chrono::seconds loginWait(const std::string& address);
    // Whether the token is live; a live token's life is extended, an expired one removed.
    bool validate(const std::string& token);
    // Ends one token (a log-out); an unknown one is ignored.
    void revoke(const std::string& token);
    // Replaces the cached section and writes it, the password as a new hash, into the settings
    // document, then saves it. Every token issued before ends with the save: whoever logged in
    // under the old settings must log in under the new ones. A failed save puts the settings
    // back and ends the tokens issued under the new ones; a token ended meanwhile stays ended.
    void update(const SecuritySettings& security);

    bool enabled() const;
    std::string user() const;
    std::size_t tokenCount() const;

private:
    // A new token, unless the settings changed since the generation the password was checked
    // under. Expired tokens are swept first.
    std::optional<std::string> issueToken(uint64_t checkedGeneration);
    // Writes the hash of `password` in place of the plain text `plain`, unless an update has
    // replaced it meanwhile; hashes without the lock.
    void replacePlainPassword(const std::string& plain, const std::string& password);
    void sweepExpired(std::chrono::system_clock::time_point now);
    // Removes the tokens `ends` picks; called under `lock`.
    void eraseTokens(const std::function<bool(const std::string&)>& ends);
    void dropClosestToExpiry();
    // Writes the cached section into the settings document; called under `lock`, so the cache
    // and the document never disagree.
    void writeSection();

    Settings& settings;
    const Clock clock;
    LoginThrottle throttle;

    mutable std::mutex lock;  // guards everything below
    std::unordered_map<std::string, std::chrono::system_clock::time_point> tokens;
    bool enabledFlag = false;
    std::string userName;
    std::string storedPassword;  // a hash, or the plain text of an older document
    // Counts the updates, so a login checked against settings that changed meanwhile issues no
    // token.
    uint64_t generation = 0;
};

}  // namespace vt
