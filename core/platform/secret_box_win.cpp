#include "platform/secret_box.h"

#include "base/text.h"

#include <stdexcept>

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <dpapi.h>

namespace tavrik::platform {

namespace {
struct LocalBlob {
    DATA_BLOB blob{};
    ~LocalBlob() {
        if (blob.pbData != nullptr) {
            SecureZeroMemory(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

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
    if (!CryptProtectData(&in, L"TavrikCash", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob))
        throw std::runtime_error("Защитата на настройката не успя");
    return std::string(kProtectedPrefix) +
           base64Encode(std::string_view(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData));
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
