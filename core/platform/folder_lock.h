#pragma once
// The data folder is one till's alone: the till and every technician's command that writes take this
// lock before they open the store, and a second program refuses at once instead of settling the first
// one's receipt in progress as an interrupted one.
//
// The lock is the operating system's lock on the file "cash.lock" in the folder (flock on POSIX,
// LockFileEx on Windows), not the file's existence: it goes with the process however the process ends,
// so the lock of a program that crashed is simply taken by the next one. The file names the holder for
// the refusal.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavrik::platform {

inline constexpr const char* kLockFileName = "cash.lock";

// Another program holds the folder: its text is "касата вече работи (" + the holder + ")".
class FolderBusy : public std::runtime_error {
public:
    explicit FolderBusy(const std::string& holder)
        : std::runtime_error("касата вече работи (" + holder + ")")
        , holder_(holder) {}
    const std::string& holder() const { return holder_; }

private:
    std::string holder_;
};

class FolderLock {
public:
    // Takes the folder (created when missing) for `who` ("TavrikCash", "tavrikctl sync pull"). Throws
    // FolderBusy when another process holds it, std::runtime_error when the lock file cannot be made.
    static std::unique_ptr<FolderLock> take(const std::filesystem::path& dir, const std::string& who);
    ~FolderLock(); // released
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // What the lock file says of its holder now: who, the process id and since when.
    static std::string holderText(const std::string& who);

private:
    struct Handle;
    explicit FolderLock(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

namespace detail {
// What a holder wrote, as a refusal shows it: one short line; "друга програма" when it wrote nothing yet.
std::string shownHolder(std::string text);
} // namespace detail

} // namespace tavrik::platform
