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

std::vector<std::string> wastePrint(DocKind kind, std::string_view number, std::string_view day,
                                    const std::vector<DocLine>& lines, std::string_view issuer, int w) {
    std::vector<std::string> out;
    out.emplace_back("---");
    std::string heading = std::string(kind == DocKind::returned ? "В Р Ъ Щ А Н Е" : "Б Р А К") + "  No " +
                          std::string(number) + " / " + bgDate(day) + " г.";
    const auto length = static_cast<std::ptrdiff_t>(textLength(heading));
    if (length < w) heading = spaces((w - length) / 2) + heading;
    out.push_back(heading);
    out.emplace_back("---");
    const auto nameWidth = static_cast<std::size_t>(std::max(0, w - 13));
    for (const DocLine& line : lines) {
        const std::string name = leftChars(trim(line.nm), nameWidth);
        out.push_back(padLeft(std::to_string(line.num), 4) + " " + padRight(name, nameWidth) + " " +
                      padLeft(money(line.qty), 6));
    }
    out.emplace_back("---");
    out.push_back(" ИЗДАЛ: " + std::string(static_cast<std::size_t>(std::max(0, w - 9)), '.'));
    out.emplace_back("                /подпис/");
    out.push_back("       " + std::string(issuer));
    out.emplace_back("---");
    return out;
}

std::vector<std::string> requestPrint(std::string_view number, std::int64_t run,
                                      const std::vector<DocLine>& lines, int w) {
    std::vector<std::string> out;
    out.push_back(_pad("Номер:", number, w));
    out.push_back(_pad("Курс:", std::to_string(run), w));
    out.emplace_back("---");
    Cents total = 0;
    for (const DocLine& line : lines) {
        out.push_back(
            leftChars("(" + line.barcode + ")" + line.nm, static_cast<std::size_t>(std::max(0, w))));
        const Cents sum = toCents(lineSum(line.price, line.qty));
        total += sum;
        out.push_back(
            _pad(EntryModel::quantityText(line.qty, line.quantityDigits) + " x " + money(line.price),
                 centsText(sum), w));
    }
    out.emplace_back("---");
    out.push_back(_pad("Обща сума:", centsText(total), w));
    out.emplace_back("---");
    for (const std::string& text : kRequestFooterTexts)
        for (std::string& l : _wrap(text, w))
            out.push_back(std::move(l));
    return out;
}

} // namespace tavrik
