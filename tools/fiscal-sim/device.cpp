/*
 * Models a fiscal printer: it keeps the open receipt, the day's totals, the drawer and the clock,
 * and prints each document on a paper roll. A receipt is opened, filled, paid and closed, or
 * annulled before the first payment; only closing moves its amounts into the day, and a Z report
 * empties the day. Commands test printer conditions, receipt state and arguments before they
 * change anything, and answer with an Err that status() turns into bits. Documents share one
 * number sequence, lastDoc_. saveState() and restoreState() carry the state across runs, while
 * toJson() is a view for reading.
 */
#include "device.h"

#include "cp1251.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace fsim {
namespace {

// Tax rates of the groups А..З in hundredths of a percent.
constexpr std::array<int, 8> kRates = {0, 2000, 2000, 900, 0, 0, 0, 0};

// localtime returns a pointer to a buffer shared by the whole process, so the lock must be held
// until the fields have been read, not just during the call.
std::mutex& timeMutex() {
    static std::mutex mu;
    return mu;
}

// 2000 gives "20.00%" and 900 gives "9.00%".
std::string rateText(int rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d.%02d%%", rate / 100, rate % 100);
    return buf;
}

// VAT contained in a gross amount at `rate`, rounded to cents.
Cents vatOf(Cents gross, int rate) {
    if (rate == 0) return 0;
    // The tax is gross * rate / (10000 + rate), since the gross already includes it. 1200 cents at
    // 2000 give 2400000 / 12000 = 200.
    long long num = static_cast<long long>(gross) * rate;
    long long den = 10000 + rate;
    // Adding half the divisor, with both sides doubled to stay in integers, rounds halves away
    // from zero. 100 cents at 2000 are 16.67 and give 17. The sign is put back afterwards, so a
    // negative amount rounds to the mirror value.
    long long q = (std::llabs(num) * 2 + den) / (2 * den);
    return num < 0 ? -q : q;
}

std::optional<std::time_t> makeTime(int y, int mo, int d, int h, int mi, int s) {
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Leaves it to mktime to find out whether summer time applies on that date.
    tm.tm_isdst = -1;
    std::lock_guard lock(timeMutex());
    std::time_t t = std::mktime(&tm);
    // mktime turns a day the month lacks into one of the next month: 31 February comes back with
    // another tm_mday, and that is how such a date is caught.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d) return std::nullopt;
    return t;
}

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
    if (pos + width > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        // A sign or a blank is refused too. On failure `out` may hold the digits read so far, so
        // callers use it only after true.
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

} // namespace

// Price in cents times quantity in thousandths, rounded to the nearest cent with halves away from
// zero: 199 * 1500 = 298500 gives 299. Rounding the absolute value makes a void at -199 cancel the
// sale exactly.
Cents lineAmount(Cents price, long qtyMilli) {
    long long p = static_cast<long long>(price) * qtyMilli;
    long long q = (std::llabs(p) + 500) / 1000;
    return p < 0 ? -q : q;
}

std::string money(Cents c) {
    char buf[32];
    long long a = std::llabs(c);
    // The sign is written apart because -5 / 100 is 0 and would lose it; -5 prints as "-0.05".
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", c < 0 ? "-" : "", a / 100, a % 100);
    return buf;
}

// The index is the group number 0..7 used by kRates and the day totals, so the order must stay the
// same. The entries are strings because a Cyrillic letter takes two bytes in UTF-8.
const std::array<std::string, 8>& groupLetters() {
    static const std::array<std::string, 8> letters = {"А", "Б", "В", "Г", "Д", "Е", "Ж", "З"};
    return letters;
}

std::string localText(std::time_t t, const char* format) {
    std::lock_guard lock(timeMutex());
    std::tm* tm = std::localtime(&t);
    char buf[64];
    // strftime returns 0 when the text does not fit the 64 bytes, and buf is then not usable; a
    // time localtime cannot convert also gives "?".
    if (tm == nullptr || std::strftime(buf, sizeof buf, format, tm) == 0) return "?";
    return buf;
}

bool isSummerTime(std::time_t t) {
    std::lock_guard lock(timeMutex());
    std::tm* tm = std::localtime(&t);
    // A negative tm_isdst means unknown and counts as no summer time.
    return tm != nullptr && tm->tm_isdst > 0;
}

// Accepts "DD-MM-YY hh:mm:ss", optionally followed by "DST" with blanks around it. The length test
// comes first so that the fixed positions can be indexed.
std::optional<std::time_t> parseDeviceDate(std::string_view s) {
    int d, mo, y, h, mi, sec;
    if (s.size() < 17 || s[2] != '-' || s[5] != '-' || s[8] != ' ' || s[11] != ':' || s[14] != ':')
        return std::nullopt;
    if (!digits(s, 0, 2, d) || !digits(s, 3, 2, mo) || !digits(s, 6, 2, y) || !digits(s, 9, 2, h) ||
        !digits(s, 12, 2, mi) || !digits(s, 15, 2, sec))
        return std::nullopt;
    // The suffix is only checked for form; makeTime decides on summer time from the local zone.
    std::string_view rest = s.substr(17);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ')
        rest.remove_suffix(1);
    if (!rest.empty() && rest != "DST") return std::nullopt;
    // Two-digit years belong to this century: 24 is 2024.
    return makeTime(2000 + y, mo, d, h, mi, sec);
}

// Exactly 19 characters, with a blank or a T between date and time; fractions or a zone suffix
// make it too long.
std::optional<std::time_t> parseIsoDateTime(std::string_view s) {
    int y, mo, d, h, mi, sec;
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' ||
        s[16] != ':')
        return std::nullopt;
    if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
        !digits(s, 14, 2, mi) || !digits(s, 17, 2, sec))
        return std::nullopt;
    return makeTime(y, mo, d, h, mi, sec);
}

// The initialisers after the first read config_, not the parameter, which has been moved from by
// then.
Device::Device(DeviceConfig config, PaperRoll& roll)
    : config_(std::move(config))
    , roll_(roll)
    , lastDoc_(config_.lastReceipt)
    , zCounter_(config_.zCounter)
    , cash_(config_.cash) {
    // Only the distance to the host clock is kept, so the device clock runs on from the configured
    // time. With the host at 1000 and the clock at 4600 the offset is 3600.
    if (config_.clock) clockOffset_ = static_cast<long long>(*config_.clock - _host());
}

// These are the names _printCheck(), _fiscalCheck() and status() look for; a new one has no effect
// until it is handled there as well.
bool Device::knownCondition(const std::string& name) {
    return name == "paper_out" || name == "cover_open" || name == "mechanism" || name == "fm_full" ||
           name == "fm_error" || name == "not_allowed";
}

// An unknown name changes nothing and returns false. Setting a condition twice, or clearing one
// that is not set, is harmless.
bool Device::setCondition(const std::string& name, bool on) {
    if (!knownCondition(name)) return false;
    if (on)
        conditions_.insert(name);
    else
        conditions_.erase(name);
    return true;
}

// The order decides which error is reported when several conditions hold: an open cover hides
// missing paper.
Err Device::_printCheck() const {
    if (conditions_.count("not_allowed")) return Err::notAllowed;
    if (conditions_.count("cover_open")) return Err::coverOpen;
    if (conditions_.count("paper_out")) return Err::paperOut;
    if (conditions_.count("mechanism")) return Err::mechanism;
    return Err::none;
}

// Asked only when a fiscal or storno receipt is opened and for a Z report, so a receipt already
// open can still be finished after one of these conditions is set.
Err Device::_fiscalCheck() const {
    if (conditions_.count("fm_full")) return Err::fmFull;
    if (conditions_.count("fm_error")) return Err::fmError;
    return Err::none;
}

// A number outside 1..16 is a syntax error. A number in range without an entry answers just like a
// wrong password.
Err Device::_operator(int op, const std::string& password) const {
    if (op < 1 || op > 16) return Err::syntax;
    auto it = config_.passwords.find(op);
    if (it == config_.passwords.end() || it->second != password) return Err::wrongPassword;
    return Err::none;
}

// A configured hostClock replaces the system time, and everything derived from now() follows it.
std::time_t Device::_host() const {
    return config_.hostClock ? config_.hostClock() : std::time(nullptr);
}

std::time_t Device::now() const {
    return _host() + static_cast<std::time_t>(clockOffset_);
}

// Pads to seven digits: 42 becomes "0000042", and longer numbers keep all their digits.
std::string Device::_num(long n) const {
    char buf[24]; // room for any long, so the number is never cut
    std::snprintf(buf, sizeof buf, "%07ld", n);
    return buf;
}

// The single way to the roll for the other print helpers, so no line exceeds the width. The width
// counts characters, not bytes, as Cyrillic takes two bytes a letter.
void Device::_print(const std::string& line) {
    roll_.print(utf8Length(line) > static_cast<std::size_t>(config_.width)
                    ? utf8Left(line, static_cast<std::size_t>(config_.width))
                    : line);
}

void Device::_center(const std::string& line) {
    std::size_t len = utf8Length(line);
    std::size_t w = static_cast<std::size_t>(config_.width);
    // At width 32 a text of 20 characters gets (32 - 20) / 2 = 6 blanks in front. A text as wide
    // as the paper goes to _print(), which cuts it.
    _print(len >= w ? line : std::string((w - len) / 2, ' ') + line);
}

void Device::_lr(const std::string& left, const std::string& right) {
    std::size_t w = static_cast<std::size_t>(config_.width);
    std::size_t rl = utf8Length(right);
    // Keeps one blank between the two parts. With width 32 and 7 characters on the right, the left
    // part may take 24 and is cut beyond that, so the amount stays readable.
    std::size_t room = rl + 1 < w ? w - rl - 1 : 0;
    std::string l = utf8Length(left) > room ? utf8Left(left, room) : left;
    _print(l + std::string(w - utf8Length(l) - rl, ' ') + right);
}

void Device::_rule() {
    _print(std::string(static_cast<std::size_t>(config_.width), '-'));
}

void Device::_header() {
    for (const auto& h : config_.header)
        _center(h);
}

// A number of 0 leaves the left side of the first line empty, which unnumbered reports rely on.
// The blank line at the end sets documents apart on the roll.
void Device::_footer(long number, const std::string& kind) {
    _lr(number > 0 ? "№" + _num(number) : "", localText(now(), "%d.%m.%Y %H:%M:%S"));
    if (!kind.empty()) _center(kind);
    _lr(config_.serial, "ФП " + config_.fm);
    _print("");
}

Err Device::openFiscal(int op, const std::string& password) {
    if (Err e = _printCheck(); e != Err::none) return e;
    if (Err e = _fiscalCheck(); e != Err::none) return e;
    if (receipt_.kind != DocKind::none) return Err::receiptOpen;
    if (Err e = _operator(op, password); e != Err::none) return e;
    // firstSale_ is 0 until a sale receipt is closed after a Z report. Once 24 hours have passed
    // since that first sale, only a Z report, which resets it, allows new fiscal and storno
    // receipts.
    if (firstSale_ != 0 && now() - firstSale_ >= 24 * 3600) return Err::blocked24h;
    receipt_ = Receipt{};
    receipt_.kind = DocKind::fiscal;
    // The number is only provisional: lastDoc_ moves on when the receipt is closed or annulled.
    receipt_.number = lastDoc_ + 1;
    receipt_.op = op;
    // Counted on opening, so a receipt annulled later is still in these counters.
    ++allReceipts_;
    ++fiscalReceipts_;
    _header();
    _lr("Оператор " + std::to_string(op), "№" + _num(receipt_.number));
    return Err::none;
}

// The reversed document is not looked up: its number, time and fiscal memory are checked for form
// and printed as given. Lines and payments are then entered as on a sale, with positive amounts;
// close() applies them as a reversal.
Err Device::openStorno(int op, const std::string& password, int reason, long docNumber, std::time_t when,
                       const std::string& fm) {
    if (Err e = _printCheck(); e != Err::none) return e;
    if (Err e = _fiscalCheck(); e != Err::none) return e;
    if (receipt_.kind != DocKind::none) return Err::receiptOpen;
    // The reversed document must exist already; a day of slack covers a till whose clock runs ahead.
    if (reason < 0 || reason > 2 || docNumber < 1 || fm.empty() || when > now() + 24 * 3600)
        return Err::syntax;
    if (Err e = _operator(op, password); e != Err::none) return e;
    if (firstSale_ != 0 && now() - firstSale_ >= 24 * 3600) return Err::blocked24h;
    receipt_ = Receipt{};
    receipt_.kind = DocKind::storno;
    receipt_.number = lastDoc_ + 1;
    receipt_.op = op;
    ++allReceipts_;
    ++stornoReceipts_;
    _header();
    _lr("Оператор " + std::to_string(op), "№" + _num(receipt_.number));
    _center("СТОРНО");
    // The range check above leaves 2 as the only value for the last branch.
    _center(reason == 0   ? "ОПЕРАТОРСКА ГРЕШКА"
            : reason == 1 ? "ВРЪЩАНЕ/РЕКЛАМАЦИЯ"
                          : "НАМАЛЕНИЕ НА ДАН. ОСНОВА");
    _lr("ПО ДОКУМЕНТ", "№" + _num(docNumber));
    _lr(localText(when, "%d.%m.%Y %H:%M:%S"), "ФП " + fm);
    return Err::none;
}

// Needs no operator, no fiscal memory check and no 24-hour check, so text can be printed while
// sales are blocked.
Err Device::openService() {
    if (Err e = _printCheck(); e != Err::none) return e;
    if (receipt_.kind != DocKind::none) return Err::receiptOpen;
    receipt_ = Receipt{};
    receipt_.kind = DocKind::service;
    receipt_.number = lastDoc_ + 1;
    ++allReceipts_;
    _header();
    _lr("", "№" + _num(receipt_.number));
    return Err::none;
}

Err Device::sale(const std::string& name, int group, Cents price, long qtyMilli, Cents adjust) {
    if (Err e = _printCheck(); e != Err::none) return e;
    if (receipt_.kind != DocKind::fiscal && receipt_.kind != DocKind::storno) return Err::noReceipt;
    // The total has been printed with the first payment, so lines can no longer be added.
    if (receipt_.paying) return Err::paymentStarted;
    // A negative price is allowed and marks a void, while the quantity must be positive.
    if (group < 0 || group > 7 || qtyMilli <= 0 || qtyMilli > kMaxQty || price == 0 || price > kMaxPrice ||
        price < -kMaxPrice)
        return Err::syntax;
    // The discount or surcharge is added after the rounding of price times quantity.
    Cents amount = lineAmount(price, qtyMilli) + adjust;
    // Name and group together identify an item, so a void must repeat both as they were sold.
    std::string key = name + "\t" + std::to_string(group);
    if (amount < 0) {
        auto it = receipt_.items.find(key);
        // A void may take back no more than is left of the item. After selling 5.00, a void of
        // 6.00 fails and one of 5.00 leaves 0; a second void then fails too.
        if (it == receipt_.items.end() || it->second < -amount) return Err::voidTooBig;
    } else if (amount == 0 && adjust != 0) {
        // A discount that eats up the whole line is refused, whereas a line that merely rounds to
        // 0 without an adjustment passes.
        return Err::syntax;
    }
    // The digits are grouped to show the cents: the limit is 99999999.99.
    if (receipt_.total + amount > 99'999'999'99) return Err::syntax;
    receipt_.items[key] += amount;
    receipt_.groups[static_cast<std::size_t>(group)] += amount;
    receipt_.total += amount;
    receipt_.lines.push_back({name, group, price, qtyMilli, amount});
    if (amount < 0) _print("КОРЕКЦИЯ");
    // A quantity of exactly one is not printed. 1500 at 200 cents gives "1.500 x 2.00".
    if (qtyMilli != 1000) {
        char q[32];
        std::snprintf(q, sizeof q, "%ld.%03ld", qtyMilli / 1000, qtyMilli % 1000);
        _print("  " + std::string(q) + " x " + money(price));
    }
    _lr(name, money(amount) + " " + groupLetters()[static_cast<std::size_t>(group)]);
    if (adjust != 0) _lr(adjust < 0 ? "ОТСТЪПКА" : "НАДБАВКА", money(adjust));
    return Err::none;
}

Err Device::subtotal(bool print, SubtotalResult& out) {
    if (receipt_.kind != DocKind::fiscal && receipt_.kind != DocKind::storno) return Err::noReceipt;
    // Only printing needs a working printer, so the sums can still be read while the paper is out.
    if (print) {
        if (Err e = _printCheck(); e != Err::none) return e;
        _lr("МЕЖДИННА СУМА", money(receipt_.total));
    }
    out.total = receipt_.total;
    out.groups = receipt_.groups;
    return Err::none;
}

Err Device::pay(const std::string& label, bool cash, std::optional<Cents> amount, PayResult& out) {
    if (Err e = _printCheck(); e != Err::none) return e;
    if (receipt_.kind != DocKind::fiscal && receipt_.kind != DocKind::storno) return Err::noReceipt;
    // Clears an earlier answer first. Payments refused for their amount return Err::none and are
    // told apart by the code in `out`, not by the Err.
    out = PayResult{};
    Cents due = receipt_.total - receipt_.paid;
    if (receipt_.lines.empty() || receipt_.total <= 0) return Err::none; // 'F'
    // Cash is taken even on a receipt already paid in full: it only adds to the change, as on devices that
    // print every payment they are given (a host that pays twice shows on the paper).
    if (receipt_.paidFull && (!cash || !amount)) return Err::none; // 'F'
    // Without an amount the payment covers what is still due.
    Cents a = amount.value_or(due);
    // Only cash may exceed the amount due, because the excess is returned as change.
    if (a <= 0 || (!cash && a > due)) return Err::none; // 'F'
    // The first accepted payment prints the total and sets `paying`, which from then on blocks
    // sale() and annul().
    if (!receipt_.paying) {
        _rule();
        _lr("ОБЩА СУМА", money(receipt_.total));
        receipt_.paying = true;
    }
    receipt_.paid += a;
    if (cash) receipt_.cashPaid += a;
    _lr(label, money(a));
    // For a total of 15.00, cash of 20.00 answers 'R' with 5.00 change, while 10.00 answers 'D'
    // with 5.00 still due.
    if (receipt_.paid >= receipt_.total) {
        receipt_.paidFull = true;
        out.code = 'R';
        out.amount = receipt_.paid - receipt_.total;
        // Replaced, not added up, because `paid` already includes the earlier payments: another
        // 5.00 in cash after that 'R' makes the change 10.00.
        receipt_.change = out.amount;
        if (out.amount > 0) _lr("РЕСТО", money(out.amount));
    } else {
        out.code = 'D';
        out.amount = receipt_.total - receipt_.paid;
    }
    return Err::none;
}

Err Device::close() {
    if (Err e = _printCheck(); e != Err::none) return e;
    if (receipt_.kind != DocKind::fiscal && receipt_.kind != DocKind::storno) return Err::noReceipt;
    if (!receipt_.paidFull) return Err::notPaid;
    bool storno = receipt_.kind == DocKind::storno;
    for (std::size_t g = 0; g < 8; ++g) {
        // Groups without sales, or voided back to zero, get no tax line and add nothing to the
        // day.
        if (receipt_.groups[g] == 0) continue;
        _lr("ДДС " + groupLetters()[g] + " = " + rateText(kRates[g]),
            money(vatOf(receipt_.groups[g], kRates[g])));
        (storno ? dayStorno_ : day_)[g] += receipt_.groups[g];
    }
    _center(std::to_string(receipt_.lines.size()) + " АРТИКУЛА");
    // Cash that stays in the drawer: the total of a sale, taken back out for a reversal. Payments in
    // other forms never reach the drawer.
    Cents cashPart = receipt_.cashPaid - receipt_.change;
    // With a total of 15.00, 10.00 by card and 10.00 in cash, the change is 5.00 and the drawer
    // gains 10.00 - 5.00 = 5.00. A reversal takes the same sum out.
    cash_ += storno ? -cashPart : cashPart;
    _footer(receipt_.number, storno ? "СТОРНО БОН" : "ФИСКАЛЕН БОН");
    lastDoc_ = receipt_.number;
    // Only the first sale of the day starts the 24 hours; a storno receipt does not.
    if (!storno && firstSale_ == 0) firstSale_ = now();
    // Must come before receipt_ is cleared, since tally() reads the open receipt.
    lastTally_ = tally();
    receipt_ = Receipt{};
    return Err::none;
}

// Possible only before the first payment. The receipt uses up its number and its lines stay on the
// paper, but nothing reaches the day totals or the drawer.
Err Device::annul() {
    if (Err e = _printCheck(); e != Err::none) return e;
    if (receipt_.kind != DocKind::fiscal && receipt_.kind != DocKind::storno) return Err::noReceipt;
    if (receipt_.paying) return Err::paymentStarted;
    _center("*** АНУЛИРАН БОН ***");
    _footer(receipt_.number, receipt_.kind == DocKind::storno ? "СТОРНО БОН" : "ФИСКАЛЕН БОН");
    lastDoc_ = receipt_.number;
    // Taken while the receipt is still open; afterwards tally() would return the previous one.
    lastTally_ = tally();
    receipt_ = Receipt{};
    return Err::none;
}

// The receipt is checked before the printer here, so with no service receipt open the answer is
// noReceipt even when the paper is out. lastTally_ keeps the last fiscal or storno receipt.
Err Device::closeService() {
    if (receipt_.kind != DocKind::service) return Err::noReceipt;
    if (Err e = _printCheck(); e != Err::none) return e;
    _footer(receipt_.number, "СЛУЖЕБЕН БОН");
    lastDoc_ = receipt_.number;
    receipt_ = Receipt{};
    return Err::none;
}

// Free text belongs to service receipts; a fiscal or storno receipt answers noReceipt.
Err Device::printText(const std::string& line) {
    if (Err e = _printCheck(); e != Err::none) return e;
    if (receipt_.kind != DocKind::service) return Err::noReceipt;
    _print(line);
    return Err::none;
}

Err Device::separator() {
    if (Err e = _printCheck(); e != Err::none) return e;
    if (receipt_.kind == DocKind::none) return Err::noReceipt;
    _rule();
    return Err::none;
}

// `refused` separates a refusal by the device's state, an open receipt or too little cash, from a
// printer error, which leaves it false.
Err Device::cashInOut(Cents amount, bool& refused) {
    refused = false;
    // An amount of 0 succeeds without printing, taking a number or checking the printer.
    if (amount == 0) return Err::none;
    if (Err e = _printCheck(); e != Err::none) return e;
    if (receipt_.kind != DocKind::none) {
        refused = true;
        return Err::receiptOpen;
    }
    // With 50.00 in the drawer, taking out 60.00 is refused and taking out 50.00 leaves 0.
    if (amount < 0 && cash_ + amount < 0) {
        refused = true;
        return Err::noCash;
    }
    // The document is complete within this call, so it takes its number directly and never sets
    // receipt_.
    long number = lastDoc_ + 1;
    ++allReceipts_;
    cash_ += amount;
    (amount > 0 ? serviceIn_ : serviceOut_) += amount > 0 ? amount : -amount;
    _header();
    _lr("", "№" + _num(number));
    _lr(amount > 0 ? "СЛУЖЕБНО ВЪВЕДЕНИ" : "СЛУЖЕБНО ИЗВЕДЕНИ", money(amount > 0 ? amount : -amount));
    _lr("НАЛИЧНОСТ В КАСАТА", money(cash_));
    _footer(number, "СЛУЖЕБЕН БОН");
    lastDoc_ = number;
    return Err::none;
}

// Prints the day's figures. An X report leaves the totals as they are, while a Z report also needs
// a working fiscal memory, raises the Z counter and starts a new day.
Err Device::report(bool z, ReportResult& out) {
    if (Err e = _printCheck(); e != Err::none) return e;
    if (z) {
        if (Err e = _fiscalCheck(); e != Err::none) return e;
    }
    if (receipt_.kind != DocKind::none) return Err::receiptOpen;
    long number = lastDoc_ + 1;
    out = ReportResult{};
    // An X report gets the number the next Z would have, but does not use it up.
    out.number = zCounter_ + 1;
    out.groups = day_;
    out.storno = dayStorno_;
    for (Cents g : day_)
        out.total += g;
    // Reversals are summed on their own and are not subtracted from out.total.
    Cents stornoTotal = 0;
    for (Cents g : dayStorno_)
        stornoTotal += g;

    _header();
    if (config_.numberedReports) _lr("", "№" + _num(number));
    _center("ДНЕВЕН ФИНАНСОВ ОТЧЕТ");
    _center(z ? "С НУЛИРАНЕ" : "БЕЗ НУЛИРАНЕ");
    _center(z ? "Z ОТЧЕТ № " + std::to_string(out.number) : "X ОТЧЕТ");
    _rule();
    for (std::size_t g = 0; g < 8; ++g)
        _lr("ОБОРОТ " + groupLetters()[g] + " " + rateText(kRates[g]), money(day_[g]));
    _lr("ОБЩ ОБОРОТ", money(out.total));
    _lr("СТОРНО", money(stornoTotal));
    _lr("ФИСКАЛНИ БОНОВЕ", std::to_string(fiscalReceipts_));
    _lr("СТОРНО БОНОВЕ", std::to_string(stornoReceipts_));
    _lr("СЛУЖЕБНО ВЪВЕДЕНИ", money(serviceIn_));
    _lr("СЛУЖЕБНО ИЗВЕДЕНИ", money(serviceOut_));
    _lr("НАЛИЧНОСТ В КАСАТА", money(cash_));
    _rule();
    if (z) _center("ЗАПИС ВЪВ ФП № " + std::to_string(out.number));
    _footer(config_.numberedReports ? number : 0, z ? "Z ОТЧЕТ" : "X ОТЧЕТ");
    // Done before the reset below, so the number a Z report takes is not counted in the new day.
    // Unnumbered reports leave lastDoc_ alone.
    if (config_.numberedReports) {
        lastDoc_ = number;
        ++allReceipts_;
    }
    // The reset follows the printing because the lines above read these fields. lastDoc_ is not
    // reset: document numbers run on across days.
    if (z) {
        zCounter_ = out.number;
        day_ = {};
        dayStorno_ = {};
        allReceipts_ = 0;
        fiscalReceipts_ = 0;
        stornoReceipts_ = 0;
        serviceIn_ = 0;
        serviceOut_ = 0;
        cash_ = 0;
        // Lifts the 24-hour block until the next sale is closed.
        firstSale_ = 0;
        lastZ_ = now();
        // Built from out.groups, as day_ is already zero here.
        lastRecord_ = DailyRecord{out.number, out.groups, lastZ_};
    }
    return Err::none;
}

// Figures of the open fiscal or storno receipt, otherwise those of the last one closed or
// annulled. An open service receipt does not count.
ReceiptTally Device::tally() const {
    if (receipt_.kind != DocKind::fiscal && receipt_.kind != DocKind::storno) return lastTally_;
    return ReceiptTally{receipt_.number, receipt_.lines.size(), receipt_.total, receipt_.paid};
}

Err Device::setClock(std::time_t t) {
    if (receipt_.kind != DocKind::none) return Err::receiptOpen;
    // The clock may not go back before the last Z report; the same second is allowed, and before
    // the first Z there is no limit.
    if (lastZ_ != 0 && t < lastZ_) return Err::notAllowed;
    // Stores the distance to the host clock, as the constructor does, so the time runs on from t.
    clockOffset_ = static_cast<long long>(t - _host());
    return Err::none;
}

// Combines the error of one command with the conditions and receipt state that hold at the moment,
// so a condition shows even when the command succeeded.
StatusBytes Device::status(Err err) const {
    StatusBytes s;
    // Bit 7 is set in every byte; the two fixed values below include it.
    s.fill(0x80);
    s[4] = 0x86;
    s[5] = 0x9A;
    // Adds a bit and clears none, so flagging the same thing twice is harmless: set(2, 3) turns
    // 0x80 into 0x88.
    auto set = [&s](int byte, int bit) {
        s[static_cast<std::size_t>(byte)] |= static_cast<std::uint8_t>(1u << bit);
    };
    switch (err) {
    case Err::none:
        break;
    case Err::syntax:
    case Err::wrongPassword:
        set(0, 0);
        break;
    case Err::badCommand:
        set(0, 1);
        break;
    case Err::paperOut:
        set(2, 0);
        break;
    case Err::coverOpen:
        set(0, 6);
        break;
    case Err::mechanism:
        set(0, 4);
        break;
    case Err::fmFull:
        set(4, 4);
        break;
    case Err::fmError:
        set(4, 0);
        break;
    // Errors without a bit of their own, such as noReceipt, receiptOpen or notPaid, share this
    // one.
    default:
        set(1, 1);
        break;
    }
    if (conditions_.count("paper_out")) set(2, 0);
    if (conditions_.count("cover_open")) set(0, 6);
    if (conditions_.count("mechanism")) set(0, 4);
    if (conditions_.count("not_allowed")) set(1, 1);
    if (conditions_.count("fm_full")) set(4, 4);
    if (conditions_.count("fm_error")) set(4, 0);
    if (receipt_.kind == DocKind::fiscal || receipt_.kind == DocKind::storno) set(2, 3);
    if (receipt_.kind == DocKind::service) set(2, 5);
    // Summary bits, so they must come after all the others. 0x53 covers bits 0, 1, 4 and 6 of byte
    // 0; any of them, bit 1 of byte 1 or bit 0 of byte 2 raises bit 5 of byte 0.
    if ((s[0] & 0x53) || (s[1] & 0x02) || (s[2] & 0x01)) set(0, 5);
    // The same for byte 4: bit 0 or bit 4 raises bit 5.
    if (s[4] & 0x11) set(4, 5);
    return s;
}

// Amounts are given as decimal numbers for reading; saveState() keeps the exact integers.
nlohmann::json Device::toJson() const {
    using nlohmann::json;
    auto num7 = [this](long n) { return _num(n); };
    json receipt = false;
    if (receipt_.kind != DocKind::none) {
        json lines = json::array();
        for (const auto& l : receipt_.lines)
            lines.push_back({{"name", l.name},
                             {"group", groupLetters()[static_cast<std::size_t>(l.group)]},
                             {"price", static_cast<double>(l.price) / 100},
                             {"qty", static_cast<double>(l.qty) / 1000},
                             {"amount", static_cast<double>(l.amount) / 100}});
        // "open" is the kind as text while a receipt is open and false otherwise, so a client can
        // test it as a condition.
        receipt = {{"open", receipt_.kind == DocKind::fiscal   ? "fiscal"
                            : receipt_.kind == DocKind::storno ? "storno"
                                                               : "service"},
                   {"number", num7(receipt_.number)},
                   {"operator", receipt_.op},
                   {"lines", lines},
                   {"total", static_cast<double>(receipt_.total) / 100},
                   {"paid", static_cast<double>(receipt_.paid) / 100}};
    } else {
        receipt = {{"open", false}};
    }
    json groups = json::object();
    json storno = json::object();
    Cents total = 0;
    Cents stornoTotal = 0;
    for (std::size_t g = 0; g < 8; ++g) {
        groups[groupLetters()[g]] = static_cast<double>(day_[g]) / 100;
        storno[groupLetters()[g]] = static_cast<double>(dayStorno_[g]) / 100;
        total += day_[g];
        stornoTotal += dayStorno_[g];
    }
    json lastZ = {{"number", lastRecord_.number}, {"groups", json::object()}, {"date", nullptr}};
    for (std::size_t g = 0; g < 8; ++g)
        lastZ["groups"][groupLetters()[g]] = static_cast<double>(lastRecord_.groups[g]) / 100;
    // The date stays null until a Z report has been made.
    if (lastRecord_.date != 0) lastZ["date"] = localText(lastRecord_.date, "%Y-%m-%d");
    StatusBytes st = status(Err::none);
    std::string hex;
    // Shows only as many status bytes as the configured protocol uses.
    for (std::size_t i = 0; i < statusSize(config_.protocol); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", st[i]);
        if (!hex.empty()) hex += ' ';
        hex += b;
    }
    return {{"protocol", config_.protocol == Protocol::classic ? "classic" : "mx"},
            {"model", config_.model},
            {"serial", config_.serial},
            {"fm", config_.fm},
            {"receipt", receipt},
            {"last_receipt", num7(lastDoc_)},
            {"z_counter", zCounter_},
            {"cash", static_cast<double>(cash_) / 100},
            {"service_in", static_cast<double>(serviceIn_) / 100},
            {"service_out", static_cast<double>(serviceOut_) / 100},
            {"day",
             {{"groups", groups},
              {"total", static_cast<double>(total) / 100},
              {"storno_groups", storno},
              {"storno_total", static_cast<double>(stornoTotal) / 100},
              {"fiscal_receipts", fiscalReceipts_},
              {"storno_receipts", stornoReceipts_},
              {"all_receipts", allReceipts_}}},
            {"last_z", lastZ},
            {"clock", localText(now(), "%Y-%m-%d %H:%M:%S")},
            {"status", hex},
            {"conditions", conditions_}};
}

// Writes cents and thousandths as integers, so a restore gives back exactly the same values. An
// open receipt is included and can be continued. The conditions and the configuration are not
// saved.
nlohmann::json Device::saveState() const {
    using nlohmann::json;
    // Lines and items are stored as plain arrays, so the order of their elements must match the
    // at() indexes in restoreState().
    json lines = json::array();
    for (const auto& l : receipt_.lines)
        lines.push_back({l.name, l.group, l.price, l.qty, l.amount});
    json items = json::array();
    for (const auto& [key, amount] : receipt_.items)
        items.push_back({key, amount});
    return {{"version", 1},
            {"last_doc", lastDoc_},
            {"z_counter", zCounter_},
            {"all_receipts", allReceipts_},
            {"fiscal_receipts", fiscalReceipts_},
            {"storno_receipts", stornoReceipts_},
            {"day", day_},
            {"day_storno", dayStorno_},
            {"cash", cash_},
            {"service_in", serviceIn_},
            {"service_out", serviceOut_},
            {"first_sale", static_cast<long long>(firstSale_)},
            {"last_z", static_cast<long long>(lastZ_)},
            {"clock_offset", clockOffset_},
            {"daily_record",
             {{"number", lastRecord_.number},
              {"groups", lastRecord_.groups},
              {"date", static_cast<long long>(lastRecord_.date)}}},
            {"last_tally", {lastTally_.number, lastTally_.items, lastTally_.total, lastTally_.paid}},
            {"receipt",
             {{"kind", static_cast<int>(receipt_.kind)},
              {"number", receipt_.number},
              {"op", receipt_.op},
              {"lines", lines},
              {"groups", receipt_.groups},
              {"items", items},
              {"total", receipt_.total},
              {"paid", receipt_.paid},
              {"cash_paid", receipt_.cashPaid},
              {"change", receipt_.change},
              {"paying", receipt_.paying},
              {"paid_full", receipt_.paidFull}}}};
}

bool Device::restoreState(const nlohmann::json& j) {
    // at() throws on a missing key and get() on a wrong type; both end in the catch below and
    // return false.
    try {
        if (j.at("version").get<int>() != 1) return false;
        Receipt r;
        const auto& jr = j.at("receipt");
        int kind = jr.at("kind").get<int>();
        // Checked before the cast so that receipt_.kind can only hold one of the known kinds.
        if (kind < 0 || kind > static_cast<int>(DocKind::service)) return false;
        r.kind = static_cast<DocKind>(kind);
        r.number = jr.at("number").get<long>();
        r.op = jr.at("op").get<int>();
        for (const auto& l : jr.at("lines")) {
            Line line{l.at(0).get<std::string>(), l.at(1).get<int>(), l.at(2).get<Cents>(),
                      l.at(3).get<long>(), l.at(4).get<Cents>()};
            // toJson() uses the group as an index into groupLetters().
            if (line.group < 0 || line.group > 7) return false;
            r.lines.push_back(line);
        }
        r.groups = jr.at("groups").get<std::array<Cents, 8>>();
        for (const auto& it : jr.at("items"))
            r.items[it.at(0).get<std::string>()] = it.at(1).get<Cents>();
        r.total = jr.at("total").get<Cents>();
        r.paid = jr.at("paid").get<Cents>();
        r.cashPaid = jr.at("cash_paid").get<Cents>();
        r.change = jr.at("change").get<Cents>();
        r.paying = jr.at("paying").get<bool>();
        r.paidFull = jr.at("paid_full").get<bool>();

        lastDoc_ = j.at("last_doc").get<long>();
        zCounter_ = j.at("z_counter").get<long>();
        allReceipts_ = j.at("all_receipts").get<long>();
        fiscalReceipts_ = j.at("fiscal_receipts").get<long>();
        stornoReceipts_ = j.at("storno_receipts").get<long>();
        day_ = j.at("day").get<std::array<Cents, 8>>();
        dayStorno_ = j.at("day_storno").get<std::array<Cents, 8>>();
        cash_ = j.at("cash").get<Cents>();
        serviceIn_ = j.at("service_in").get<Cents>();
        serviceOut_ = j.at("service_out").get<Cents>();
        firstSale_ = static_cast<std::time_t>(j.at("first_sale").get<long long>());
        lastZ_ = static_cast<std::time_t>(j.at("last_z").get<long long>());
        // As an offset to the host clock, it lets the device clock move on by the time the program
        // was not running.
        clockOffset_ = j.at("clock_offset").get<long long>();
        // Files written before the device kept these have none: no Z record, no receipt ended.
        DailyRecord record;
        if (j.contains("daily_record")) {
            const auto& jd = j.at("daily_record");
            record.number = jd.at("number").get<long>();
            record.groups = jd.at("groups").get<std::array<Cents, 8>>();
            record.date = static_cast<std::time_t>(jd.at("date").get<long long>());
        }
        ReceiptTally last;
        if (j.contains("last_tally")) {
            const auto& jt = j.at("last_tally");
            last = ReceiptTally{jt.at(0).get<long>(), jt.at(1).get<std::size_t>(), jt.at(2).get<Cents>(),
                                jt.at(3).get<Cents>()};
        }
        // Assigned even when the file has neither, so records from before the restore do not
        // linger.
        lastRecord_ = record;
        lastTally_ = last;
        receipt_ = std::move(r);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

} // namespace fsim
