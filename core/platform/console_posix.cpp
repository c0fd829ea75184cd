/*
 * Reads one line of standard input, and at a terminal turns echo off around the read; prompt and
 * line break go to standard error, which keeps standard output free of them.
 */
#include "platform/console.h"

#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace tavrik::platform {

std::optional<std::string> readSecretLine(const std::string& prompt) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios before{};
    bool quiet = false;
    if (terminal) {
        std::cerr << prompt << std::flush;
        if (::tcgetattr(STDIN_FILENO, &before) == 0) {
            termios without = before;
            without.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &without) == 0;
        }
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    // Restored before the result is checked, so the end of input also leaves the terminal as it
    // was found.
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    if (terminal) std::cerr << "\n";
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

} // namespace tavrik::platform
