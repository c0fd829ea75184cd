/*
 * Turns login codes into text digests of two kinds and checks a code against a salted one. make
 * draws a fresh salt, so the same code gives a different text each time, and matches has to read
 * the salt and iterations back from the stored text to derive again. keyed has no salt: the same
 * code and key give the same text, which can be found by plain equality. The prefix up to the
 * first '$' tells the two forms apart.
 */
#include "db/db.h"

#include "base/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace tavrik::login_digest {

namespace {
constexpr std::string_view kPrefix = "pbkdf2-sha256$";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;

std::string derive(std::string_view code, std::string_view salt, int iterations) {
    std::array<unsigned char, kHashSize> out{};
    if (PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}
} // namespace

namespace {
constexpr std::string_view kKeyedPrefix = "hmac-sha256$";

std::string hmac(std::string_view key, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len))
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<const char*>(out), len);
}
} // namespace

bool isDigest(std::string_view stored) {
    return stored.substr(0, kPrefix.size()) == kPrefix ||
           stored.substr(0, kKeyedPrefix.size()) == kKeyedPrefix;
}

std::string keyedPrefix(std::string_view key) {
    // A short id of the key tells digests of another key apart without revealing anything of it.
    return std::string(kKeyedPrefix) + base64Encode(hmac(key, "key id").substr(0, 6)) + "$";
}

std::string keyed(std::string_view code, std::string_view key) {
    return keyedPrefix(key) + base64Encode(hmac(key, code));
}

// Form: pbkdf2-sha256$<iterations>$<salt, base64>$<digest, base64>
std::string make(std::string_view code) {
    std::array<unsigned char, kSaltSize> salt{};
    // The array starts as zeros, so a failed draw must throw here or the digest would be built on
    // a constant salt.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("Няма източник на случайни числа");
    const std::string saltText(reinterpret_cast<const char*>(salt.data()), salt.size());
    return std::string(kPrefix) + std::to_string(kIterations) + "$" + base64Encode(saltText) + "$" +
           base64Encode(derive(code, saltText, kIterations));
}

bool matches(std::string_view stored, std::string_view code) {
    if (stored.substr(0, kKeyedPrefix.size()) == kKeyedPrefix) return false; // compared by the store's lookup
    // A stored text with neither prefix is taken as the code itself and compared directly.
    if (!isDigest(stored)) return stored == code;
    // With rest "1000$AAAA$BBBB", d1 is 4 and d2 is 9: the iterations are "1000", the salt is the
    // 4 characters from 5, and the hash starts at 10.
    std::string_view rest = stored.substr(kPrefix.size());
    const auto d1 = rest.find('$');
    if (d1 == std::string_view::npos) return false;
    const auto d2 = rest.find('$', d1 + 1);
    if (d2 == std::string_view::npos) return false;
    const auto iterations = parseWholeNumber(rest.substr(0, d1));
    const auto salt = base64Decode(rest.substr(d1 + 1, d2 - d1 - 1));
    const auto hash = base64Decode(rest.substr(d2 + 1));
    // The upper bound limits the work a stored text can demand and keeps the cast to int in range.
    // The size check must come before the comparison, which reads kHashSize bytes from both sides.
    if (!iterations || *iterations < 1 || *iterations > 10'000'000 || !salt || !hash ||
        hash->size() != kHashSize)
        return false;
    const std::string got = derive(code, *salt, static_cast<int>(*iterations));
    return CRYPTO_memcmp(got.data(), hash->data(), kHashSize) == 0;
}

} // namespace tavrik::login_digest
