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
        "  12 Хляб бял                  3.00",
        "1234 Кифла с мак               1.50", // trimmed before it is padded
        "   7 Баничка със сирене и ма   2.26", // cut to 23, quantity rounded half away from zero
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

TEST(SlipsTest, ReturnSlipForFortyTwoCharactersAndItsHeadingEdges) {
    const Lines out =
        wastePrint(DocKind::returned, "100001", "2026-12-31", {line(3, "Сирене", 12.5, 3)}, "Иван", 42);
    ASSERT_EQ(out.size(), 9u);
    // "В Р Ъ Щ А Н Е  No 100001 / 31.12.2026 г." is 40 characters: one space before it.
    EXPECT_EQ(out[1], " В Р Ъ Щ А Н Е  No 100001 / 31.12.2026 г.");
    EXPECT_EQ(out[3], "   3 Сирене                         12.50");
    EXPECT_EQ(textLength(out[3]), 41u);
    EXPECT_EQ(out[5], " ИЗДАЛ: " + std::string(33, '.'));
    EXPECT_EQ(out[7], "       Иван");

    // A heading exactly w long gets no spaces; a longer one is printed as it is.
    EXPECT_EQ(wastePrint(DocKind::waste, "1000001", "2026-03-07", {}, "", 35)[1],
              "Б Р А К  No 1000001 / 07.03.2026 г.");
    EXPECT_EQ(wastePrint(DocKind::waste, "1000001", "2026-03-07", {}, "", 20)[1],
              "Б Р А К  No 1000001 / 07.03.2026 г.");
    // A long item number or quantity is not cut: it pushes the line wider.
    EXPECT_EQ(wastePrint(DocKind::waste, "1", "2026-03-07", {line(123456, "Вода", 12345.5)}, "", 36)[3],
              "123456 Вода                    12345.50");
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
