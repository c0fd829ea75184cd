/*
 * Reads the running executable's own version resource and returns its product version as UTF-8.
 * The steps depend on each other: the path finds the resource, the resource's first translation
 * names the text block, and that block holds the version. Each failure throws, so a caller never
 * gets an empty text for a missing resource.
 */
#include "platform/program_version.h"

#include <cwchar>
#include <stdexcept>
#include <vector>

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <winver.h>

namespace tavrik::platform {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " (error " + std::to_string(GetLastError()) + ")");
}

// The first conversion call only measures and the second fills the string. A length of 0 returns
// early because the Windows call treats it as an error.
std::string toUtf8(const wchar_t* text, int length) {
    if (length <= 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

} // namespace

std::string programVersion() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) fail("the program's path is unknown");
        // A result equal to the buffer size means the path was cut, so the buffer doubles (260,
        // 520, 1040) and the call is repeated.
        if (n < path.size()) break;
        path.resize(path.size() * 2);
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.data(), &ignored);
    if (size == 0) fail("the program has no version resource");
    std::vector<unsigned char> info(size);
    if (!GetFileVersionInfoW(path.data(), 0, size, info.data())) fail("the version resource cannot be read");

    // The first language of the resource names the block that holds the texts.
    struct Translation {
        WORD language;
        WORD codePage;
    };
    // This pointer and text below point into info, which must outlive them.
    Translation* translations = nullptr;
    UINT translationsSize = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &translationsSize) ||
        translationsSize < sizeof(Translation))
        throw std::runtime_error("the version resource has no language");
    wchar_t key[64];
    // Language 0x0402 with code page 0x04B0 gives \StringFileInfo\040204b0\ProductVersion.
    std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translations[0].language,
                  translations[0].codePage);
    wchar_t* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&text), &length) || length == 0)
        throw std::runtime_error("the version resource has no ProductVersion");
    // The length may count a terminating zero.
    int chars = static_cast<int>(length);
    // For "1.0.0+5" with a counted zero the length is 8 and chars ends at 7.
    while (chars > 0 && text[chars - 1] == L'\0')
        --chars;
    return toUtf8(text, chars);
}

} // namespace tavrik::platform
