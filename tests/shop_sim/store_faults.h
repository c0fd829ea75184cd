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
//     that is durable, with nothing after it done; or, in the deterministic mode, where the killed till
//     lives on in the simulator's own process, the disk freezes there instead;
//   - frozen: from then on every write, sync, truncation and deletion of the store's files fails, so the
//     disk keeps what a killed process left on it (all its commits synced: the store is in WAL mode with
//     synchronous=FULL, and a frozen disk is only ever asked between two commits or right after a sync).
// The busy handler's waits can be skipped: the lock is held by no real program, and the handler counts
// its waits, not the time they took.

#include <cstdint>
#include <filesystem>
#include <functional>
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
    // 0: never. With `instead`, the process does not end: `instead` is called right after that sync.
    static void endAfterSyncs(int n, std::function<void()> instead = {});
    static void freeze();
    static bool frozen();
    static void sleepless(bool on);
    // Faults off, the disk thawed.
    static void clear();
    // Calls failed since the last clear.
    static std::int64_t failed();
    // Syncs of the store's files since the process started (a child counts its own).
    static std::int64_t syncs();
};

} // namespace tavrik::shop
