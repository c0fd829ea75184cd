// The printed slips of stock documents laid out for printer lines of 36 and 42 characters and for the
// edges: long headings, trimmed and cut names, overflowing pairs, long words, empty documents.

#include "docs/slips.h"

#include <gtest/gtest.h>

namespace tavrik {
namespace {

DocLine line(std::int64_t num, std::string nm, double qty, int digits = 0, double price = 0,
             std::string code = {}) {
    DocLine l;
    l.itemId = num;
    l.num = num;
    l.barcode = code.empty() ? std::to_string(num) : std::move(code);
    l.nm = std::move(nm);
    l.qty = qty;
    l.quantityDigits = digits;
    l.price = price;
    return l;
}

using Lines = std::vector<std::string>;

TEST(SlipsTest, PadPutsTheRightTextFlushRightOrOneSpaceApart) {
    struct Case {
        std::string left, right;
        int w;
        std::string out;
    } cases[] = {
        {"Номер:", "100003", 20, "Номер:        100003"},          {"Курс:", "3", 10, "Курс:    3"},
        {"Обща сума:", "12.50", 16, "Обща сума: 12.50"}, // exactly one space fills the width
        {"Обща сума:", "12.50", 15, "Обща сума: 12.50"}, // lengths add up to w: one space, w + 1 wide
        {"Номер:", "00291234567890", 12, "Номер: 00291234567890"}, // far over: one space, never cut
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_pad(c.left, c.right, c.w), c.out) << c.left << "|" << c.right << "|" << c.w;
        if (textLength(c.left) + textLength(c.right) < static_cast<std::size_t>(c.w)) {
            EXPECT_EQ(textLength(_pad(c.left, c.right, c.w)), static_cast<std::size_t>(c.w));
        }
    }
}

TEST(SlipsTest, WrapBreaksAtSpacesAndLeavesALongWordWhole) {
    struct Case {
        std::string text;
        int w;
        Lines out;
    } cases[] = {
        {"СРОК НА ГОДНОСТ: ВИЖ КЛИПСА", 12, {"СРОК НА", "ГОДНОСТ: ВИЖ", "КЛИПСА"}},
        {"ЕДНО ДВЕ", 8, {"ЕДНО ДВЕ"}},                           // exactly w
        {"ЕДНО ДВЕ", 7, {"ЕДНО", "ДВЕ"}},                        // one over w
        {"ПРОИЗВОДИТЕЛЯТ", 5, {"ПРОИЗВОДИТЕЛЯТ"}},               // one word longer than w, uncut
        {"А ПРОИЗВОДИТЕЛЯТ Б", 5, {"А", "ПРОИЗВОДИТЕЛЯТ", "Б"}}, // the long word alone on its line
        {"", 10, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_wrap(c.text, c.w), c.out) << c.text << " / " << c.w;
}

TEST(SlipsTest, WasteSlipForThirtySixCharacters) {
    const Lines out = wastePrint(DocKind::waste, "100004", "2026-03-07",
                                 {line(12, "Хляб бял", 3), line(1234, "  Кифла с мак  ", 1.5, 3),
                                  line(7, "Баничка със сирене и масло голяма", 2.255, 3)},
                                 "Мария Петрова", 36);
    const Lines expected = {
        "---",
        " Б Р А К  No 100004 / 07.03.2026 г.", // 34 characters: one space before it
        "---",
        "  12 Хляб бял                     3", // pieces are whole
        "1234 Кифла с мак              1.500", // trimmed before it is padded; the item's three decimals
        "   7 Баничка със сирене и ма  2.255", // cut to 23
        "---",
        " ИЗДАЛ: ...........................",
        "                /подпис/",
        "       Мария Петрова",
        "---",
    };
    EXPECT_EQ(out, expected);
    for (std::size_t i : {3u, 4u, 5u})
        EXPECT_EQ(textLength(out[i]), 35u) << out[i];
    EXPECT_EQ(out[7], " ИЗДАЛ: " + std::string(27, '.'));
}

TEST(SlipsTest, ReturnSlipForFortyTwoCharacters) {
    const Lines out =
        wastePrint(DocKind::returned, "100001", "2026-12-31", {line(3, "Сирене", 12.5, 3)}, "Иван", 42);
    ASSERT_EQ(out.size(), 9u);
    // "В Р Ъ Щ А Н Е  No 100001 / 31.12.2026 г." is 40 characters: one space before it.
    EXPECT_EQ(out[1], " В Р Ъ Щ А Н Е  No 100001 / 31.12.2026 г.");
    EXPECT_EQ(out[3], "   3 Сирене                        12.500");
    EXPECT_EQ(textLength(out[3]), 41u);
    EXPECT_EQ(out[5], " ИЗДАЛ: " + std::string(33, '.'));
    EXPECT_EQ(out[7], "       Иван");
}

// The device cuts every line at its width: "В Р Ъ Щ А Н Е  No 100001 / 16.12.2026 г." (40 characters)
// came out of a classic printer as "… / 16.12.202". Every line fits, and the date is never cut.
TEST(SlipsTest, EveryLineFitsTheWidthAndTheHeadingKeepsItsDate) {
    struct Heading {
        DocKind kind;
        const char* number;
        int w;
        Lines lines;
    };
    const Heading headings[] = {
        {DocKind::returned, "100001", 42, {" В Р Ъ Щ А Н Е  No 100001 / 16.12.2026 г."}},
        {DocKind::returned, "100001", 36, {" ВРЪЩАНЕ  No 100001 / 16.12.2026 г."}}, // the plain title
        {DocKind::waste, "1000001", 35, {"Б Р А К  No 1000001 / 16.12.2026 г."}},   // exactly w: no space
        {DocKind::returned,
         "0029100001",
         36,
         {"           В Р Ъ Щ А Н Е", "   No 0029100001 / 16.12.2026 г."}},
        {DocKind::waste, "0029100001", 20, {"      Б Р А К", "   No 0029100001", "   16.12.2026 г."}},
    };
    for (const Heading& h : headings) {
        SCOPED_TRACE(std::string(h.number) + " / " + std::to_string(h.w));
        const Lines out = wastePrint(h.kind, h.number, "2026-12-16", {}, "", h.w);
        ASSERT_GT(out.size(), h.lines.size() + 1);
        EXPECT_EQ(Lines(out.begin() + 1, out.begin() + 1 + static_cast<std::ptrdiff_t>(h.lines.size())),
                  h.lines);
        EXPECT_EQ(out[h.lines.size() + 1], "---");
    }

    // A long item number or quantity takes its room from the name; a long name of the issuer goes on to
    // the next line.
    for (int w : {36, 42}) {
        SCOPED_TRACE(w);
        const Lines out = wastePrint(DocKind::returned, "0029100001", "2026-12-16",
                                     {line(123456, "Вода минерална газирана 1.5 л", 12345.5),
                                      line(3, "Сирене", 1234.567, 3), line(9, "Кашкавал", 0.755, 3)},
                                     "Мария-Магдалена Петрова-Христозова", w);
        for (const std::string& l : out)
            EXPECT_LE(textLength(l), static_cast<std::size_t>(w)) << l;
        const auto has = [&](const std::string& end) {
            return std::any_of(out.begin(), out.end(), [&](const std::string& l) {
                return l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0;
            });
        };
        EXPECT_TRUE(has(" 12346")) << "a whole quantity, rounded half away from zero";
        EXPECT_TRUE(has(" 1234.567"));
        EXPECT_TRUE(has(" 0.755")) << "not 0.76";
        EXPECT_EQ(out[out.size() - 3].substr(0, 7), "       ");
        EXPECT_EQ(out[out.size() - 2].substr(0, 7), "       ");
    }
}

TEST(SlipsTest, RequestSlipWithPricesAndTheFiveTexts) {
    const Lines out = requestPrint("0029100007", 2,
                                   {line(1, "Хляб бял", 10, 0, 1.2), line(3, "Сирене", 0.755, 3, 12.8),
                                    line(9, "Питка с маслини и сусам за фурна", 4, 0, 0, "3800001000011")},
                                   36);
    const Lines head = {
        "Номер:                    0029100007",
        "Курс:                              2",
        "---",
        "(1)Хляб бял",
        "10 x 1.20                      12.00",
        "(3)Сирене",
        "0.755 x 12.80                   9.66", // 9.664 rounded to cents
        "(3800001000011)Питка с маслини и сус", // cut to 36
        "4 x 0.00                        0.00",
        "---",
        "Обща сума:                     21.66",
        "---",
    };
    ASSERT_GT(out.size(), head.size());
    EXPECT_EQ(Lines(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    Lines texts;
    for (const std::string& t : kRequestFooterTexts)
        for (const std::string& l : _wrap(t, 36))
            texts.push_back(l);
    EXPECT_EQ(Lines(out.begin() + static_cast<std::ptrdiff_t>(head.size()), out.end()), texts);
    EXPECT_EQ(texts.front(), "ПАРТИДА |L|: ДАТАТА НА");
    for (const std::string& l : out)
        EXPECT_LE(textLength(l), 36u) << l;
}

// A pair wider than the device's line would lose its figure: the figure goes under it, flush right.
TEST(SlipsTest, ARequestPairThatDoesNotFitPutsItsFigureOnTheNextLine) {
    const Lines out = requestPrint("00291000001234567", 3, {line(3, "Сирене", 1234.567, 3, 12345.67)}, 22);
    EXPECT_EQ(
        Lines(out.begin(), out.begin() + 10),
        (Lines{"Номер:", "     00291000001234567", "Курс:                3", "---", "(3)Сирене",
               "1234.567 x 12345.67", "           15241556.77", "---", "Обща сума: 15241556.77", "---"}));
    for (const std::string& l : out)
        EXPECT_LE(textLength(l), 22u) << l;
}

TEST(SlipsTest, AnEmptyRequestPrintsItsHeaderAZeroTotalAndTheTexts) {
    const Lines out = requestPrint("100000", 20, {}, 42);
    ASSERT_GE(out.size(), 6u + kRequestFooterTexts.size());
    EXPECT_EQ(Lines(out.begin(), out.begin() + 6),
              (Lines{_pad("Номер:", "100000", 42), _pad("Курс:", "20", 42), "---", "---",
                     "Обща сума:                            0.00", "---"}));
    EXPECT_EQ(out[out.size() - 2], "ПРОДУКТИТЕ СА БЕЗВРЕДНИ ЗА ЧОВЕШКОТО");
    EXPECT_EQ(out.back(), "ЗДРАВЕ");
    EXPECT_EQ(out[6], "ПАРТИДА |L|: ДАТАТА НА УДОСТОВЕРЕНИЕТО (ЗА");
}

} // namespace
} // namespace tavrik
