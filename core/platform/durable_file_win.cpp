/*
 * Replaces a file by way of a ".tmp" neighbour: write all, flush, close, then move it over the old
 * one.
 */
#include "platform/durable_file.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tavrik::platform {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path) {
    throw std::runtime_error("Файлът " + path.string() + " не може да се запише (грешка " +
                             std::to_string(GetLastError()) + ")");
}

} // namespace

void writeFileDurably(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path tmp = path.wstring() + L".tmp";
    HANDLE h =
        CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(tmp);
    std::size_t done = 0;
    while (done < content.size()) {
        DWORD n = 0;
        // WriteFile counts in 32 bits, so the content goes in pieces of at most 1 MiB; 2.5 MiB
        // takes three full writes.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
        if (!WriteFile(h, content.data() + done, chunk, &n, nullptr)) {
            CloseHandle(h);
            fail(tmp);
        }
        done += n;
    }
    if (!FlushFileBuffers(h)) {
        CloseHandle(h);
        fail(tmp);
    }
    // The handle was opened without sharing, so it has to be closed before the file can be moved.
    CloseHandle(h);
    if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail(path);
}

} // namespace tavrik::platform
