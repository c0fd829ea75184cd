/*
 * The system-independent half of the folder lock: it composes the text a holder leaves in the lock
 * file and cleans up such text before a refusal shows it.
 */
#include "platform/folder_lock.h"

#include "platform/local_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#ifdef _WIN32
#include <process.h>
#define TAVRIK_PID _getpid()
#else
#include <unistd.h>
#define TAVRIK_PID ::getpid()
#endif

namespace tavrik::platform {

std::string FolderLock::holderText(const std::string& who) {
    const std::tm tm = localTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    char when[80];
    // tm counts years from 1900 and months from 0, hence the two corrections.
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return who + ", процес " + std::to_string(TAVRIK_PID) + ", от " + when;
}

std::string detail::shownHolder(std::string text) {
    if (text.size() > 200) text.resize(200);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    // Runs after control characters became blanks, so a trailing line break goes too, and text of
    // nothing but blanks gets the fallback.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.empty() ? std::string("друга програма") : text;
}

} // namespace tavrik::platform
