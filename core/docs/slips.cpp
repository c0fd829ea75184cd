#include "docs/slips.h"

#include "base/money.h"
#include "base/text.h"
#include "entry/entry_model.h"

#include <algorithm>

namespace tavrik {

const std::vector<std::string> kRequestFooterTexts = {
    "ПАРТИДА |L|: ДАТАТА НА УДОСТОВЕРЕНИЕТО (ЗА НЕОПАКОВАНИЯ ХЛЯБ И ХЛЕБНИ ИЗДЕЛИЯ)",
    "ПАРТИДА |L|: ВИЖ КЛИПСА (ЗА ОПАКОВАНИЯ ХЛЯБ И ХЛЕБНИ ИЗДЕЛИЯ)",
    "СРОК НА ГОДНОСТ: 2 ДНИ ОТ ДАТАТА НА УДОСТОВЕРЕНИЕТО (ЗА НЕОПАКОВАНИЯ ХЛЯБ И ХЛЕБНИ ИЗДЕЛИЯ)",
    "СРОК НА ГОДНОСТ: ВИЖ КЛИПСА (ЗА ОПАКОВАНИЯ ХЛЯБ И ХЛЕБНИ ИЗДЕЛИЯ)",
    "УСЛОВИЯ ЗА СЪХРАНЕНИЕ: ОТ 0оC ДО 36оC. ТЕСТО - ХЛАДИЛНИ УСЛОВИЯ 0оC ДО 4оC. ПРОДУКТИТЕ СА ЗА "
    "ДИРЕКТНА КОНСУМАЦИЯ, ПРОИЗВЕДЕНИ ПО ФИРМЕНА ТЕХНОЛОГИЧНА ДОКУМЕНТАЦИЯ. ПРОИЗВОДИТЕЛЯТ ГАРАНТИРА, ЧЕ "
    "ПРОДУКТИТЕ СА БЕЗВРЕДНИ ЗА ЧОВЕШКОТО ЗДРАВЕ",
};

namespace {

// The first n characters of a UTF-8 text.
std::string leftChars(std::string_view s, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars == n) return std::string(s.substr(0, i));
        ++chars;
    }
    return std::string(s);
}

std::string spaces(std::ptrdiff_t n) {
    return std::string(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, n)), ' ');
}

std::string padLeft(const std::string& s, std::size_t width) {
    return spaces(static_cast<std::ptrdiff_t>(width) - static_cast<std::ptrdiff_t>(textLength(s))) + s;
}

std::string padRight(const std::string& s, std::size_t width) {
    return s + spaces(static_cast<std::ptrdiff_t>(width) - static_cast<std::ptrdiff_t>(textLength(s)));
}

} // namespace

std::size_t textLength(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string _pad(std::string_view left, std::string_view right, int w) {
    const auto fill = static_cast<std::ptrdiff_t>(w) - static_cast<std::ptrdiff_t>(textLength(left)) -
                      static_cast<std::ptrdiff_t>(textLength(right));
    if (fill < 1) return std::string(left) + " " + std::string(right);
    return std::string(left) + spaces(fill) + std::string(right);
}

std::vector<std::string> _wrap(std::string_view text, int w) {
    std::vector<std::string> out;
    std::string current;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t space = text.find(' ', from);
        const std::string_view word =
            text.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from);
        if (current.empty()) {
            current = word;
        } else if (static_cast<std::ptrdiff_t>(textLength(current) + 1 + textLength(word)) > w) {
            out.push_back(current);
            current = word;
        } else {
            current += ' ';
            current += word;
        }
        if (space == std::string_view::npos) break;
        from = space + 1;
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

namespace {

// Centred on a line of width w (nothing added to a line of w or more).
std::string centred(const std::string& text, int w) {
    const auto length = static_cast<std::ptrdiff_t>(textLength(text));
    return length < w ? spaces((w - length) / 2) + text : text;
}

bool fits(const std::string& text, int w) {
    return static_cast<std::ptrdiff_t>(textLength(text)) <= w;
}

// The heading of a waste or return slip, on as many lines as the width needs. The device cuts every line
// at its width, so the heading is shortened before it could lose its date: the spaced title first gives
// way to the plain word, then the number and the date move to lines of their own.
std::vector<std::string> slipHeading(DocKind kind, std::string_view number, std::string_view day, int w) {
    const bool returned = kind == DocKind::returned;
    const std::string spaced = returned ? "В Р Ъ Щ А Н Е" : "Б Р А К";
    const std::string plain = returned ? "ВРЪЩАНЕ" : "БРАК";
    const std::string no = "No " + std::string(number);
    const std::string date = bgDate(day) + " г.";
    for (const std::string& title : {spaced, plain})
        if (const std::string one = title + "  " + no + " / " + date; fits(one, w)) return {centred(one, w)};
    const std::string title = fits(spaced, w) ? spaced : plain;
    if (const std::string rest = no + " / " + date; fits(rest, w))
        return {centred(title, w), centred(rest, w)};
    return {centred(title, w), centred(no, w), centred(date, w)};
}

} // namespace

std::vector<std::string> wastePrint(DocKind kind, std::string_view number, std::string_view day,
                                    const std::vector<DocLine>& lines, std::string_view issuer, int w) {
    std::vector<std::string> out;
    out.emplace_back("---");
    for (std::string& l : slipHeading(kind, number, day, w))
        out.push_back(std::move(l));
    out.emplace_back("---");
    for (const DocLine& line : lines) {
        // The quantity with the item's own decimals (a weighed 0.755 kg is 0.755 on a signed slip); a
        // longer item number or quantity takes its room from the name, so the line stays within the width.
        const std::string num = std::to_string(line.num);
        const std::string qty = EntryModel::quantityText(line.qty, line.quantityDigits);
        const std::size_t numWidth = std::max<std::size_t>(4, textLength(num));
        const std::size_t qtyWidth = std::max<std::size_t>(6, textLength(qty));
        const auto nameWidth = static_cast<std::size_t>(
            std::max<std::ptrdiff_t>(0, w - 3 - static_cast<std::ptrdiff_t>(numWidth + qtyWidth)));
        const std::string name = leftChars(trim(line.nm), nameWidth);
        out.push_back(padLeft(num, numWidth) + " " + padRight(name, nameWidth) + " " +
                      padLeft(qty, qtyWidth));
    }
    out.emplace_back("---");
    out.push_back(" ИЗДАЛ: " + std::string(static_cast<std::size_t>(std::max(0, w - 9)), '.'));
    out.emplace_back("                /подпис/");
    // A long name goes on over more lines under the first rather than being cut by the device.
    std::vector<std::string> names = _wrap(trim(issuer), std::max(1, w - 7));
    if (names.empty()) names.emplace_back();
    for (const std::string& l : names)
        out.push_back("       " + l);
    out.emplace_back("---");
    return out;
}

namespace {
// A pair for a slip: on one line when it fits the width, else the right text flush right on a line of its
// own under the left one (a wider line would be cut by the device, and with it the figure).
void padInto(std::vector<std::string>& out, std::string_view left, std::string_view right, int w) {
    std::string one = _pad(left, right, w);
    if (fits(one, w)) return out.push_back(std::move(one));
    out.emplace_back(left);
    out.push_back(_pad("", right, w));
}
} // namespace

std::vector<std::string> requestPrint(std::string_view number, std::int64_t run,
                                      const std::vector<DocLine>& lines, int w) {
    std::vector<std::string> out;
    padInto(out, "Номер:", number, w);
    padInto(out, "Курс:", std::to_string(run), w);
    out.emplace_back("---");
    Cents total = 0;
    for (const DocLine& line : lines) {
        out.push_back(
            leftChars("(" + line.barcode + ")" + line.nm, static_cast<std::size_t>(std::max(0, w))));
        const Cents sum = toCents(lineSum(line.price, line.qty));
        total += sum;
        padInto(out, EntryModel::quantityText(line.qty, line.quantityDigits) + " x " + money(line.price),
                centsText(sum), w);
    }
    out.emplace_back("---");
    padInto(out, "Обща сума:", centsText(total), w);
    out.emplace_back("---");
    for (const std::string& text : kRequestFooterTexts)
        for (std::string& l : _wrap(text, w))
            out.push_back(std::move(l));
    return out;
}

} // namespace tavrik
