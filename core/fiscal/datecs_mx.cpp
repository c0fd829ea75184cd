/*
 * Builds and reads the tab-separated frames of one fiscal printer protocol and puts every till
 * operation in terms of numbered commands. An operation joins its fields into text and hands it to
 * the base class's exec(), which calls back into the frame, defect and head functions here and
 * repeats a frame when an answer is missing or unreadable. Most operations go through _ok(), which
 * turns a negative error code into a FiscalError; the others look at the code themselves or leave
 * it to the caller. Accept checks passed to exec() let later lines dereference parsed numbers
 * without testing them again.
 */
#include "fiscal/datecs_mx.h"

#include "base/money.h"
#include "base/text.h"
#include "fiscal/format.h"

#include <cmath>

namespace tavrik {

namespace {

// Compared in thousandths, so 0.9996 rounds to 1000 and counts as one, while 0.999 does not.
bool isOne(double qty) {
    return std::llround(qty * 1000) == 1000;
}

// The error code of fields already read: negative for a refusal.
std::int64_t codeOf(const std::vector<std::string>& f) {
    // Before an accept check or a caller gets the fields, exec() has seen through fits() that this
    // one is empty or a whole number.
    return toInt(field(f, 1));
}

// A status field the device may leave empty (or leave out), else a whole number.
bool countOrEmpty(const std::vector<std::string>& f, std::size_t number) {
    const std::string v = field(f, number);
    return v.empty() || parseCount(v).has_value();
}

} // namespace

// The length counts itself (4), the number (1), the command (4), the data and the 0x05 (1), plus
// an offset of 0x20: 10 + 0x20 = 0x2A for empty data. It has four nibbles, so data may not exceed
// 0xFFFF - 0x2A = 65493 bytes.
Bytes DatecsMx::buildFrame(int seq, unsigned command, const Bytes& data) {
    if (data.size() + 0x2A > 0xFFFF) throw FiscalError("Твърде дълги данни за команда " + hex(command));
    Bytes f;
    f.reserve(data.size() + 16);
    f.push_back(ctl::soh);
    const Bytes length = hexDigits(static_cast<unsigned>(data.size() + 0x2A));
    f.insert(f.end(), length.begin(), length.end());
    f.push_back(static_cast<std::uint8_t>(seq));
    const Bytes cmd = hexDigits(command & 0xFFFF);
    f.insert(f.end(), cmd.begin(), cmd.end());
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(ctl::enq);
    // The sum leaves out the leading 0x01 and takes in the 0x05, so it must be computed after the
    // 0x05 is added and before the checksum itself is.
    unsigned long sum = 0;
    for (std::size_t i = 1; i < f.size(); ++i)
        sum += f[i];
    const Bytes check = hexDigits(static_cast<unsigned>(sum & 0xFFFF));
    f.insert(f.end(), check.begin(), check.end());
    f.push_back(ctl::eot);
    return f;
}

// An answer has 10 bytes before the data and 15 after it: the 0x04, eight status bytes, the 0x05,
// four checksum nibbles and the 0x03. So 25 bytes is an answer with no data, and 27 bytes carry
// data at indexes 10 and 11. Anything shorter gives an empty Answer.
Answer DatecsMx::parseAnswer(const Bytes& bytes) {
    Answer a;
    const std::size_t n = bytes.size();
    if (n < 25) return a;
    a.data.assign(bytes.begin() + 10, bytes.begin() + static_cast<std::ptrdiff_t>(n - 15));
    a.status.assign(bytes.begin() + static_cast<std::ptrdiff_t>(n - 14),
                    bytes.begin() + static_cast<std::ptrdiff_t>(n - 6));
    return a;
}

std::optional<std::string> DatecsMx::answerDefect(const Bytes& f) {
    const std::size_t n = f.size();
    if (n < 25) return "непълна рамка";
    const auto length = readHexDigits(f, 1);
    if (!length) return "дължината не е от полубайтове";
    // Left out of the length are the 0x01, the four checksum bytes and the 0x03, six in all. The
    // shortest frame, 25 bytes, must therefore say 19 + 0x20 = 0x33.
    if (*length != n - 6 + 0x20) return "дължината не съвпада";
    if (!readHexDigits(f, 6)) return "командата не е от полубайтове";
    return answerTailDefect(f, 8);
}

AnswerHead DatecsMx::answerHead(const Bytes& f) {
    if (f.size() < 10) return {};
    // An unreadable command becomes 0x10000, one more than four nibbles can hold, so it cannot
    // match a command that was sent.
    return {f[5], readHexDigits(f, 6).value_or(0x10000)};
}

bool DatecsMx::errorCodeReadable(const Answer& answer) {
    const std::string code = field(fields(answer), 1);
    return code.empty() || parseWholeNumber(code).has_value();
}

// Lets the base class read a refusal without an exception: cancelReceipt() adds this text to its
// own message when the receipt stays open. Zero and positive codes are no refusal.
std::optional<std::string> DatecsMx::refusal(const Answer& answer) const {
    const std::int64_t code = codeOf(fields(answer));
    if (code >= 0) return std::nullopt;
    return "грешка " + std::to_string(code);
}

std::vector<std::string> DatecsMx::fields(const Answer& answer) {
    return splitTrimmed(answer.text(), '\t');
}

std::string DatecsMx::taxGroup(const std::string& letter, const std::string& name) {
    // taxGroupOf() counts from 0 and the device from 1. An unknown letter throws while the
    // command's data is still being put together, so nothing is sent.
    return std::to_string(taxGroupOf(letter, name) + 1);
}

// exec() throws when the exchange fails, but returns a refusal as an ordinary answer; here a
// negative code becomes an exception that starts with `what`.
std::vector<std::string> DatecsMx::_ok(unsigned command, std::string_view data, const std::string& what,
                                       int timeoutSec, const AnswerCheck& accept) {
    auto f = fields(exec(command, data, timeoutSec, accept));
    const std::int64_t code = toInt(field(f, 1));
    if (code >= 0) return f;
    std::string message = what + " (грешка " + std::to_string(code) + ")";
    if (code == -111024) message += " — трябва Z отчет";
    if (code == -102002) message += " — грешна парола на оператора";
    throw FiscalError(message);
}

std::vector<std::string> DatecsMx::_status(bool needLast) {
    return fields(_statusAnswer(needLast));
}

Answer DatecsMx::_statusAnswer(bool needLast) {
    // Field 3 open (0 none), 4 the number of the receipt open or next, 6 the last receipt. A device may
    // leave the first two empty when no receipt is open; the last receipt's number is read only where
    // it is needed, and there it must be a number.
    return exec(74, "0\t", 5, [needLast](const Answer& a) {
        const auto f = fields(a);
        // A refusal is accepted as it stands, as in the other accept checks. Rejecting it for its
        // missing fields would make exec() ask again and then report an unreadable answer in place
        // of the device's error code.
        if (codeOf(f) < 0) return true;
        if (!countOrEmpty(f, 3) || !countOrEmpty(f, 4) || !countOrEmpty(f, 6)) return false;
        return !needLast || parseCount(field(f, 6)).has_value();
    });
}

std::vector<std::string> DatecsMx::_statusOk(bool needLast) {
    auto f = _status(needLast);
    const std::int64_t code = codeOf(f);
    if (code < 0)
        throw FiscalError("Състоянието на апарата не може да се прочете (грешка " + std::to_string(code) +
                          ")");
    return f;
}

DeviceInfo DatecsMx::info() {
    const auto f = splitAround(exec(90, "1\t").text(), ",\t");
    return {field(f, 2), field(f, 8), field(f, 9)};
}

bool DatecsMx::hasOpenReceipt() {
    const std::string open = field(_statusOk(false), 3);
    return !open.empty() && open != "0";
}

std::string DatecsMx::lastReceiptNumber() {
    // The optional holds a value here: _statusOk() throws on a negative code, and with needLast
    // exec() accepts no other answer unless field 6 parses.
    return padNumber(*parseCount(field(_statusOk(true), 6)));
}

void DatecsMx::setClock(TimePoint when) {
    _ok(61, deviceDate(when) + (isSummerTime(when) ? " DST" : "") + "\t", "Часовникът не може да се свери",
        10);
}

void DatecsMx::openReceipt(const std::string& op, const std::string& password) {
    _ok(48, frameText(op) + "\t" + frameText(password) + "\t1\t\t", "Не може да се отвори фискален бон");
}

void DatecsMx::sale(const std::string& name, const std::string& tax, double price, double qty) {
    const std::string nm = itemName(name, 32);
    // A negative price would read as a correction of an earlier line.
    if (price < 0) throw FiscalError("Цената на „" + nm + "“ е отрицателна — апаратът не я приема");
    const std::string quantity = isOne(qty) ? "1" : quantity3(qty);
    _ok(49, nm + "\t" + taxGroup(tax, nm) + "\t" + amount2(price) + "\t" + quantity + "\t0\t\t0\t_\t",
        "Не може да се регистрира „" + nm + "“");
}

void DatecsMx::voidSale(const std::string& name, const std::string& tax, double amount) {
    const std::string nm = itemName(name, 32);
    // A correction is a sale line (command 49) with a minus before the price and a quantity of 1.
    // The sign of `amount` does not matter: 2.50 and -2.50 send the same line.
    _ok(49, nm + "\t" + taxGroup(tax, nm) + "\t-" + amount2(std::fabs(amount)) + "\t1\t0\t\t0\t_\t",
        "Не може да се коригира „" + nm + "“");
}

std::int64_t DatecsMx::subtotal() {
    const auto f = _ok(51, "1\t0\t\t\t", "Междинна сума", 5, [](const Answer& a) {
        const auto g = fields(a);
        return codeOf(g) < 0 || parseAmountCents(field(g, 2)).has_value();
    });
    return *parseAmountCents(field(f, 2));
}

void DatecsMx::payCash(double amount) {
    _ok(53, "0\t" + amount2(amount) + "\t", "Плащането не мина");
}

std::string DatecsMx::closeReceipt() {
    // Read before closing, while field 4 still names the open receipt; it is the only way to
    // recognise the receipt later if the answer to the close is lost. Without a number of at least
    // 1 there is no such recovery.
    const std::int64_t expected = toInt(field(_status(), 4));
    try {
        const auto f = _ok(56, "", "Бонът не може да се приключи", 60, [](const Answer& a) {
            const auto g = fields(a);
            const auto number = parseCount(field(g, 2));
            return codeOf(g) < 0 || (number && *number > 0);
        });
        return padNumber(*parseCount(field(f, 2)));
    } catch (const FiscalError& e) {
        // A refusal the device answered is certain, and a device busy past the cap answers nothing more.
        if (expected < 1 || !e.uncertain() || dynamic_cast<const FiscalBusy*>(&e)) throw;
        // The device may have closed the receipt and lost only the answer: ask its status a few times.
        for (int poll = 0; poll < 3; ++poll) {
            clock().sleepSeconds(3);
            std::vector<std::string> s;
            try {
                s = _status();
            } catch (const std::exception&) {
                continue;
            }
            const auto code = parseWholeNumber(trim(field(s, 1)));
            // The receipt counts as closed only when the status reports no error and the last
            // receipt is the one expected. With 124 expected, a last receipt of 123 means it is
            // not closed yet, and the next poll follows.
            if ((!code || *code == 0) && toInt(field(s, 6)) == expected) return padNumber(expected);
        }
        // The status reads' own errors were handled inside the loop, so this rethrows the original
        // failure of the close, still marked uncertain.
        throw;
    }
}

void DatecsMx::openStorno(const std::string& op, const std::string& password, TimePoint when,
                          const std::string& num, const std::string& fm, int reason) {
    const std::string num7 = padNumber(toInt(lastChars(num, 7)));
    _ok(43,
        frameText(op) + "\t" + frameText(password) + "\t1\t" + std::to_string(reason) + "\t" + num7 + "\t" +
            deviceDate(when) + "\t" + frameText(fm) + "\t\t\t\t\t\t",
        "Не може да се отвори сторно бон");
}

void DatecsMx::openNonFiscal() {
    _ok(38, "", "Не може да се отвори служебен бон");
}

void DatecsMx::printText(const std::string& line) {
    exec(42, textLine(line, 42) + "\t0\t0\t0\t0\t0\t");
}

void DatecsMx::printSeparator() {
    exec(92, "1\t");
}

double DatecsMx::cashInOut(double amount) {
    // The direction goes in the first field and the sum is sent without a sign: -20 gives "1" and
    // 20.00.
    const auto f = _ok(70, std::string(amount < 0 ? "1" : "0") + "\t" + amount2(std::fabs(amount)) + "\t",
                       "Служебната сума не мина", 10);
    return toNum(field(f, 2));
}

double DatecsMx::cashInDrawer() {
    // The same command with a zero sum moves no cash, so its answer serves as a plain reading of
    // the drawer.
    return toNum(field(fields(exec(70, "0\t0\t")), 2));
}

std::optional<double> DatecsMx::turnover() {
    return std::nullopt;
}

DeviceStatus DatecsMx::status() {
    // The whole answer is kept, not just its fields, because the second flag comes from a status
    // bit and not from the text.
    const Answer a = _statusAnswer(false);
    const auto f = fields(a);
    if (codeOf(f) < 0)
        throw FiscalError("Състоянието на апарата не може да се прочете (грешка " +
                          std::to_string(codeOf(f)) + ")");
    const std::string open = field(f, 3);
    return {!open.empty() && open != "0", a.bit(2, 5)};
}

std::optional<ReceiptPayment> DatecsMx::payment() {
    // The status carries the open receipt's subtotal and what is paid on it (fields 7 and 8); a device
    // whose status does not, tells them in the transaction status (fields 5 and 6).
    const auto read = [](const std::vector<std::string>& f, std::size_t at) -> std::optional<ReceiptPayment> {
        const auto total = parseAmountCents(field(f, at));
        const auto paid = parseAmountCents(field(f, at + 1));
        // Both sums must parse, otherwise what is owed could not be worked out; none here sends
        // the caller on to command 76.
        if (!total || !paid) return std::nullopt;
        return ReceiptPayment{*total, *paid};
    };
    if (auto p = read(_statusOk(false), 7)) return p;
    const auto f = fields(exec(76, "", 5));
    if (codeOf(f) < 0) return std::nullopt;
    return read(f, 5);
}

namespace {

// "code, N, S1..S8": a number and eight money sums (cents).
std::optional<std::pair<std::int64_t, std::array<std::int64_t, 8>>>
numberAndSums(const std::vector<std::string>& f) {
    // The sums sit in fields 3 to 10, so group index 0 reads field 3 and index 7 reads field 10.
    // One unreadable sum rejects the whole set, which makes exec() ask again rather than pass on a
    // partial record.
    const auto number = parseCount(field(f, 2));
    if (!number) return std::nullopt;
    std::array<std::int64_t, 8> sums{};
    for (std::size_t g = 0; g < 8; ++g) {
        const auto v = parseAmountCents(field(f, g + 3));
        if (!v) return std::nullopt;
        sums[g] = *v;
    }
    return std::pair{*number, sums};
}

} // namespace

std::optional<DailyRecord> DatecsMx::lastDailyRecord() {
    const auto f = fields(exec(64, "0\t", 5, [](const Answer& a) {
        const auto g = fields(a);
        return codeOf(g) < 0 || numberAndSums(g).has_value();
    }));
    if (codeOf(f) < 0) return std::nullopt;
    const auto r = numberAndSums(f);
    return DailyRecord{r->first, field(f, 2), r->second};
}

std::optional<DayTotals> DatecsMx::dayTotals() {
    const auto f = fields(exec(65, "0\t", 5, [](const Answer& a) {
        const auto g = fields(a);
        return codeOf(g) < 0 || numberAndSums(g).has_value();
    }));
    if (codeOf(f) < 0) return std::nullopt;
    // The report number given here is not read: devices differ on whether it is the last or the next.
    return DayTotals{std::nullopt, numberAndSums(f)->second};
}

DrawerState DatecsMx::drawer() {
    const auto f = _ok(70, "0\t0\t", "Касата на апарата не може да се прочете", 5, [](const Answer& a) {
        const auto g = fields(a);
        return codeOf(g) < 0 || parseAmountCents(field(g, 2)).has_value();
    });
    DrawerState d{*parseAmountCents(field(f, 2)), parseAmountCents(field(f, 3)),
                  parseAmountCents(field(f, 4))};
    // The two sums are kept only as a pair: if either is unreadable, both are dropped and the
    // drawer's cash alone is reported.
    if (!d.in || !d.out) d.in = d.out = std::nullopt;
    return d;
}

void DatecsMx::payRest(std::optional<std::int64_t> cents) {
    // Without `cents` the amount field is left empty and the device settles what it says is due. A
    // refusal does not throw here; cancelReceipt() sees the outcome by reading the payment or the
    // status afterwards.
    exec(53, "0\t" + (cents ? centsText(*cents) : std::string()) + "\t");
}

ReportTotals DatecsMx::report(bool zero) {
    const auto f = _ok(69, zero ? "Z\t" : "X\t", "Отчетът не може да се пусне", 60);
    ReportTotals r;
    r.zNum = field(f, 2);
    for (std::size_t i = 3; i <= 10; ++i) {
        std::string v = trim(field(f, i));
        std::erase(v, '+');
        // An unreadable or non-finite group is stored as 0.0 and not skipped, so the list keeps
        // eight entries and each stays at its group's index. The total is added up from these
        // values, not read from the device.
        const auto n = parseReal(v);
        r.groups.push_back(n && std::isfinite(*n) ? *n : 0.0);
        r.total += r.groups.back();
    }
    return r;
}

} // namespace tavrik
