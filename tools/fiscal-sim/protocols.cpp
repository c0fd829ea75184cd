/*
 * Turns the text of a request into calls on the simulated device and the outcome into answer text,
 * once for each of the two protocols. Both handlers follow the same path: cut the data into
 * fields, parse them strictly, refuse with a syntax error before the device is touched, call the
 * device, then format its result. The helpers at the top are shared, so amounts travel as whole
 * cents, quantities as thousandths and names as UTF-8 in either protocol. Nothing is kept here
 * between calls; receipt state lives in the device, which is why some values must be read before
 * the call that changes them.
 */
#include "protocols.h"

#include "cp1251.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fsim {
namespace {

// Never returns an empty vector: empty input gives one empty field and a trailing separator adds
// an empty last one. So "1,,3" has three fields and "1,2," has three as well, which matters to the
// size checks of the callers.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// Strips spaces only; tabs and line breaks at the ends stay.
std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' '))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' '))
        s.remove_suffix(1);
    return std::string(s);
}

// Digits only, after outer spaces are removed; a sign, a dot or an empty field gives nullopt.
std::optional<long> wholeNumber(std::string_view s) {
    std::string t = trimmed(s);
    // Nine digits at most keep the value within 999999999, which fits even where long has 32 bits.
    if (t.empty() || t.size() > 9) return std::nullopt;
    long v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// [sign] digits [. up to `decimals` digits] in units of 10^-decimals.
std::optional<long long> fixedPoint(std::string_view s, int decimals, bool allowSign) {
    // Worked through with two decimals: "4.35" gives whole 4 and frac 35, so 4 * 100 + 35 = 435;
    // "4.3" gives frac 3, padded to 30, so 430.
    std::string t = trimmed(s);
    // The sign is kept apart from the digits because "-0.05" has a whole part of 0, which could
    // not carry it; the result is -5.
    bool negative = false;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
        if (!allowSign) return std::nullopt;
        negative = t[i] == '-';
        ++i;
    }
    long long whole = 0;
    int intDigits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        whole = whole * 10 + (t[i] - '0');
        // Ten integer digits at most, so that scaling by 100 or 1000 stays far inside long long.
        // Leading zeros count too.
        if (++intDigits > 10) return std::nullopt;
        ++i;
    }
    long long frac = 0;
    int fracDigits = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            // Surplus decimals are refused, not rounded: "1.005" is an error where two are
            // allowed.
            if (++fracDigits > decimals) return std::nullopt;
            frac = frac * 10 + (t[i] - '0');
            ++i;
        }
    }
    // Anything left over after the number is an error, as is a text without a single digit. ".5"
    // and "5." both pass, "." does not.
    if (i != t.size() || (intDigits == 0 && fracDigits == 0)) return std::nullopt;
    // Pads the fraction to the full number of decimals, so that it can be added to the scaled
    // whole part.
    for (int k = fracDigits; k < decimals; ++k)
        frac *= 10;
    long long scale = 1;
    for (int k = 0; k < decimals; ++k)
        scale *= 10;
    long long v = whole * scale + frac;
    return negative ? -v : v;
}

std::string cents(Cents c) {
    return std::to_string(c);
}

// Signed twelve-digit amount in cents, as the classic reports give it: +000000012345.
std::string signed12(Cents c) {
    char buf[32];
    // The sign is written separately and the number made positive, because a sign printed by the
    // number format would use up one of the twelve places. Zero gets a plus.
    std::snprintf(buf, sizeof buf, "%c%012lld", c < 0 ? '-' : '+', static_cast<long long>(c < 0 ? -c : c));
    return buf;
}

// Signed amount in cents, sign and eight digits, as classic command 76 gives it: +00000435.
std::string signed8(Cents c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%08lld", c < 0 ? '-' : '+', static_cast<long long>(c < 0 ? -c : c));
    return buf;
}

std::string four(long n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04ld", n);
    return buf;
}

std::string seven(long n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%07ld", n);
    return buf;
}

// Reads the device's own clock, not the computer's directly. The DST suffix is added only when the
// caller wants it and the moment falls in summer time; the classic answer leaves it out.
std::string deviceClock(const Device& d, bool withDst) {
    std::time_t t = d.now();
    std::string s = localText(t, "%d-%m-%y %H:%M:%S");
    if (withDst && isSummerTime(t)) s += " DST";
    return s;
}

// Also serves as the plain answer of commands that return no data: with Err::none it is an empty,
// successful reply, so a device result can be passed straight in.
Reply fail(Err e) {
    return Reply{"", e, 0};
}

// Classic: "DDMMYYhhmmss".
std::optional<std::time_t> compactStamp(std::string_view s) {
    // Rearranges the digits into the device's date form, so "231118143005" becomes "23-11-18
    // 14:30:05". Only the length is checked here; whether it is a date is left to parseDeviceDate.
    if (s.size() != 12) return std::nullopt;
    std::string t = std::string(s.substr(0, 2)) + "-" + std::string(s.substr(2, 2)) + "-" +
                    std::string(s.substr(4, 2)) + " " + std::string(s.substr(6, 2)) + ":" +
                    std::string(s.substr(8, 2)) + ":" + std::string(s.substr(10, 2));
    return parseDeviceDate(t);
}

// Control characters become spaces before trimming, so a name stays on one line and does not end
// in blanks that came from a line break. Replacing single bytes cannot damage UTF-8, whose
// multi-byte characters contain no ASCII bytes.
std::string nameText(std::string_view raw) {
    std::string name = fromCp1251(raw);
    for (char& c : name)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return trimmed(name);
}

// ----- classic -----

Reply classicSale(Device& d, const std::string& data) {
    // The layout is name, tab, group letter, price, then optionally * and a quantity, then
    // optionally , and a percentage or ; and an amount. The parts are cut off from the right, so
    // that in the end only the price is left in rest.
    std::size_t tab = data.find('\t');
    if (tab == std::string::npos || tab + 2 > data.size()) return fail(Err::syntax);
    std::string name = nameText(std::string_view(data).substr(0, tab));
    auto letter = static_cast<unsigned char>(data[tab + 1]);
    // The group is one CP1251 letter, bytes 0xC0 to 0xC7, giving indexes 0 to 7. The cast to
    // unsigned char is needed because these bytes are negative where char is signed.
    if (letter < 0xC0 || letter > 0xC7) return fail(Err::syntax);
    int group = letter - 0xC0;
    std::string rest = data.substr(tab + 2);
    std::string adjustText;
    char adjustKind = 0;
    // Must be cut off before the quantity is looked for, or the adjustment would end up inside the
    // quantity text. Whichever of the two marks comes first decides the kind.
    std::size_t adj = rest.find_first_of(",;");
    if (adj != std::string::npos) {
        adjustKind = rest[adj];
        adjustText = rest.substr(adj + 1);
        rest.resize(adj);
    }
    std::string qtyText;
    std::size_t star = rest.find('*');
    if (star != std::string::npos) {
        qtyText = rest.substr(star + 1);
        rest.resize(star);
    }
    auto price = fixedPoint(rest, 2, true);
    // Quantities are in thousandths, so a missing one, or a star with nothing after it, means
    // 1000, that is one piece. A price may carry a sign, a quantity may not.
    auto qty = qtyText.empty() ? std::optional<long long>(1000) : fixedPoint(qtyText, 3, false);
    if (!price || !qty || std::llabs(*price) > kMaxPrice || *qty > kMaxQty) return fail(Err::syntax);
    Cents adjust = 0;
    if (adjustKind == ',') {
        auto perc = fixedPoint(adjustText, 2, true);
        // In hundredths of a percent, so the limits are -99.99 and 99.99.
        if (!perc || *perc < -9999 || *perc > 9999) return fail(Err::syntax);
        Cents base = lineAmount(*price, static_cast<long>(*qty));
        // Cents times hundredths of a percent must be divided by 10000. Half is added to the
        // absolute value, so that halves round away from zero on both sides: a base of 435 at
        // -10.00 gives 435 * 1000 = 435000, plus 5000, over 10000 = 44, and then the sign makes it
        // -44.
        long long p = base * *perc;
        adjust = static_cast<Cents>((std::llabs(p) + 5000) / 10000) * (p < 0 ? -1 : 1);
    } else if (adjustKind == ';') {
        auto abs = fixedPoint(adjustText, 2, true);
        if (!abs) return fail(Err::syntax);
        adjust = *abs;
    }
    return fail(d.sale(name, group, *price, static_cast<long>(*qty), adjust));
}

Reply classicPay(Device& d, const std::string& data) {
    // Whatever stands before the tab is not used, but the tab itself is required.
    std::size_t tab = data.find('\t');
    if (tab == std::string::npos) return fail(Err::syntax);
    std::string rest = data.substr(tab + 1);
    char mode = 'P';
    // The mode letter is optional and P is assumed without it, so "10.00" and "P10.00" after the
    // tab mean the same. A character outside the list is not consumed and then fails as part of
    // the amount.
    if (!rest.empty() && std::string("PNCDIJKL").find(rest[0]) != std::string::npos) {
        mode = rest[0];
        rest.erase(0, 1);
    }
    // Stays empty when no amount is sent; the device gets that as a case of its own, different
    // from an amount of zero.
    std::optional<Cents> amount;
    if (!rest.empty()) {
        auto a = fixedPoint(rest, 2, true);
        if (!a) return fail(Err::syntax);
        amount = *a;
    }
    // Only P is passed on as cash. The letters without a branch of their own share the last label.
    const char* label = mode == 'P' ? "В БРОЙ" : mode == 'N' ? "КРЕДИТ" : mode == 'C' ? "С КАРТА" : "ДРУГО";
    PayResult r;
    if (Err e = d.pay(label, mode == 'P', amount, r); e != Err::none) return fail(e);
    // A device code of F is answered by the letter alone, without an amount and without an error
    // status. The MX handler turns the same code into a refusal.
    if (r.code == 'F') return Reply{"F", Err::none, 0};
    return Reply{std::string(1, r.code) + "+" + cents(r.amount), Err::none, 0};
}

// The pair sent after opening or closing a receipt: all receipts first, then the reversals or the
// fiscal ones. It has to be built after the device call to include that call's effect.
std::string counts(const Device& d, bool storno) {
    return std::to_string(d.allReceipts()) + "," +
           std::to_string(storno ? d.stornoReceipts() : d.fiscalReceipts());
}

} // namespace

// The codes must stay distinct, since errForMxCode searches this table backwards. There is no
// default branch, so compilers that check switches can point out a new Err value without a code.
long mxErrorCode(Err err) {
    switch (err) {
    case Err::none:
        return 0;
    case Err::syntax:
        return -100002;
    case Err::badCommand:
        return -100001;
    case Err::wrongPassword:
        return -102002;
    case Err::coverOpen:
        return -103001;
    case Err::paperOut:
        return -103002;
    case Err::mechanism:
        return -103003;
    case Err::fmFull:
        return -104001;
    case Err::fmError:
        return -104002;
    case Err::notAllowed:
        return -111009;
    case Err::receiptOpen:
        return -111015;
    case Err::noReceipt:
        return -111016;
    case Err::notPaid:
        return -111018;
    case Err::paymentStarted:
        return -111019;
    case Err::voidTooBig:
        return -111020;
    case Err::noCash:
        return -111021;
    case Err::blocked24h:
        return -111024;
    }
    return -111009;
}

// Tries each Err value from syntax to fmError and compares codes, so the table above stays the
// only one. It depends on the order of the enum: a value declared outside that span would come
// back as notAllowed.
Err errForMxCode(long code) {
    for (int e = static_cast<int>(Err::syntax); e <= static_cast<int>(Err::fmError); ++e)
        if (mxErrorCode(static_cast<Err>(e)) == code) return static_cast<Err>(e);
    return Err::notAllowed;
}

// The match is exact and case-sensitive. Refusals that follow from the state of a receipt, such as
// notPaid or noReceipt, have no name here.
std::optional<Err> errForName(const std::string& name) {
    if (name == "syntax") return Err::syntax;
    if (name == "bad_command") return Err::badCommand;
    if (name == "not_allowed") return Err::notAllowed;
    if (name == "paper_out") return Err::paperOut;
    if (name == "cover_open") return Err::coverOpen;
    if (name == "mechanism") return Err::mechanism;
    if (name == "fm_full") return Err::fmFull;
    if (name == "fm_error") return Err::fmError;
    return std::nullopt;
}

// The MX code is sent as given and not derived from err, so the caller can pair any code with any
// status. Classic ignores it.
Reply refusal(Protocol protocol, Err err, long mxCode) {
    if (protocol == Protocol::classic) return fail(err);
    return Reply{std::to_string(mxCode) + "\t", err, 0};
}

// Answers carry Err::none or an error with empty data, never both an error and data. The extra
// busy time is set on success only, so a refused command costs none.
Reply handleClassic(Device& d, const Request& rq, const Timing& timing) {
    const std::string& data = rq.data;
    switch (rq.cmd) {
    case 38: { // open a service receipt
        Err e = d.openService();
        return e != Err::none ? fail(e) : Reply{counts(d, false), Err::none, 0};
    }
    case 39: { // close the service receipt
        Err e = d.closeService();
        return e != Err::none ? fail(e) : Reply{counts(d, false), Err::none, timing.closeMs};
    }
    case 42:
        return fail(d.printText(fromCp1251(data)));
    case 46: { // open a reversal receipt
        auto f = split(data, ',');
        // Fields 2 and 3 must be present but are not read, and those after the eighth are ignored.
        if (f.size() < 8) return fail(Err::syntax);
        auto op = wholeNumber(f[0]);
        auto reason = wholeNumber(f[4]);
        auto number = wholeNumber(f[5]);
        auto when = compactStamp(f[6]);
        if (!op || !reason || !number || !when) return fail(Err::syntax);
        Err e = d.openStorno(static_cast<int>(*op), fromCp1251(f[1]), static_cast<int>(*reason), *number,
                             *when, fromCp1251(f[7]));
        return e != Err::none ? fail(e) : Reply{counts(d, true), Err::none, 0};
    }
    case 48: { // open a fiscal receipt
        auto f = split(data, ',');
        if (f.size() < 3) return fail(Err::syntax);
        auto op = wholeNumber(f[0]);
        // The third field must be a whole number, though its value is not used.
        if (!op || !wholeNumber(f[2])) return fail(Err::syntax);
        Err e = d.openFiscal(static_cast<int>(*op), fromCp1251(f[1]));
        return e != Err::none ? fail(e) : Reply{counts(d, false), Err::none, 0};
    }
    case 49:
        return classicSale(d, data);
    case 51: {
        // Empty data prints the subtotal, as does a leading 1; any other first character only
        // calculates it.
        bool print = data.empty() || data[0] == '1';
        SubtotalResult r;
        if (Err e = d.subtotal(print, r); e != Err::none) return fail(e);
        std::string out = cents(r.total);
        for (Cents g : r.groups)
            out += "," + cents(g);
        return Reply{out, Err::none, 0};
    }
    case 53:
        return classicPay(d, data);
    case 56: {
        // Read before close(), because the choice of the second counter depends on the kind of the
        // receipt that is being closed.
        bool storno = d.openKind() == DocKind::storno;
        Err e = d.close();
        return e != Err::none ? fail(e) : Reply{counts(d, storno), Err::none, timing.closeMs};
    }
    case 60: {
        Err e = d.annul();
        return e != Err::none ? fail(e) : Reply{"", Err::none, timing.closeMs};
    }
    case 61: {
        auto t = parseDeviceDate(trimmed(data));
        if (!t) return fail(Err::syntax);
        return fail(d.setClock(*t));
    }
    case 62:
        return Reply{deviceClock(d, false), Err::none, 0};
    case 64: { // the fiscal memory's last daily record
        if (!data.empty() && data != "0") return fail(Err::syntax);
        const DailyRecord& r = d.lastDailyRecord();
        std::string out = four(r.number);
        for (Cents g : r.groups)
            out += "," + signed12(g);
        // A date of 0 stands for no date and is sent as six zeros, so the field keeps its width.
        out += "," + (r.date != 0 ? localText(r.date, "%d%m%y") : std::string("000000"));
        return Reply{out, Err::none, 0};
    }
    case 65: {
        // The number is that of the Z report still to come, so a counter of 0 is shown as 0001.
        std::string out = four(d.zCounter() + 1);
        for (Cents g : d.dayGroups())
            out += "," + signed12(g);
        return Reply{out, Err::none, 0};
    }
    case 69: {
        // Only these two values are accepted: 0 makes the Z report, 2 the X report. Empty data is
        // refused rather than taken as either.
        if (data != "0" && data != "2") return fail(Err::syntax);
        bool z = data == "0";
        ReportResult r;
        if (Err e = d.report(z, r); e != Err::none) return fail(e);
        std::string out = four(r.number) + "," + signed12(r.total);
        for (Cents g : r.groups)
            out += "," + signed12(g);
        return Reply{out, Err::none, z ? timing.zReportMs : timing.xReportMs};
    }
    case 70: {
        // Empty data leaves the amount at 0, and the answer then serves to read the cash and
        // service totals.
        Cents amount = 0;
        if (!trimmed(data).empty()) {
            auto a = fixedPoint(data, 2, true);
            if (!a) return fail(Err::syntax);
            amount = *a;
        }
        bool refused = false;
        Err e = d.cashInOut(amount, refused);
        // A refused movement is still an answer: F with the unadorned totals and no error status.
        // Only an error without the refused flag ends the command here.
        if (e != Err::none && !refused) return fail(e);
        std::string out = std::string(refused ? "F" : "P") + "," + cents(d.cash()) + "," +
                          cents(d.serviceIn()) + "," + cents(d.serviceOut());
        // Busy time is added only when money was really moved, not for a query or a refusal.
        return Reply{out, Err::none, amount != 0 && !refused ? timing.closeMs : 0};
    }
    case 76: { // the open or last fiscal receipt: lines, total, and with "T" what was paid
        if (!data.empty() && data != "T") return fail(Err::syntax);
        ReceiptTally t = d.tally();
        // The first field tells whether a receipt of whatever kind is open now; the other figures
        // come from the tally, whose type of receipt is not sent.
        std::string out = std::string(d.openKind() != DocKind::none ? "1" : "0") + "," +
                          std::to_string(t.items) + "," + signed8(t.total);
        if (data == "T") out += "," + signed8(t.paid);
        return Reply{out, Err::none, 0};
    }
    case 74: {
        StatusBytes s = d.status(Err::none);
        // The first six status bytes go out raw as the data, so the string may hold bytes that are
        // not text.
        return Reply{std::string(s.begin(), s.begin() + 6), Err::none, 0};
    }
    case 90: {
        const DeviceConfig& c = d.config();
        // The model, serial and fm come from the configuration; the fields between them are fixed
        // text.
        return Reply{toCp1251(c.model) + ",1.00BG 23NOV18 1000,3A7C,00000000," + toCp1251(c.serial) + "," +
                         toCp1251(c.fm),
                     Err::none, 0};
    }
    case 92:
        return fail(d.separator());
    case 113:
        return Reply{seven(d.lastReceipt()), Err::none, 0};
    default:
        return fail(Err::badCommand);
    }
}

// Fields are separated by tabs and each answer field, the last included, ends with one. Every
// answer starts with the error code, 0 for success.
Reply handleMx(Device& d, const Request& rq, const Timing& timing) {
    auto f = split(rq.data, '\t');
    // Gives an empty string for a field that was not sent, so missing and empty look alike and no
    // index can run past the end.
    auto field = [&f](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    auto ok = [](const std::string& rest, int extraMs = 0) {
        return Reply{"0\t" + rest, Err::none, extraMs};
    };
    auto bad = [](Err e) { return Reply{std::to_string(mxErrorCode(e)) + "\t", e, 0}; };
    auto mxMoney = [](Cents c) { return toCp1251(money(c)); };
    switch (rq.cmd) {
    case 38: {
        Err e = d.openService();
        return e != Err::none ? bad(e) : ok(std::to_string(d.openNumber()) + "\t");
    }
    case 39: {
        // Taken before closing, while the number still belongs to the open receipt; the answer
        // must name the receipt just closed.
        long number = d.openNumber();
        Err e = d.closeService();
        return e != Err::none ? bad(e) : ok(std::to_string(number) + "\t", timing.closeMs);
    }
    case 42: {
        Err e = d.printText(fromCp1251(field(0)));
        return e != Err::none ? bad(e) : ok("");
    }
    case 43: {
        // Field 2 is not read. Unlike in the classic command, there is no minimum number of
        // fields: the parsed ones fail by themselves when missing, and the last text may be left
        // out.
        auto op = wholeNumber(field(0));
        auto reason = wholeNumber(field(3));
        auto number = wholeNumber(field(4));
        auto when = parseDeviceDate(field(5));
        if (!op || !reason || !number || !when) return bad(Err::syntax);
        Err e = d.openStorno(static_cast<int>(*op), fromCp1251(field(1)), static_cast<int>(*reason), *number,
                             *when, fromCp1251(field(6)));
        return e != Err::none ? bad(e) : ok(std::to_string(d.openNumber()) + "\t");
    }
    case 48: {
        auto op = wholeNumber(field(0));
        // A tab at the end counts as one more, empty field, so two tabs in the data are enough to
        // pass.
        if (!op || f.size() < 3) return bad(Err::syntax);
        Err e = d.openFiscal(static_cast<int>(*op), fromCp1251(field(1)));
        return e != Err::none ? bad(e) : ok(std::to_string(d.openNumber()) + "\t");
    }
    case 49: {
        std::string name = nameText(field(0));
        auto group = wholeNumber(field(1));
        auto price = fixedPoint(field(2), 2, true);
        auto qty =
            trimmed(field(3)).empty() ? std::optional<long long>(1000) : fixedPoint(field(3), 3, false);
        // Groups are numbered from 1 to 8 here and from 0 in the device, hence the subtraction at
        // the sale.
        if (!group || *group < 1 || *group > 8 || !price || !qty || std::llabs(*price) > kMaxPrice ||
            *qty > kMaxQty)
            return bad(Err::syntax);
        Cents adjust = 0;
        std::string kind = trimmed(field(4));
        // An empty kind or 0 means no adjustment, and the value field is then not even parsed.
        if (!kind.empty() && kind != "0") {
            auto value = fixedPoint(field(5), 2, false);
            if (!value) return bad(Err::syntax);
            Cents base = lineAmount(*price, static_cast<long>(*qty));
            if (kind == "1" || kind == "2") {
                // Same rounding as in the classic sale: 435 cents at 10.00 gives 44. The product
                // can be negative only through the price, as the value has no sign.
                long long p = base * *value;
                adjust = static_cast<Cents>((std::llabs(p) + 5000) / 10000) * (p < 0 ? -1 : 1);
            } else if (kind == "3" || kind == "4") {
                adjust = *value;
            } else {
                return bad(Err::syntax);
            }
            // The direction lies in the kind, not in the value: 1 and 3 add, 2 and 4 take away, so
            // 44 becomes -44 for kind 2.
            if (kind == "2" || kind == "4") adjust = -adjust;
        }
        Err e = d.sale(name, static_cast<int>(*group - 1), *price, static_cast<long>(*qty), adjust);
        return e != Err::none ? bad(e) : ok(std::to_string(d.openNumber()) + "\t");
    }
    case 51: {
        SubtotalResult r;
        // Prints unless the field is 0, so an empty field prints too.
        Err e = d.subtotal(trimmed(field(0)) != "0", r);
        if (e != Err::none) return bad(e);
        std::string out = mxMoney(r.total) + "\t";
        for (Cents g : r.groups)
            out += mxMoney(g) + "\t";
        return ok(out);
    }
    case 53: {
        std::string mode = trimmed(field(0));
        // Exactly one digit is accepted; 0 is cash, 1 is card, and 2 to 9 share one label.
        if (mode.empty() || mode.size() > 1 || mode[0] < '0' || mode[0] > '9') return bad(Err::syntax);
        std::optional<Cents> amount;
        if (!trimmed(field(1)).empty()) {
            auto a = fixedPoint(field(1), 2, false);
            if (!a) return bad(Err::syntax);
            amount = *a;
        }
        const char* label = mode == "0" ? "В БРОЙ" : mode == "1" ? "С КАРТА" : "ДРУГО";
        PayResult r;
        Err e = d.pay(label, mode == "0", amount, r);
        if (e != Err::none) return bad(e);
        // MX has no success answer for this outcome, so it becomes a notAllowed refusal.
        if (r.code == 'F') return bad(Err::notAllowed);
        return ok(std::string(1, r.code) + "\t" + mxMoney(r.amount) + "\t");
    }
    case 56: {
        long number = d.openNumber();
        Err e = d.close();
        return e != Err::none ? bad(e) : ok(std::to_string(number) + "\t", timing.closeMs);
    }
    case 60: {
        Err e = d.annul();
        return e != Err::none ? bad(e) : ok("", timing.closeMs);
    }
    case 61: {
        auto t = parseDeviceDate(field(0));
        if (!t) return bad(Err::syntax);
        Err e = d.setClock(*t);
        return e != Err::none ? bad(e) : ok("");
    }
    case 62:
        return ok(deviceClock(d, true) + "\t");
    case 64: { // the fiscal memory's last daily record
        const DailyRecord& r = d.lastDailyRecord();
        std::string out = std::to_string(r.number) + "\t";
        for (Cents g : r.groups)
            out += mxMoney(g) + "\t";
        return ok(out + (r.date != 0 ? localText(r.date, "%d-%m-%y") : std::string("00-00-00")) + "\t");
    }
    case 65: { // the day's sales by group and the number the next Z report gets
        std::string out = std::to_string(d.zCounter() + 1) + "\t";
        for (Cents g : d.dayGroups())
            out += mxMoney(g) + "\t";
        return ok(out);
    }
    case 69: {
        std::string kind = trimmed(field(0));
        // Capital letters only; the kind must be given.
        if (kind != "X" && kind != "Z") return bad(Err::syntax);
        ReportResult r;
        Err e = d.report(kind == "Z", r);
        if (e != Err::none) return bad(e);
        std::string out = std::to_string(r.number) + "\t";
        for (Cents g : r.groups)
            out += mxMoney(g) + "\t";
        // The reversal totals follow the sales in the same group order, which the classic answer
        // does not send.
        for (Cents g : r.storno)
            out += mxMoney(g) + "\t";
        return ok(out, kind == "Z" ? timing.zReportMs : timing.xReportMs);
    }
    case 70: {
        std::string type = trimmed(field(0));
        auto a = fixedPoint(field(1), 2, false);
        // The amount is required and has no sign; type 1 turns it negative, so 5.00 of type 1
        // reaches the device as -500.
        if ((type != "0" && type != "1") || !a) return bad(Err::syntax);
        Cents amount = type == "1" ? -*a : *a;
        bool refused = false;
        Err e = d.cashInOut(amount, refused);
        // An error ends the command whether or not the refused flag is set, and no totals are
        // sent.
        if (e != Err::none) return bad(e);
        return ok(mxMoney(d.cash()) + "\t" + mxMoney(d.serviceIn()) + "\t" + mxMoney(d.serviceOut()) + "\t",
                  amount != 0 ? timing.closeMs : 0);
    }
    case 74: {
        int open = d.openKind() == DocKind::fiscal ? 1 : d.openKind() == DocKind::storno ? 2 : 0;
        // The lines, total and paid fields are zeroed when nothing is open, so figures of an
        // earlier receipt cannot be taken for current ones.
        return ok("1\t" + std::to_string(open) + "\t" + std::to_string(d.nextNumber()) + "\t" +
                  std::to_string(open != 0 ? d.openLines() : 0) + "\t" + std::to_string(d.lastReceipt()) +
                  "\t" + mxMoney(open != 0 ? d.openTotal() : 0) + "\t" +
                  mxMoney(open != 0 ? d.openPaid() : 0) + "\t");
    }
    case 76: { // the open or last fiscal receipt: its number, lines, total and what was paid
        int open = d.openKind() == DocKind::fiscal ? 1 : d.openKind() == DocKind::storno ? 2 : 0;
        // Not zeroed as in command 74: with no receipt open the tally describes the last one, and
        // the first field tells the two cases apart.
        ReceiptTally t = d.tally();
        return ok(std::to_string(open) + "\t" + std::to_string(t.number) + "\t" + std::to_string(t.items) +
                  "\t" + mxMoney(t.total) + "\t" + mxMoney(t.paid) + "\t");
    }
    case 90: {
        const DeviceConfig& c = d.config();
        return ok(toCp1251(c.model) + "\t1.00BG\t23Nov18\t1000\tA7C3\t00000000\t" + toCp1251(c.serial) +
                  "\t" + toCp1251(c.fm) + "\t");
    }
    case 92: {
        Err e = d.separator();
        return e != Err::none ? bad(e) : ok("");
    }
    default:
        return bad(Err::badCommand);
    }
}

} // namespace fsim
