/*
 * Reads one line of standard input and, at a console, clears the echo bit of its mode for the time
 * of the read.
 */
#include "platform/console.h"

#include <iostream>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tavrik::platform {

std::optional<std::string> readSecretLine(const std::string& prompt) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD before = 0;
    // GetConsoleMode fails for a pipe or a file, so redirected input is read without a prompt or
    // mode change.
    const bool terminal = in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &before);
    bool quiet = false;
    if (terminal) {
        std::cerr << prompt << std::flush;
        quiet = ::SetConsoleMode(in, before & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (quiet) ::SetConsoleMode(in, before);
    if (terminal) std::cerr << "\n";
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

} // namespace tavrik::platform
