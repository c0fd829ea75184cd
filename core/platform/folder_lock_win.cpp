/*
 * Takes the folder lock by locking one byte of the lock file without waiting. The winner replaces
 * the file's text with its own; a loser reads that text and throws it as FolderBusy. The open
 * handle inside the returned object is what keeps the lock.
 */
#include "platform/folder_lock.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tavrik::platform {

namespace {

// The byte that is locked lies far past the holder's text, so a second program can read the text.
constexpr DWORD kLockedHigh = 0x40000000;

std::string lastError() {
    return "грешка " + std::to_string(::GetLastError());
}

} // namespace

struct FolderLock::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    // Also runs when take throws, so a refused attempt leaves no handle open.
    ~Handle() {
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file); // the lock goes with the handle
    }
};

FolderLock::FolderLock(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}

FolderLock::~FolderLock() = default;

std::unique_ptr<FolderLock> FolderLock::take(const std::filesystem::path& dir, const std::string& who) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto path = dir / kLockFileName;
    auto h = std::make_unique<Handle>();
    // Sharing lets a second program open the file to try the lock and read the holder; OPEN_ALWAYS
    // keeps the existing text, which is not ours to change before the lock is won.
    h->file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h->file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("Папката на касата не може да се заключи: " + path.string() + " (" +
                                 lastError() + ")");
    // The offset's high half alone is set, putting the byte at 2^62. Windows enforces byte locks
    // on reads, so locking the text itself would make the ReadFile below fail for the loser.
    OVERLAPPED at{};
    at.OffsetHigh = kLockedHigh;
    if (!::LockFileEx(h->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD why = ::GetLastError();
        if (why != ERROR_LOCK_VIOLATION && why != ERROR_IO_PENDING)
            throw std::runtime_error("Папката на касата не може да се заключи: " + path.string() + " (" +
                                     lastError() + ")");
        std::string text(256, '\0');
        DWORD got = 0;
        OVERLAPPED from{};
        // A failed read counts as empty text, which shownHolder turns into its fallback.
        if (!::ReadFile(h->file, text.data(), static_cast<DWORD>(text.size()), &got, &from)) got = 0;
        text.resize(got);
        throw FolderBusy(detail::shownHolder(text));
    }
    const std::string text = holderText(who);
    DWORD written = 0;
    OVERLAPPED from{};
    // Cuts the file to nothing first, as a shorter text would otherwise keep the tail of the
    // previous one.
    if (::SetFilePointer(h->file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER)
        ::SetEndOfFile(h->file);
    ::WriteFile(h->file, text.data(), static_cast<DWORD>(text.size()), &written, &from);
    return std::unique_ptr<FolderLock>(new FolderLock(std::move(h)));
}

} // namespace tavrik::platform
