#pragma once
// Protection of secret settings at rest.
//
// Windows: the user-bound data protection API. Linux: AES-256-GCM under a random per-user key kept
// in a file of the data folder that only its owner can read. The protected form is text that starts
// with kProtectedPrefix; anything else is a value stored before protection existed and is read as it
// stands.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik::platform {

inline constexpr std::string_view kProtectedPrefix = "enc:v1:";

class SecretBox {
public:
    // keyDir: the folder that holds the key file (the data folder).
    explicit SecretBox(std::filesystem::path keyDir);

    static bool isProtected(std::string_view stored) {
        return stored.substr(0, kProtectedPrefix.size()) == kProtectedPrefix;
    }

    // The protected form of plain; context binds it to one setting key, so a protected value cannot be
    // moved to another key. Throws std::runtime_error when protection is not available.
    std::string protect(std::string_view plain, std::string_view context);
    // The plain value: a value without the prefix as it stands; none when a protected value cannot be
    // opened (another user's or machine's, a lost key, a damaged text).
    std::optional<std::string> unprotect(std::string_view stored, std::string_view context);

    // A 32-byte key for the given purpose that never leaves the box: derived from the key file on Linux,
    // kept under the user-bound data protection on Windows. The same purpose gives the same key as long
    // as the box's key stays; made on first use. Throws std::runtime_error when it cannot be read or made.
    std::string key(std::string_view purpose);

private:
    std::filesystem::path keyDir_;
};

} // namespace tavrik::platform
