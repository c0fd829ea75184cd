/*
 * Replaces a file by way of a ".tmp" neighbour: write all, flush, rename, then flush the folder. A
 * failure before the rename leaves the old file as it was.
 */
#include "platform/durable_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace tavrik::platform {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw std::runtime_error("Файлът " + path.string() + " не може да се запише: " + std::strerror(error));
}

} // namespace

void writeFileDurably(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail(tmp, errno);
    std::size_t done = 0;
    while (done < content.size()) {
        // A write may take only part: if 4 of 10 bytes go in, the next pass offers the remaining
        // 6.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept aside because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            fail(tmp, e);
        }
        done += static_cast<std::size_t>(n);
    }
    // Must come before the rename, or the new name could reach the disk ahead of its content.
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        fail(tmp, e);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail(path, errno);
    // The rename itself reaches the disk with the folder.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

} // namespace tavrik::platform
