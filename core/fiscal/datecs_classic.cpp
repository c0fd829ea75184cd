#include "fiscal/datecs_classic.h"

#include "base/money.h"
#include "base/text.h"
#include "fiscal/format.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include "platform/local_time.h"

namespace tavrik {

namespace {

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "^\d+<sep>\d+$" where sep is one of `separators`.
bool twoNumbers(std::string_view text, std::string_view separators) {
    const auto p = text.find_first_of(separators);
    return p != std::string_view::npos && allDigits(text.substr(0, p)) && allDigits(text.substr(p + 1));
}

// The answer to a close: "All,Fisc", two counts.
bool twoCounts(const Answer& a) {
    const auto f = DatecsClassic::fields(a);
    return f.size() == 2 && parseCount(f[0]) && parseCount(f[1]);
}

bool isOne(double qty) {
    return std::llround(qty * 1000) == 1000;
}

// DDMMYYhhmmss of the local time of `when`.
std::string stornoStamp(TimePoint when) {
    const std::tm tm = platform::localTime(std::chrono::system_clock::to_time_t(when));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1,
                  (tm.tm_year + 1900) % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// A turnover field "^.?(\d{10})(\d{2})": an optional leading character (a sign or other), ten integer and
// two decimal digits; the value is taken without the leading character.
std::optional<double> turnoverField(std::string_view f) {
    std::size_t skips[2] = {0, 0};
    std::size_t count = 0;
    if (!f.empty() && f[0] != '\n' && f[0] != '\r') skips[count++] = firstChars(f, 1).size();
    skips[count++] = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::string_view rest = f.substr(skips[k]);
        if (rest.size() >= 12 && allDigits(rest.substr(0, 12)))
            return toNum(std::string(rest.substr(0, 10)) + "." + std::string(rest.substr(10, 2)));
    }
    return std::nullopt;
}

} // namespace

Bytes DatecsClassic::buildFrame(int seq, unsigned command, const Bytes& data) {
    if (data.size() > maxData) throw FiscalError("Твърде дълги данни за команда " + hex(command));
    Bytes f;
    f.reserve(data.size() + 10);
    f.push_back(ctl::soh);
    f.push_back(static_cast<std::uint8_t>(data.size() + 0x24));
    f.push_back(static_cast<std::uint8_t>(seq));
    f.push_back(static_cast<std::uint8_t>(command));
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(ctl::enq);
    unsigned sum = 0;
    for (std::size_t i = 1; i < f.size(); ++i)
        sum += f[i];
    const Bytes check = hexDigits(sum & 0xFFFF);
    f.insert(f.end(), check.begin(), check.end());
    f.push_back(ctl::eot);
    return f;
}

Answer DatecsClassic::parseAnswer(const Bytes& bytes) {
    Answer a;
    const std::size_t n = bytes.size();
    if (n < 17) return a;
    a.data.assign(bytes.begin() + 4, bytes.begin() + static_cast<std::ptrdiff_t>(n - 13));
    a.status.assign(bytes.begin() + static_cast<std::ptrdiff_t>(n - 12),
                    bytes.begin() + static_cast<std::ptrdiff_t>(n - 6));
    return a;
}

std::optional<std::string> DatecsClassic::answerDefect(const Bytes& f) {
    const std::size_t n = f.size();
    if (n < 17) return "непълна рамка";
    if (f[1] != n - 6 + 0x20) return "дължината не съвпада";
    return answerTailDefect(f, 6);
}

AnswerHead DatecsClassic::answerHead(const Bytes& f) {
    if (f.size() < 4) return {};
    return {f[2], f[3]};
}

std::optional<std::string> DatecsClassic::error(const Answer& a) {
    if (a.bit(0, 5)) {
        if (a.bit(0, 1)) return "Кодът на командата е невалиден";
        if (a.bit(0, 0)) return "Данните към апарата имат синтактична грешка";
        if (a.bit(1, 1)) return "Командата не е позволена в текущия фискален режим";
        if (a.bit(2, 0)) return "Свършила е хартията";
        if (a.bit(0, 6)) return "Отворен е капакът на принтера";
        if (a.bit(0, 4)) return "Неизправност в печатащия механизъм";
        return "Грешка на апарата";
    }
    if (a.bit(4, 5)) {
        if (a.bit(4, 4)) return "Фискалната памет е пълна";
        if (a.bit(4, 0)) return "Грешка при запис във фискалната памет";
        return "Грешка на фискалната памет";
    }
    return std::nullopt;
}

std::vector<std::string> DatecsClassic::fields(const Answer& answer) {
    return splitAround(answer.text(), ",");
}

void DatecsClassic::checkPayment(const std::string& t) {
    if (t.empty()) return;
    const char c = t[0] >= 'a' && t[0] <= 'z' ? static_cast<char>(t[0] - 'a' + 'A') : t[0];
    if (c == 'F' || c == 'E' || c == 'I') throw FiscalError("Апаратът отказа плащането (" + t + ")");
    if (c == 'D') {
        // The digits of the rest form a number above 0 exactly when one of them is not 0.
        for (std::size_t i = 1; i < t.size(); ++i)
            if (t[i] >= '1' && t[i] <= '9') throw FiscalError("Даденото не стига (" + t + ")");
    }
}

Answer DatecsClassic::_checked(unsigned command, std::string_view data, const std::string& what,
                               int timeoutSec, const AnswerCheck& accept) {
    Answer a = exec(command, data, timeoutSec, accept);
    if (auto e = error(a)) throw FiscalError(what + ": " + *e);
    return a;
}

Answer DatecsClassic::_status() {
    return exec(74, "X", 5, [](const Answer& a) { return a.status.size() == 6; });
}

DeviceInfo DatecsClassic::info() {
    const auto f = splitAround(exec(90, "").text(), ",\t");
    return {field(f, 1), field(f, 5), field(f, 6)};
}

bool DatecsClassic::hasOpenReceipt() {
    return _status().bit(2, 3);
}

std::string DatecsClassic::lastReceiptNumber() {
    const auto n =
        parseCount(exec(113, "", 5, [](const Answer& a) { return parseCount(a.text()).has_value(); }).text());
    return padNumber(*n);
}

void DatecsClassic::setClock(TimePoint when) {
    _checked(61, deviceDate(when), "Часовникът не може да се свери", 10);
}

void DatecsClassic::openReceipt(const std::string& op, const std::string& password) {
    const Answer a = exec(48, frameText(op, ",") + "," + frameText(password, ",") + ",1");
    if (auto e = error(a))
        throw FiscalError("Не може да се отвори фискален бон: " + *e +
                          (a.bit(1, 1) ? " — вероятно трябва Z отчет (меню 4 › 1)" : ""));
    const std::string t = a.text();
    if (!twoNumbers(t, ",\t"))
        throw FiscalError("Не може да се отвори фискален бон (" + t +
                          ") — провери оператора и паролата, може да трябва Z отчет");
}

void DatecsClassic::sale(const std::string& name, const std::string& tax, double price, double qty) {
    const std::string nm = itemName(name, 22);
    taxGroupOf(tax, nm);
    // A negative price would read as a correction of an earlier line.
    if (price < 0) throw FiscalError("Цената на „" + nm + "“ е отрицателна — апаратът не я приема");
    std::string data = nm + "\t" + tax + amount2(price);
    if (!isOne(qty)) data += "*" + quantity3(qty);
    _checked(49, data, "Не може да се регистрира „" + nm + "“");
}

void DatecsClassic::voidSale(const std::string& name, const std::string& tax, double amount) {
    const std::string nm = itemName(name, 22);
    taxGroupOf(tax, nm);
    _checked(49, nm + "\t" + tax + "-" + amount2(std::fabs(amount)), "Не може да се коригира „" + nm + "“");
}

std::int64_t DatecsClassic::subtotal() {
    // "subtotal,A,...,H" in cents.
    const auto first = [](const Answer& a) { return parseWholeNumber(field(fields(a), 1)); };
    const Answer a = _checked(51, "01", "Междинна сума", 5,
                              [&](const Answer& x) { return error(x) || first(x).has_value(); });
    return *first(a);
}

void DatecsClassic::payCash(double amount) {
    checkPayment(_checked(53, "\tP" + amount2(amount), "Плащането не мина").text());
}

std::string DatecsClassic::closeReceipt() {
    const auto f = fields(_checked(56, "", "Бонът не може да се приключи", 60,
                                   [](const Answer& a) { return error(a) || twoCounts(a); }));
    if (f.size() >= 2 && toInt(field(f, 1)) > 0) return lastReceiptNumber();
    throw FiscalError("Бонът не може да се приключи (" + join(f, ",") + ")");
}

void DatecsClassic::openStorno(const std::string& op, const std::string& password, TimePoint when,
                               const std::string& num, const std::string& fm, int reason) {
    const std::string data = frameText(op, ",") + "," + frameText(password, ",") + ",,1," +
                             std::to_string(reason) + "," + frameText(lastChars(num, 7), ",") + "," +
                             stornoStamp(when) + "," + frameText(fm, ",");
    const std::string t = _checked(46, data, "Не може да се отвори сторно бон").text();
    if (!twoNumbers(t, ",")) throw FiscalError("Не може да се отвори сторно бон (" + t + ")");
}

void DatecsClassic::openNonFiscal() {
    _checked(38, "", "Не може да се отвори служебен бон");
}

void DatecsClassic::printText(const std::string& line) {
    exec(42, textLine(line, 36));
}

void DatecsClassic::printSeparator() {
    exec(92, "1");
}

double DatecsClassic::cashInOut(double amount) {
    const auto f = fields(_checked(70, amount2(amount), "Служебната сума не мина", 10));
    if (field(f, 1) != "P") throw FiscalError("Апаратът отказа служебната сума (" + join(f, ",") + ")");
    return f.size() >= 2 ? toNum(f[1]) / 100 : 0.0;
}

double DatecsClassic::cashInDrawer() {
    const auto f = fields(exec(70, ""));
    return f.size() >= 2 ? toNum(f[1]) / 100 : 0.0;
}

std::optional<double> DatecsClassic::turnover() {
    double sum = 0;
    for (const std::string& f : splitTrimmed(exec(65, "").text(), ',')) {
        if (auto n = turnoverField(f)) sum += *n;
    }
    return sum;
}

DeviceStatus DatecsClassic::status() {
    const Answer s = _status();
    return {s.bit(2, 3), s.bit(2, 5)};
}

std::optional<ReceiptPayment> DatecsClassic::payment() {
    // "Open,Items,Amount,Tender": the receipt's total and what has been paid on it, in cents.
    const auto read = [](const Answer& a) -> std::optional<ReceiptPayment> {
        const auto f = fields(a);
        const auto total = parseWholeNumber(field(f, 3));
        const auto paid = parseWholeNumber(field(f, 4));
        if (f.size() < 4 || !total || !paid) return std::nullopt;
        return ReceiptPayment{*total, *paid};
    };
    const Answer a = exec(76, "T", 5, [&](const Answer& x) { return error(x) || read(x).has_value(); });
    if (error(a)) return std::nullopt; // a device without the command
    return read(a);
}

namespace {

// "NNNN,+A,...,+H[,...]": a number and eight signed sums in cents.
template <typename T> std::optional<T> numberAndGroups(const std::vector<std::string>& f) {
    T out;
    const auto number = parseCount(field(f, 1));
    if (f.size() < 9 || !number) return std::nullopt;
    for (std::size_t g = 0; g < 8; ++g) {
        const auto v = parseWholeNumber(field(f, g + 2));
        if (!v) return std::nullopt;
        out.groups[g] = *v;
    }
    if constexpr (std::is_same_v<T, DailyRecord>) {
        out.number = *number;
        out.numberText = field(f, 1);
    } else
        out.nextZ = *number;
    return out;
}

} // namespace

std::optional<DailyRecord> DatecsClassic::lastDailyRecord() {
    const Answer a = exec(64, "0", 5, [](const Answer& x) {
        return error(x) || numberAndGroups<DailyRecord>(fields(x)).has_value();
    });
    if (error(a)) return std::nullopt;
    return numberAndGroups<DailyRecord>(fields(a));
}

std::optional<DayTotals> DatecsClassic::dayTotals() {
    const Answer a = exec(65, "", 5, [](const Answer& x) {
        return error(x) || numberAndGroups<DayTotals>(fields(x)).has_value();
    });
    if (error(a)) return std::nullopt;
    return numberAndGroups<DayTotals>(fields(a));
}

DrawerState DatecsClassic::drawer() {
    // "P,cash,in,out" in cents.
    const auto read = [](const Answer& a) -> std::optional<DrawerState> {
        const auto f = fields(a);
        const auto cash = parseWholeNumber(field(f, 2));
        if (!cash) return std::nullopt;
        DrawerState d{*cash, parseWholeNumber(field(f, 3)), parseWholeNumber(field(f, 4))};
        if (!d.in || !d.out) d.in = d.out = std::nullopt;
        return d;
    };
    const Answer a = exec(70, "", 5, [&](const Answer& x) { return error(x) || read(x).has_value(); });
    if (auto e = error(a)) throw FiscalError("Касата на апарата не може да се прочете: " + *e);
    return *read(a);
}

void DatecsClassic::payRest(std::optional<std::int64_t> cents) {
    exec(53, cents ? "\tP" + centsText(*cents) : std::string("\t"));
}

ReportTotals DatecsClassic::report(bool zero) {
    const Answer a = _checked(69, zero ? "0" : "2", "Отчетът не може да се пусне", 60);
    const std::string t = a.text();
    if (charCount(t) < 10) throw FiscalError("Отчетът не може да се пусне (" + t + ")");
    const auto f = fields(a);
    ReportTotals r;
    r.zNum = field(f, 1);
    r.total = f.size() >= 2 ? toNum(f[1]) / 100 : 0.0;
    for (std::size_t i = 3; i <= 10; ++i)
        r.groups.push_back(i <= f.size() ? toNum(f[i - 1]) / 100 : 0.0);
    return r;
}

} // namespace tavrik
