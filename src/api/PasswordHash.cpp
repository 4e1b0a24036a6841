/*
 * Makes, recognizes and checks PBKDF2-HMAC-SHA256 password hashes kept as one text of scheme
 * prefix, iteration count, base64 salt and base64 hash joined by '$'. make draws a random salt,
 * derives the hash and joins the parts. parse splits a stored text back and refuses any text not
 * in exactly the form make writes. matches derives again with the parsed salt and count and
 * compares in constant time, and falls back to equalTexts for any text parse refuses.
 */
#include "api/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vt {
namespace {

const std::string SCHEME = "$pbkdf2-sha256$";
constexpr size_t SALT_SIZE = 16;
constexpr size_t HASH_SIZE = 32;
// Far above any count this service writes; keeps a crafted settings file from stalling logins.
constexpr unsigned long MAX_ITERATIONS = 10000000;

using Bytes = std::vector<unsigned char>;

struct ParsedHash {
    unsigned iterations = 0;
    Bytes salt;
    Bytes hash;
};

std::string toBase64(const Bytes& bytes) {
    // Four characters per started group of three bytes: the 16-byte salt takes 24 characters and
    // the 32-byte hash 44.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(written));
    return text;
}

// Decodes base64 of exactly `size` bytes; empty when the text is anything else.
std::optional<Bytes> fromBase64(const std::string& text, size_t size) {
    // A wrong length is refused before decoding, so the buffer below always fits the decoder's
    // output.
    if (text.size() != 4 * ((size + 2) / 3))
        return std::nullopt;
    Bytes bytes(text.size() / 4 * 3);
    int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (decoded < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts '=' padding as zero bytes; for a salt, 24 characters decode to 18
    // bytes, and two '=' bring that to 16.
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++padding;
    if (static_cast<size_t>(decoded) - padding != size)
        return std::nullopt;
    bytes.resize(size);
    // The encoder's own output for these bytes must be the text, so that one hash has one form.
    if (toBase64(bytes) != text)
        return std::nullopt;
    return bytes;
}

std::optional<ParsedHash> parse(const std::string& stored) {
    // The stored text must begin with the scheme; a shorter text compares unequal and is refused.
    if (stored.compare(0, SCHEME.size(), SCHEME) != 0)
        return std::nullopt;
    const size_t countEnd = stored.find('$', SCHEME.size());
    if (countEnd == std::string::npos)
        return std::nullopt;
    const size_t saltEnd = stored.find('$', countEnd + 1);
    if (saltEnd == std::string::npos)
        return std::nullopt;
    const std::string count = stored.substr(SCHEME.size(), countEnd - SCHEME.size());
    // One to eight digits with no leading zero: zero and empty counts are refused and stoul cannot
    // overflow, as the largest is 99999999.
    if (count.empty() || count.size() > 8 || count[0] == '0' ||
        count.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long iterations = std::stoul(count);
    if (iterations > MAX_ITERATIONS)
        return std::nullopt;
    // The hash runs to the end of the text, so a further '$' inside it fails the length or decode
    // check.
    auto salt = fromBase64(stored.substr(countEnd + 1, saltEnd - countEnd - 1), SALT_SIZE);
    auto hash = fromBase64(stored.substr(saltEnd + 1), HASH_SIZE);
    if (!salt || !hash)
        return std::nullopt;
    return ParsedHash{static_cast<unsigned>(iterations), *salt, *hash};
}

Bytes derive(const std::string& password, const Bytes& salt, unsigned iterations) {
    Bytes hash(HASH_SIZE);
    // OpenSSL returns 1 on success; any other result throws rather than returning an unfilled
    // hash.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(hash.size()), hash.data()) != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return hash;
}

// SHA-256 gives equal-size digests for texts of any length, so equalTexts always compares 32
// bytes.
std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(const std::string& text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> result{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), result.data());
    return result;
}

}  // namespace

std::string PasswordHash::make(const std::string& password, unsigned iterations) {
    Bytes salt(SALT_SIZE);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random bytes for the password salt");
    return SCHEME + std::to_string(iterations) + "$" + toBase64(salt) + "$" +
           toBase64(derive(password, salt, iterations));
}

bool PasswordHash::isHash(const std::string& stored) {
    return parse(stored).has_value();
}

bool PasswordHash::matches(const std::string& stored, const std::string& password) {
    auto parsed = parse(stored);
    // A text parse refuses counts as a plain-text password.
    if (!parsed)
        return equalTexts(stored, password);
    const Bytes hash = derive(password, parsed->salt, parsed->iterations);
    // Both sides are HASH_SIZE bytes, as derive and fromBase64 guarantee.
    return CRYPTO_memcmp(hash.data(), parsed->hash.data(), HASH_SIZE) == 0;
}

bool PasswordHash::equalTexts(const std::string& a, const std::string& b) {
    // Compared through their digests, so that neither the length nor the first differing byte
    // shows in the time taken.
    const auto first = digest(a);
    const auto second = digest(b);
    return CRYPTO_memcmp(first.data(), second.data(), first.size()) == 0;
}

}  // namespace vt
