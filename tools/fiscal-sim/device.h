#pragma once
// The state of one fiscal printer, independent of the protocol that drives it: identity, operators,
// the open document, the day's registers, the drawer, the counters and the clock. Not thread-safe: the
// simulator serialises every call.

#include "frame_codec.h"
#include "paper_roll.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fsim {

using Cents = std::int64_t;

// Why a command was refused; `none` when it was carried out.
enum class Err {
    none,
    syntax,
    badCommand,
    notAllowed,
    wrongPassword,
    receiptOpen,
    noReceipt,
    notPaid,
    paymentStarted,
    voidTooBig,
    noCash,
    blocked24h,
    paperOut,
    coverOpen,
    mechanism,
    fmFull,
    fmError,
};

enum class DocKind { none, fiscal, storno, service };

struct DeviceConfig {
    Protocol protocol = Protocol::classic;
    std::string model;
    std::string serial = "DT512345";
    std::string fm = "02512345";
    std::vector<std::string> header;
    std::map<int, std::string> passwords; // operator 1..16 -> password
    int width = 36;
    long lastReceipt = 0;
    long zCounter = 0;
    Cents cash = 0;
    std::optional<std::time_t> clock; // initial device clock; host clock when absent
    // The host's clock the device clock runs on: std::time when none (an in-process device on virtual
    // time gives its own).
    std::function<std::time_t()> hostClock;
    // X and Z reports take a number of the document counter (most devices); false: they print without one.
    bool numberedReports = true;
};

struct PayResult {
    char code = 'F'; // 'R' paid in full (amount = change), 'D' still due (amount = due), 'F' refused
    Cents amount = 0;
};

struct ReportResult {
    long number = 0; // Z: the new report number; X: the number the next Z report will get
    std::array<Cents, 8> groups{};
    std::array<Cents, 8> storno{};
    Cents total = 0;
};

struct SubtotalResult {
    Cents total = 0;
    std::array<Cents, 8> groups{};
};

// The fiscal memory's record of the last Z report: its number, the day's sales by group it zeroed and
// when it was made (device clock). Number 0 and no date while no Z report was made.
struct DailyRecord {
    long number = 0;
    std::array<Cents, 8> groups{};
    std::time_t date = 0;
};

// A fiscal or reversal receipt as the device tells it: the open one, or else the last one that closed
// or was annulled (all zero before the first).
struct ReceiptTally {
    long number = 0;
    std::size_t items = 0; // sale lines, corrections included
    Cents total = 0;
    Cents paid = 0; // everything tendered, change included
};

// The largest unit price (cents) and quantity (thousandths) a line takes, as on the devices' displays.
constexpr Cents kMaxPrice = 999'999'999;
constexpr long kMaxQty = 99'999'999;

// Amount of a line: price × quantity (in thousandths), rounded to cents half away from zero.
Cents lineAmount(Cents price, long qtyMilli);
// "12.50", "-0.40".
std::string money(Cents c);
// The tax group letters А..З (UTF-8).
const std::array<std::string, 8>& groupLetters();
// Local date and time text of a device time, strftime format.
std::string localText(std::time_t t, const char* format);
bool isSummerTime(std::time_t t);
// "DD-MM-YY hh:mm:ss" (day, month, two-digit year, 24-hour time), blanks after it allowed.
std::optional<std::time_t> parseDeviceDate(std::string_view text);
// "YYYY-MM-DD HH:MM:SS".
std::optional<std::time_t> parseIsoDateTime(std::string_view text);

class Device {
public:
    Device(DeviceConfig config, PaperRoll& roll);

    // Status conditions by name (paper_out, cover_open, mechanism, fm_full, fm_error, not_allowed);
    // false for an unknown name.
    bool setCondition(const std::string& name, bool on);
    static bool knownCondition(const std::string& name);
    const std::set<std::string>& conditions() const { return conditions_; }

    Err openFiscal(int op, const std::string& password);
    Err openStorno(int op, const std::string& password, int reason, long docNumber, std::time_t when,
                   const std::string& fm);
    Err openService();
    // A negative price registers a correction of an item sold earlier in the receipt.
    Err sale(const std::string& name, int group, Cents price, long qtyMilli, Cents adjust = 0);
    Err subtotal(bool print, SubtotalResult& out);
    // `amount` absent: exactly what is still due.
    Err pay(const std::string& label, bool cash, std::optional<Cents> amount, PayResult& out);
    Err close();
    Err annul();
    Err closeService();
    Err printText(const std::string& line);
    Err separator();
    // amount 0: only tells the drawer. `refused` is set when the drawer cannot give that much.
    Err cashInOut(Cents amount, bool& refused);
    Err report(bool z, ReportResult& out);
    Err setClock(std::time_t t);
    std::time_t now() const;

    // The status bytes of an answer to a command that ended with `err`.
    StatusBytes status(Err err) const;
    nlohmann::json toJson() const;
    // Everything a device keeps over a power cut (counters, registers, the open document, the clock),
    // and its restoration; false when the saved state does not read.
    nlohmann::json saveState() const;
    bool restoreState(const nlohmann::json& j);

    DocKind openKind() const { return receipt_.kind; }
    long openNumber() const { return receipt_.number; }
    long nextNumber() const { return receipt_.kind != DocKind::none ? receipt_.number : lastDoc_ + 1; }
    long lastReceipt() const { return lastDoc_; }
    std::size_t openLines() const { return receipt_.lines.size(); }
    Cents openTotal() const { return receipt_.total; }
    Cents openPaid() const { return receipt_.paid; }
    long allReceipts() const { return allReceipts_; }
    long fiscalReceipts() const { return fiscalReceipts_; }
    long stornoReceipts() const { return stornoReceipts_; }
    Cents cash() const { return cash_; }
    Cents serviceIn() const { return serviceIn_; }
    Cents serviceOut() const { return serviceOut_; }
    long zCounter() const { return zCounter_; }
    const std::array<Cents, 8>& dayGroups() const { return day_; }
    const DailyRecord& lastDailyRecord() const { return lastRecord_; }
    ReceiptTally tally() const;
    const DeviceConfig& config() const { return config_; }

private:
    // The host clock the device clock runs on.
    std::time_t _host() const;
    struct Line {
        std::string name;
        int group = 0;
        Cents price = 0;
        long qty = 0;
        Cents amount = 0;
    };
    struct Receipt {
        DocKind kind = DocKind::none;
        long number = 0;
        int op = 0;
        std::vector<Line> lines;
        std::array<Cents, 8> groups{};
        std::map<std::string, Cents> items; // name + group -> amount sold so far
        Cents total = 0;
        Cents paid = 0;
        Cents cashPaid = 0;
        Cents change = 0;
        bool paying = false;
        bool paidFull = false;
    };

    Err _printCheck() const;
    Err _fiscalCheck() const;
    Err _operator(int op, const std::string& password) const;
    void _print(const std::string& line);
    void _center(const std::string& line);
    void _lr(const std::string& left, const std::string& right);
    void _rule();
    void _header();
    void _footer(long number, const std::string& kind);
    std::string _num(long n) const;

    DeviceConfig config_;
    PaperRoll& roll_;
    std::set<std::string> conditions_;
    Receipt receipt_;
    long lastDoc_ = 0;
    long zCounter_ = 0;
    long allReceipts_ = 0;
    long fiscalReceipts_ = 0;
    long stornoReceipts_ = 0;
    std::array<Cents, 8> day_{};
    std::array<Cents, 8> dayStorno_{};
    Cents cash_ = 0;
    Cents serviceIn_ = 0;
    Cents serviceOut_ = 0;
    std::time_t firstSale_ = 0; // close time of the first fiscal receipt since the last Z report
    std::time_t lastZ_ = 0;
    DailyRecord lastRecord_;    // written by a Z report only
    ReceiptTally lastTally_;    // the last fiscal or reversal receipt that ended
    long long clockOffset_ = 0; // device clock minus host clock, seconds
};

} // namespace fsim
