#pragma once

// The web login password at rest: PBKDF2-HMAC-SHA256 with a random 16-byte salt, written as
// one self-describing text
//
//     $pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>
//
// A stored text that does not have exactly this form is a plain-text password of an older
// settings document or of the defaults, and is compared as it stands.

#include <string>

namespace vt {

class PasswordHash {
public:
    // About 50 ms for one hash on the development machine.
    static constexpr unsigned DEFAULT_ITERATIONS = 120000;

    // A new hash of `password` with a fresh salt.
    static std::string make(const std::string& password, unsigned iterations = DEFAULT_ITERATIONS);
    // Whether `stored` is a hash written by make (else it is a plain-text password).
    static bool isHash(const std::string& stored);
    // Whether `password` is the one `stored` holds, as a hash or as plain text. Constant time
    // in the compared bytes.
    static bool matches(const std::string& stored, const std::string& password);
    // Equality of two texts in time independent of where they differ.
    static bool equalTexts(const std::string& a, const std::string& b);
};

}  // namespace vt
