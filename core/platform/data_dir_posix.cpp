/*
 * Builds the data folder's path from the environment, with the password database as the last
 * resort, and leaves the disk untouched.
 */
#include "platform/data_dir.h"

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

namespace tavrik::platform {

std::filesystem::path dataDir() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Unset, empty and relative values all fall through to the home folder.
    if (xdg != nullptr && *xdg == '/') {
        base = xdg; // the XDG rules ignore a relative value
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            // A process started without HOME still gets the folder of its real user id.
            const passwd* pw = getpwuid(getuid());
            if (pw == nullptr || pw->pw_dir == nullptr)
                throw std::runtime_error("Не е намерена домашната папка на потребителя");
            home = pw->pw_dir;
        }
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / kCompanyName / kProductName;
}

} // namespace tavrik::platform
