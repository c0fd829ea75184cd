/*
 * Puts a layer between SQLite and the platform's file system that can make the store's files
 * misbehave on demand. Once installed it is SQLite's default VFS: each open wraps the platform's
 * file in a `File`, and calls pass through unless the file lies under the store's folder and a
 * fault, a freeze or a planned end applies. The `StoreDisk` functions set shared variables that
 * the SQLite callbacks read on every call, so a change also reaches files already open.
 * Installation has to come before the store is opened, since a file is wrapped and marked as the
 * store's at its open.
 */
#include "store_faults.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace tavrik::shop {

namespace {

// The default VFS found before ours was registered; null until `install` has run.
sqlite3_vfs* plain = nullptr;
// SQLite keeps a pointer to this after registration, so it has to live as long as the process.
sqlite3_vfs wrapped{};
std::string folderPrefix;

std::atomic<int> fault{static_cast<int>(DiskFault::none)};
std::atomic<std::int64_t> armedAt{0}; // the sync count from which the fault is on
std::atomic<int> failLeft{0};         // calls the fault still fails; negative: all
std::atomic<int> endAfter{0};         // the sync that ends the process; 0: none
// Calls refused by an armed fault since the last `clear`; refusals by a frozen disk are not
// counted.
std::atomic<std::int64_t> failedCalls{0};
std::atomic<std::int64_t> syncCount{0};
std::atomic<bool> frozenDisk{false};
std::atomic<bool> noSleep{false};
std::function<void()> endInstead; // set and called on the simulator's one thread (deterministic mode)

// SQLite allocates `szOsFile` bytes and treats them as a `sqlite3_file`, so `base` must stay the
// first member and the platform's own file needs its room behind this struct.
struct File {
    sqlite3_file base;   // our methods
    sqlite3_file* inner; // the platform's file, right after this struct
    bool faulty;         // a file of the store: it meets the faults
};

sqlite3_file* inner(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->inner;
}

// Whether this call on `file` meets the fault `f` (and counts it).
bool meets(sqlite3_file* file, DiskFault f) {
    // The kind is compared before the count is touched, so a write that asks about `full` and then
    // `ioError` uses up a failure of the armed kind alone.
    if (!reinterpret_cast<File*>(file)->faulty || static_cast<DiskFault>(fault.load()) != f) return false;
    if (syncCount.load() < armedAt.load()) return false;
    if (failLeft.load() == 0) return false;
    if (failLeft.load() > 0 && failLeft.fetch_sub(1) <= 0) return false;
    ++failedCalls;
    return true;
}

int fileClose(sqlite3_file* f) {
    sqlite3_file* in = inner(f);
    const int rc = in->pMethods ? in->pMethods->xClose(in) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
}
int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
    return inner(f)->pMethods->xRead(inner(f), buf, n, at);
}
bool frozenFile(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->faulty && frozenDisk.load();
}

int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
    // The freeze is tested first, so a refused write on a frozen disk uses up none of an armed
    // fault's failures.
    if (frozenFile(f)) return SQLITE_IOERR_WRITE;
    if (meets(f, DiskFault::full)) return SQLITE_FULL;
    if (meets(f, DiskFault::ioError)) return SQLITE_IOERR_WRITE;
    return inner(f)->pMethods->xWrite(inner(f), buf, n, at);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
    if (frozenFile(f)) return SQLITE_IOERR_TRUNCATE;
    return inner(f)->pMethods->xTruncate(inner(f), size);
}
int fileSync(sqlite3_file* f, int flags) {
    if (frozenFile(f)) return SQLITE_IOERR_FSYNC;
    if (meets(f, DiskFault::ioError)) return SQLITE_IOERR_FSYNC;
    const int rc = inner(f)->pMethods->xSync(inner(f), flags);
    if (!reinterpret_cast<File*>(f)->faulty) return rc;
    // Counted after the platform's sync, even when that failed; syncs refused above do not advance
    // the count that arms faults.
    const std::int64_t n = ++syncCount;
    // At or past the number, not equal to it: if the chosen sync fails on the platform, the next
    // one that succeeds ends the run. Either way the data has reached the disk first.
    if (rc == SQLITE_OK && endAfter.load() > 0 && n >= endAfter.load()) {
        // `_exit` runs no destructors or exit handlers, so nothing more is written on the way out.
        if (!endInstead) ::_exit(137);
        // Disarmed and emptied before the call, so a sync made inside the callback does not fire
        // it again, and the callback may itself call `clear` or arm anew.
        endAfter = 0;
        const auto instead = std::move(endInstead);
        endInstead = nullptr;
        instead();
    }
    return rc;
}
int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    return inner(f)->pMethods->xFileSize(inner(f), size);
}
int fileLock(sqlite3_file* f, int level) {
    // Shared locks still pass, so a busy store can be read but not written.
    if (level >= SQLITE_LOCK_RESERVED && meets(f, DiskFault::busy)) return SQLITE_BUSY;
    return inner(f)->pMethods->xLock(inner(f), level);
}
int fileUnlock(sqlite3_file* f, int level) {
    return inner(f)->pMethods->xUnlock(inner(f), level);
}
int fileCheckReserved(sqlite3_file* f, int* out) {
    return inner(f)->pMethods->xCheckReservedLock(inner(f), out);
}
int fileControl(sqlite3_file* f, int op, void* arg) {
    return inner(f)->pMethods->xFileControl(inner(f), op, arg);
}
int fileSectorSize(sqlite3_file* f) {
    return inner(f)->pMethods->xSectorSize(inner(f));
}
int fileCharacteristics(sqlite3_file* f) {
    return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
}
int fileShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return inner(f)->pMethods->xShmMap(inner(f), page, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
    // The write-ahead log's write lock is slot 0.
    if (offset == 0 && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE) &&
        meets(f, DiskFault::busy))
        return SQLITE_BUSY;
    return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f) {
    inner(f)->pMethods->xShmBarrier(inner(f));
}
int fileShmUnmap(sqlite3_file* f, int deleteFlag) {
    return inner(f)->pMethods->xShmUnmap(inner(f), deleteFlag);
}

// Version 2 methods: memory-mapped reads are left out (xFetch absent), so every page goes through xRead.
const sqlite3_io_methods kMethods = {2,
                                     fileClose,
                                     fileRead,
                                     fileWrite,
                                     fileTruncate,
                                     fileSync,
                                     fileSize,
                                     fileLock,
                                     fileUnlock,
                                     fileCheckReserved,
                                     fileControl,
                                     fileSectorSize,
                                     fileCharacteristics,
                                     fileShmMap,
                                     fileShmLock,
                                     fileShmBarrier,
                                     fileShmUnmap,
                                     nullptr,
                                     nullptr};

// The files SQLite keeps beside a database, such as `-wal` and `-journal`, share its path and
// match too; temporary files opened without a name do not.
bool underFolder(const char* name) {
    return name != nullptr && std::strncmp(name, folderPrefix.c_str(), folderPrefix.size()) == 0;
}

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = reinterpret_cast<File*>(f);
    file->inner = reinterpret_cast<sqlite3_file*>(file + 1);
    file->base.pMethods = nullptr;
    const int rc = plain->xOpen(plain, name, file->inner, flags, outFlags);
    // SQLite closes a file whose methods are set even when its open failed, so ours are set
    // exactly when the platform set its own.
    if (file->inner->pMethods == nullptr) return rc;
    file->faulty = underFolder(name);
    file->base.pMethods = &kMethods;
    return rc;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
    if (frozenDisk.load() && underFolder(name)) return SQLITE_IOERR_DELETE;
    return plain->xDelete(plain, name, syncDir);
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return plain->xAccess(plain, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return plain->xFullPathname(plain, name, n, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) {
    return plain->xDlOpen(plain, name);
}
void vfsDlError(sqlite3_vfs*, int n, char* out) {
    plain->xDlError(plain, n, out);
}
void (*vfsDlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
    return plain->xDlSym(plain, h, sym);
}
void vfsDlClose(sqlite3_vfs*, void* h) {
    plain->xDlClose(plain, h);
}
int vfsRandomness(sqlite3_vfs*, int n, char* out) {
    return plain->xRandomness(plain, n, out);
}
int vfsSleep(sqlite3_vfs*, int us) {
    // Reports the whole wait as slept, so SQLite's busy retries run through without real time
    // passing.
    if (noSleep.load()) return us;
    return plain->xSleep(plain, us);
}
int vfsCurrentTime(sqlite3_vfs*, double* out) {
    return plain->xCurrentTime(plain, out);
}
int vfsGetLastError(sqlite3_vfs*, int n, char* out) {
    return plain->xGetLastError(plain, n, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    return plain->xCurrentTimeInt64(plain, out);
}

} // namespace

const char* diskFaultName(DiskFault f) {
    switch (f) {
    case DiskFault::none:
        return "none";
    case DiskFault::full:
        return "diskFull";
    case DiskFault::ioError:
        return "diskIoError";
    case DiskFault::busy:
        return "storeBusy";
    }
    return "?";
}

void StoreDisk::install(const std::filesystem::path& folder) {
    static std::once_flag once;
    std::call_once(once, [] {
        plain = sqlite3_vfs_find(nullptr);
        // Version 2 brought `xCurrentTimeInt64`, which the wrapper forwards to.
        if (plain == nullptr || plain->iVersion < 2) throw std::runtime_error("no usable SQLite VFS");
        wrapped.iVersion = 2;
        wrapped.szOsFile = static_cast<int>(sizeof(File)) + plain->szOsFile;
        wrapped.mxPathname = plain->mxPathname;
        wrapped.zName = "shop-sim-disk";
        wrapped.xOpen = vfsOpen;
        wrapped.xDelete = vfsDelete;
        wrapped.xAccess = vfsAccess;
        wrapped.xFullPathname = vfsFullPathname;
        wrapped.xDlOpen = vfsDlOpen;
        wrapped.xDlError = vfsDlError;
        wrapped.xDlSym = vfsDlSym;
        wrapped.xDlClose = vfsDlClose;
        wrapped.xRandomness = vfsRandomness;
        wrapped.xSleep = vfsSleep;
        wrapped.xCurrentTime = vfsCurrentTime;
        wrapped.xGetLastError = vfsGetLastError;
        wrapped.xCurrentTimeInt64 = vfsCurrentTimeInt64;
        // The 1 makes this the default, so code that names no VFS goes through it. The platform's
        // must be looked up before this, or `plain` would be the wrapper itself and calls would
        // recurse. A throw leaves the once flag unset, and the next `install` tries again.
        if (sqlite3_vfs_register(&wrapped, 1) != SQLITE_OK)
            throw std::runtime_error("cannot register the VFS");
    });
    // Runs on every call, so a later `install` moves the faults to another folder; files already
    // open keep their mark.
    folderPrefix = std::filesystem::absolute(folder).lexically_normal().string();
    clear();
}

const char* StoreDisk::plainVfs() {
    return plain ? plain->zName : nullptr;
}

void StoreDisk::fail(DiskFault f, int after, int times) {
    // Counted from now: with 10 syncs done, `after` 2 and `times` 1, the fault waits for sync 12
    // and then fails one matching call. A negative `times` fails them until `clear`, and 0 fails
    // none.
    armedAt = syncCount.load() + (after < 0 ? 0 : after);
    failLeft = times < 0 ? -1 : times;
    fault = static_cast<int>(f);
}

void StoreDisk::endAfterSyncs(int n, std::function<void()> instead) {
    endInstead = std::move(instead);
    // With 40 syncs done and `n` 3, the end comes at sync 43; zero or less disarms it.
    endAfter = n <= 0 ? 0 : static_cast<int>(syncCount.load()) + n;
}

// Lasts until `clear`; writes, truncations, syncs and deletions under the folder are refused,
// while reads still work.
void StoreDisk::freeze() {
    frozenDisk = true;
}

bool StoreDisk::frozen() {
    return frozenDisk.load();
}

void StoreDisk::sleepless(bool on) {
    noSleep = on;
}

// Leaves the sync count running, as `fail` and `endAfterSyncs` count from its current value, and
// leaves `sleepless` as it was set.
void StoreDisk::clear() {
    frozenDisk = false;
    endInstead = nullptr;
    fault = static_cast<int>(DiskFault::none);
    armedAt = 0;
    failLeft = 0;
    endAfter = 0;
    failedCalls = 0;
}

std::int64_t StoreDisk::failed() {
    return failedCalls.load();
}

std::int64_t StoreDisk::syncs() {
    return syncCount.load();
}

} // namespace tavrik::shop
