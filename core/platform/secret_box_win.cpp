/*
 * Seals values with the Windows data protection API, which binds them to the current user, and
 * passes the context as additional entropy. protect and unprotect are self-contained and touch no
 * file. key builds on them: it keeps 32 random bytes per purpose in a file sealed by protect,
 * reads them back through unprotect, and makes new ones only when the file cannot be opened.
 */
#include "platform/secret_box.h"

#include "base/text.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <dpapi.h>

namespace tavrik::platform {

namespace {
// Owns a buffer that the API allocates and the caller must release with LocalFree. It is wiped
// first because after unprotecting it holds the plain secret.
struct LocalBlob {
    DATA_BLOB blob{};
    ~LocalBlob() {
        if (blob.pbData != nullptr) {
            SecureZeroMemory(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

// Borrows the text without copying, so s must outlive the blob. The const_cast is there because
// the structure has no const pointer; the API only reads its inputs.
DATA_BLOB view(std::string_view s) {
    DATA_BLOB b;
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
    b.cbData = static_cast<DWORD>(s.size());
    return b;
}
} // namespace

SecretBox::SecretBox(std::filesystem::path keyDir)
    : keyDir_(std::move(keyDir)) {}

std::string SecretBox::protect(std::string_view plain, std::string_view context) {
    DATA_BLOB in = view(plain);
    DATA_BLOB entropy = view(context);
    LocalBlob out;
    // With UI forbidden the call fails instead of waiting on a prompt.
    if (!CryptProtectData(&in, L"TavrikCash", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob))
        throw std::runtime_error("Защитата на настройката не успя");
    return std::string(kProtectedPrefix) +
           base64Encode(std::string_view(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData));
}

std::string SecretBox::key(std::string_view purpose) {
    // One random key per purpose, kept protected in a file of the data folder.
    std::string name = "key-";
    // "sync-Key" becomes "key-sync__ey.bin". Purposes must stay distinct after this mapping.
    for (char c : purpose)
        name += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
    const auto file = keyDir_ / (name + ".bin");
    // The context uses the unmapped purpose, so a key file renamed to another purpose does not
    // open.
    const std::string context = "key:" + std::string(purpose);
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto plain = unprotect(stored, context);
            // A file that is present but does not open is an error and is not replaced: a new key
            // would not match anything made with the old one.
            if (!plain || plain->size() != 32)
                throw std::runtime_error("Ключът " + file.string() + " не може да се прочете");
            return *plain;
        }
    }
    std::string fresh(32, '\0');
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT asks for no stored key container; only random bytes are needed.
    const bool ok = CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
                    CryptGenRandom(prov, 32, reinterpret_cast<BYTE*>(fresh.data()));
    if (prov != 0) CryptReleaseContext(prov, 0);
    if (!ok) throw std::runtime_error("Няма източник на случайни числа за ключа");
    const std::string stored = protect(fresh, context);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << stored;
    // Closing flushes the buffer, so a full disk may show only now; the stream is tested after it.
    out.close();
    if (!out) throw std::runtime_error("Ключът " + file.string() + " не може да се запише");
    return fresh;
}

std::optional<std::string> SecretBox::unprotect(std::string_view stored, std::string_view context) {
    if (!isProtected(stored)) return std::string(stored);
    const auto raw = base64Decode(stored.substr(kProtectedPrefix.size()));
    if (!raw) return std::nullopt;
    DATA_BLOB in = view(*raw);
    DATA_BLOB entropy = view(context);
    LocalBlob out;
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

} // namespace tavrik::platform
