#pragma once
// The journal of device operations: every operation that changes the fiscal device is written here,
// durably, before its first command goes out, and stays until its outcome is in the store. A stop, a
// lost answer or a store that refuses a write therefore never leaves an operation that nobody knows of:
// the next job or the next start finds it here and settles it from the device (its oracle) or from the
// outcome kept with it.
//
// The journal is one small file beside the store, rewritten whole (durably) at every change; normally it
// holds no entry at all. What it reads is checked field by field: an entry that does not read is never
// applied, but kept aside for the technician with the reason, and the start goes on.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrik {

enum class DeviceOp { receipt, reversal, zReport, xReport, serviceSum, slip, clock };

// "receipt", "reversal", "z_report", "x_report", "service_sum", "slip", "clock".
const char* deviceOpName(DeviceOp op);
// What the cashier or the technician calls it: "бонът", "сторно бонът", "Z отчетът", ...
const char* deviceOpWhat(DeviceOp op);

struct JournalEntry {
    std::int64_t id = 0;
    DeviceOp op = DeviceOp::receipt;
    std::string serial;                    // the device it was begun on
    std::string begun;                     // local date and time
    std::optional<std::int64_t> receiptId; // receipt: the store receipt; reversal: the reversed one
    std::optional<std::int64_t> cashierId; // Z report, service sum: who asked for it
    std::int64_t cents = 0;                // receipt and reversal: total; service sum: signed amount
    std::string fiscalNum;                 // reversal: the reversed receipt's number
    int reason = 0;                        // reversal: 0 operator error, 1 complaint or return
    bool live = false;                     // receipt printed line by line
    bool unknown = false;                  // the device could not tell: left to the technician
    bool annulling = false;                // receipt, reversal: found open and unpaid, its annulment begun
    // Service sum: the store's newest service sum when it began (0: none), so that the sum is found in the
    // store after a stop whatever the clock did meanwhile; none in entries of earlier versions.
    std::optional<std::int64_t> storedBefore;

    // What the device said just before the operation.
    struct Before {
        std::optional<std::int64_t> last;               // last document number
        std::optional<std::int64_t> zRecord;            // number of the fiscal memory's last daily record
        std::optional<std::int64_t> nextZ;              // number the next Z report gets
        std::optional<std::array<std::int64_t, 8>> day; // the day's totals by group, cents
        std::optional<std::int64_t> serviceIn;
        std::optional<std::int64_t> serviceOut;
        std::optional<std::int64_t> cash;
    } before;

    // The outcome, decided but not yet in the store.
    struct Outcome {
        std::string num;                 // receipt, reversal: its number; Z: the device's last number
        std::optional<std::string> date; // receipt: device date and time
        std::string fm;                  // receipt: fiscal memory number
        std::optional<std::string> note;
        std::string zNum;                     // Z report
        std::array<std::int64_t, 8> groups{}; // Z report, cents
        std::int64_t total = 0;               // Z report, cents
        std::optional<std::int64_t> cash;     // service sum: the drawer after it, cents
    };
    std::optional<Outcome> outcome;
};

// An entry that could not be read: kept as it was, with why, until the technician drops it.
struct AsideEntry {
    std::string from;   // the file it came from
    std::string reason; // what is wrong with it
    std::string text;   // the entry as it was found (JSON)
};

class DeviceJournal {
public:
    static constexpr const char* fileName = "device-journal.json";

    explicit DeviceJournal(std::filesystem::path folder);

    // Reads the journal and the older mark files it replaces (printed-pending.json,
    // reversals-pending.json, reports-pending.json, report-running.json), which are taken in and then
    // removed. Never throws: a file that does not read is renamed aside, an entry that does not read is
    // kept aside; the texts returned name each (for the events log and the start-up page).
    std::vector<std::string> load();

    std::vector<JournalEntry> entries() const;
    std::optional<JournalEntry> entry(std::int64_t id) const;
    std::vector<AsideEntry> aside() const;
    bool empty() const;

    // Each change is on the disk before it returns; when the file cannot be written it throws
    // std::runtime_error and the journal stays as it was.
    // Adds the entry under a new id, which it returns.
    std::int64_t add(JournalEntry entry);
    // Replaces the entry with the same id.
    void put(const JournalEntry& entry);
    void remove(std::int64_t id);
    void removeAside(std::size_t index);

    std::filesystem::path path() const { return folder_ / fileName; }

    // The entry as written in the file, and read back (none, with why, when it does not read).
    static nlohmann::json toJson(const JournalEntry& entry);
    static std::optional<JournalEntry> fromJson(const nlohmann::json& j, std::string& why);

private:
    void _save(const std::vector<JournalEntry>& entries, const std::vector<AsideEntry>& aside,
               std::int64_t nextId);
    void _importOld(std::vector<std::string>& problems);

    std::filesystem::path folder_;
    mutable std::mutex mu_;
    std::vector<JournalEntry> entries_;
    std::vector<AsideEntry> aside_;
    std::int64_t nextId_ = 1;
};

} // namespace tavrik
