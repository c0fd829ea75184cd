/*
 * Restricts files and folders to their owner through POSIX mode bits, changing only those where
 * group or others have some access.
 */
#include "platform/owner_only.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrik::platform {

void ownerOnly(const std::filesystem::path& file) {
    // O_EXCL: an existing file is left to the narrowing below, never truncated.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string path = file.string() + suffix;
        struct stat st {};
        // 0644 & 077 leaves 044, so the mode becomes 0600; 0600 leaves 0 and stays. A missing
        // companion fails stat and is skipped.
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    }
}

void ownerOnlyFolder(const std::filesystem::path& folder) {
    struct stat st {};
    // A folder keeps its execute bit (0700), without which its owner could not enter it.
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(folder.c_str(), S_IRWXU);
}

} // namespace tavrik::platform
