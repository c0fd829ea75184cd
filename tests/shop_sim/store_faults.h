#pragma once
// Faults of the disk under the store: an SQLite VFS wrapped around the platform's own and made the
// default, so every connection the till opens writes through it. Only the files under the folder given
// to `install` are touched (the store, its write-ahead log and journal); the simulator reads the store
// through `plainVfs()`, which passes it by.
//
// What it can do, one at a time, switched on and off between steps (the till's worker threads write
// through it, so the state is atomic):
//   - full:    writes fail as on a full disk (SQLITE_FULL);
//   - ioError: writes and syncs fail as on a failing disk (SQLITE_IOERR_WRITE / _FSYNC);
//   - busy:    taking the write lock fails (another program holds the store; the connection's busy
//              handler waits and tries again until its time is up);
// each once `after` more commits have reached the disk (syncs of the store's files), for `times` calls
// (negative: until cleared);
//   - the process ends (as if killed) right after the n-th sync of the store's files succeeded: a commit
//     that is durable, with nothing after it done.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavrik::shop {

enum class DiskFault { none, full, ioError, busy };

const char* diskFaultName(DiskFault f);

class StoreDisk {
public:
    // Registers the wrapper as the default VFS (once per process) for files under `folder`.
    static void install(const std::filesystem::path& folder);
    // The platform's own VFS, for connections that must not meet the faults.
    static const char* plainVfs();

    static void fail(DiskFault fault, int after, int times);
    static void endAfterSyncs(int n); // 0: never
    static void clear();
    // Calls failed since the last clear.
    static std::int64_t failed();
    // Syncs of the store's files since the process started (a child counts its own).
    static std::int64_t syncs();
};

} // namespace tavrik::shop
