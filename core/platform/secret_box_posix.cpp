/*
 * Seals setting values with AES-256-GCM and derives purpose keys, all from one 32-byte key file.
 * Sealing and deriving go through loadOrCreateKey, which makes the file on first use; opening only
 * reads it, since a fresh key could open nothing sealed earlier. A sealed value is the prefix and
 * the base64 of nonce, ciphertext and tag in that order. protect writes this layout and unprotect
 * cuts it by the same sizes, so the two must change together. The key is read from the file at
 * each call and is not cached.
 */
#include "platform/secret_box.h"

#include "base/text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrik::platform {

namespace {

constexpr std::size_t kKeySize = 32;
// 12 bytes is OpenSSL's default nonce length for GCM, so no call below has to set it.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyFile = "secret.key";

using Key = std::array<unsigned char, kKeySize>;

// Frees the context on every way out, exceptions included. p is null when the allocation failed,
// so users test it first; copying is barred because two owners would free the same context.
struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

// Returns false only when the file does not exist. Every other failure throws, so that
// loadOrCreateKey does not take an unreadable or damaged key for an absent one and go on to make a
// new one.
bool readKey(const std::filesystem::path& file, Key& key) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw std::runtime_error("Ключът на защитените настройки не може да се прочете: " + file.string());
    }
    struct stat st {};
    std::size_t got = 0;
    // The size must be exactly 32 bytes; a shorter or longer file counts as damaged.
    bool ok = ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(kKeySize);
    // read may deliver fewer bytes than asked, so the loop goes on from got. An interrupted call
    // is repeated; a result of 0 means the file ended early.
    while (ok && got < kKeySize) {
        const ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            ok = false;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // A key file that others may read is narrowed to its owner.
    if (ok && (st.st_mode & 077) != 0) ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    if (!ok) throw std::runtime_error("Ключът на защитените настройки е повреден: " + file.string());
    return true;
}

Key loadOrCreateKey(const std::filesystem::path& dir) {
    const auto file = dir / kKeyFile;
    Key key{};
    if (readKey(file, key)) return key;
    std::error_code ec;
    // The error is not examined here: if the folder is still missing, the open below fails and
    // reports it.
    std::filesystem::create_directories(dir, ec);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("Няма източник на случайни числа за ключа на настройките");
    // O_EXCL lets just one process create the file. The loser drops its own random bytes and reads
    // the winner's key, so both seal under the same one. The owner-only mode applies from the
    // moment the file exists.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno == EEXIST && readKey(file, key)) return key; // another process made it first
        throw std::runtime_error("Ключът на защитените настройки не може да се запише: " + file.string());
    }
    // The key must reach the disk before anything is sealed with it: a value sealed under a key
    // lost in a power cut could not be opened again.
    const bool ok =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // The incomplete file is removed, otherwise the next call would find it and refuse it as
    // damaged.
    if (!ok) {
        ::unlink(file.c_str());
        throw std::runtime_error("Ключът на защитените настройки не може да се запише: " + file.string());
    }
    return key;
}

} // namespace

SecretBox::SecretBox(std::filesystem::path keyDir)
    : keyDir_(std::move(keyDir)) {}

std::string SecretBox::protect(std::string_view plain, std::string_view context) {
    const Key key = loadOrCreateKey(keyDir_);
    std::array<unsigned char, kNonceSize> nonce{};
    // A new nonce for each call: GCM loses its protection when a nonce repeats under one key. The
    // same plain text therefore gives a different result each time.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        throw std::runtime_error("Няма източник на случайни числа за защитата на настройките");
    std::string out(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    // A plain text of 5 bytes takes 12 + 5 + 16 = 33 bytes, with the ciphertext at offset 12 and
    // the tag at 17.
    out.resize(kNonceSize + plain.size() + kTagSize);
    auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
    CipherCtx ctx;
    int len = 0;
    bool ok = ctx.p != nullptr &&
              EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1;
    // With a null output the context is authenticated but not encrypted or stored. It enters the
    // tag, so unprotect must be given the same context.
    ok = ok && EVP_EncryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                                 static_cast<int>(context.size())) == 1;
    ok = ok && EVP_EncryptUpdate(ctx.p, ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                 static_cast<int>(plain.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx.p, ct + len, &len) == 1;
    // The tag exists only after the final step, so this order is fixed.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) == 1;
    if (!ok) throw std::runtime_error("Защитата на настройката не успя");
    return std::string(kProtectedPrefix) + base64Encode(out);
}

// The result is HMAC-SHA-256 of the purpose under the master key, 32 bytes. Nothing is stored per
// purpose; a replaced key file changes every derived key.
std::string SecretBox::key(std::string_view purpose) {
    const Key master = loadOrCreateKey(keyDir_);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), master.data(), static_cast<int>(master.size()),
              reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), out, &len))
        throw std::runtime_error("Ключът не може да се изведе");
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::optional<std::string> SecretBox::unprotect(std::string_view stored, std::string_view context) {
    if (!isProtected(stored)) return std::string(stored);
    const auto raw = base64Decode(stored.substr(kProtectedPrefix.size()));
    // 28 bytes is the sealed form of an empty text. Anything shorter would make the subtraction
    // for ctSize wrap round.
    if (!raw || raw->size() < kNonceSize + kTagSize) return std::nullopt;
    Key key{};
    try {
        if (!readKey(keyDir_ / kKeyFile, key)) return std::nullopt;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    const std::size_t ctSize = raw->size() - kNonceSize - kTagSize;
    std::string plain(ctSize, '\0');
    std::array<unsigned char, kTagSize> tag{};
    std::memcpy(tag.data(), bytes + kNonceSize + ctSize, kTagSize);
    CipherCtx ctx;
    int len = 0;
    bool ok =
        ctx.p != nullptr && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1;
    ok = ok && EVP_DecryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                                 static_cast<int>(context.size())) == 1;
    ok = ok && EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                 bytes + kNonceSize, static_cast<int>(ctSize)) == 1;
    // The expected tag has to be set before the final step, which compares it with the computed
    // one.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    // Until the final step succeeds the decrypted bytes are unverified, so on failure they are
    // dropped and not returned.
    if (!ok) return std::nullopt;
    return plain;
}

} // namespace tavrik::platform
