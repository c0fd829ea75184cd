#include "platform/folder_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tavrik::platform {

struct FolderLock::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd); // the lock goes with the descriptor
    }
};

FolderLock::FolderLock(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}

FolderLock::~FolderLock() = default;

std::unique_ptr<FolderLock> FolderLock::take(const std::filesystem::path& dir, const std::string& who) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / kLockFileName;
    auto h = std::make_unique<Handle>();
    h->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (h->fd < 0)
        throw std::runtime_error("Папката на касата не може да се заключи: " + file.string() + " (" +
                                 std::strerror(errno) + ")");
    int rc = 0;
    do
        rc = ::flock(h->fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno != EWOULDBLOCK)
            throw std::runtime_error("Папката на касата не може да се заключи: " + file.string() + " (" +
                                     std::strerror(errno) + ")");
        std::string text(256, '\0');
        const ssize_t n = ::pread(h->fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        throw FolderBusy(detail::shownHolder(text));
    }
    const std::string text = holderText(who);
    // Whoever held it before (and died) may have left a longer text.
    if (::ftruncate(h->fd, 0) != 0 || ::pwrite(h->fd, text.data(), text.size(), 0) < 0) {
        // The lock holds all the same; only the name of the holder is missing for a second program.
    }
    return std::unique_ptr<FolderLock>(new FolderLock(std::move(h)));
}

} // namespace tavrik::platform
