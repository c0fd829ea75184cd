#include "platform/process.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrik::platform {

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it holds blanks or
// quotes, backslashes doubled only where they precede a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line += L'"';
        } else {
            line.append(backslashes, L'\\');
            line += *it;
        }
    }
    line += L'"';
}

} // namespace

void startProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const std::wstring path = program.wstring();
    std::wstring line;
    appendQuoted(line, path);
    for (const auto& a : arguments) {
        line += L' ';
        appendQuoted(line, wide(a));
    }
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // The application name is given as well, so the search rules of the command line never pick
    // another program.
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        const DWORD error = GetLastError();
        const std::u8string name = program.u8string(); // the narrow form would need the ANSI code page
        throw std::runtime_error("cannot start " + std::string(name.begin(), name.end()) + " (error " +
                                 std::to_string(error) + ")");
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

void lowerThreadPriority() {
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

std::filesystem::path executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw std::runtime_error("the program's path is unknown");
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::filesystem::weakly_canonical(std::filesystem::path(buffer));
}

std::filesystem::path updateDownloadBase() {
    // The user's own temporary folder (under the profile), as the setup's downloads expect.
    std::wstring buffer(MAX_PATH + 1, L'\0');
    const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0 || n > buffer.size()) throw std::runtime_error("the temporary folder is unknown");
    buffer.resize(n);
    return std::filesystem::path(buffer);
}

bool installerNameAllowed(std::string_view fileName) {
    if (fileName.size() < 5) return false;
    std::string end(fileName.substr(fileName.size() - 4));
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return end == ".exe";
}

} // namespace tavrik::platform
