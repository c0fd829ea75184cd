#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

namespace tavrik::platform {

void startProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn reports a program that cannot be executed through its result (glibc uses a pipe to
    // wait for the exec), so success means the new program is running.
    const int rc = posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, cargv.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

void lowerThreadPriority() {
#ifdef __linux__
    // On Linux every thread has its own nice value, set through its thread id: ten steps nicer than
    // it was (a till started nicer already stays at least as nice).
    const auto self = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, self);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, self, std::min(now + 10, 19));
#endif
}

std::filesystem::path executablePath() {
    return std::filesystem::canonical("/proc/self/exe");
}

std::filesystem::path updateDownloadBase() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / "Tavrik";
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd* pw = getpwuid(getuid());
        if (pw == nullptr || pw->pw_dir == nullptr)
            throw std::runtime_error("the user's home folder is unknown");
        home = pw->pw_dir;
    }
    return std::filesystem::path(home) / ".cache" / "Tavrik";
}

bool installerNameAllowed(std::string_view) {
    return true;
}

} // namespace tavrik::platform
