/*
 * Gives each TempDir its own new folder and deletes it on destruction; TempDataHome also points
 * the per-user data variables at that folder while it lives.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace tavrik::test {

namespace {
std::filesystem::path baseDir() {
    const char* base = std::getenv("TAVRIK_TEST_TMP");
    return (base != nullptr && *base != '\0') ? std::filesystem::path(base)
                                              : std::filesystem::temp_directory_path();
}

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}
} // namespace

TempDir::TempDir() {
    const auto base = baseDir();
    std::filesystem::create_directories(base);
    static unsigned counter = 0;
    // create_directory gives false for a name that already exists, so a leftover folder is passed
    // over, not reused, and the next counter value is tried.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto candidate = base / ("t" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

TempDir::~TempDir() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempDataHome::TempDataHome() {
    setEnv("XDG_DATA_HOME", path().string());
    setEnv("APPDATA", path().string());
}

// Runs before ~TempDir, so the variables no longer name the folder when it is removed.
TempDataHome::~TempDataHome() {
    setEnv("XDG_DATA_HOME", "");
    setEnv("APPDATA", "");
}

} // namespace tavrik::test
