/*
 * Pins down the value types and small helpers that need no database: rows turned into items, the
 * price and sum of a line, document kinds, date and money texts, number parsing, lower case and
 * Base64. The tests call them directly and share no state, and much of what they fix is how
 * missing, empty or malformed input is answered.
 */
#include "base/models.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrik {
namespace {

TEST(Models, ItemFromRowDefaultsAndCode) {
    Item it = Item::fromRow({{"id", std::int64_t{5}}, {"num", std::int64_t{42}}, {"tax_deal", Value{}}});
    EXPECT_EQ(it.taxDeal, "Б");
    EXPECT_EQ(it.nm, "");
    EXPECT_EQ(it.code(), "42");
    EXPECT_FALSE(it.blocked);

    // Empty text is not null: tax_deal stays empty, and code() returns the empty barcode instead
    // of falling back to the number. A nonzero blocked counts as true.
    it = Item::fromRow({{"id", std::int64_t{5}},
                        {"tax_deal", std::string()},
                        {"barcode", std::string()},
                        {"blocked", std::int64_t{2}},
                        {"price1", std::string("1.5")}});
    EXPECT_EQ(it.taxDeal, "");
    EXPECT_EQ(it.code(), "");
    EXPECT_TRUE(it.blocked);
    EXPECT_DOUBLE_EQ(it.price1, 1.5);

    // The id must already be an integer here; the text "5" is refused, although replaceItems
    // accepts such an id.
    EXPECT_THROW(Item::fromRow({{"id", std::string("5")}}), std::invalid_argument);
}

TEST(Models, SaleLinePriceAndSum) {
    Item it;
    it.price1 = 1.15;
    it.price2 = 1.15;
    SaleLine line{it, 3, true, false};
    EXPECT_DOUBLE_EQ(line.price(), 1.15); // second price equal to the first
    EXPECT_DOUBLE_EQ(line.sum(), 3.45);
    // A second price of 0 counts as not set, so the first one applies even with the flag on.
    line.item.price2 = 0;
    EXPECT_DOUBLE_EQ(line.price(), 1.15);
    line.item.price2 = 0.9;
    EXPECT_DOUBLE_EQ(line.price(), 0.9);
    line.price2 = false;
    EXPECT_DOUBLE_EQ(line.price(), 1.15);

    // Halves go away from zero on both sides (0.125 to 0.13, -0.125 to -0.13), and 1.5 x 0.333 =
    // 0.4995 gives 0.50.
    struct Case {
        double price, qty, sum;
    } cases[] = {{0.125, 1, 0.13}, {1.5, 0.333, 0.5}, {2.675, 1, 2.68}, {-0.125, 1, -0.13}, {0.1, 3, 0.3}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(lineSum(c.price, c.qty), c.sum) << c.price << " x " << c.qty;
}

TEST(Models, DocKinds) {
    EXPECT_EQ(docKindFromKey("return"), DocKind::returned);
    // The key is "return"; the name of the enumerator is not accepted in its place.
    EXPECT_THROW(docKindFromKey("returned"), std::invalid_argument);
    EXPECT_EQ(key(DocKind::delivery), "delivery");
    EXPECT_EQ(tp(DocKind::delivery), "");
    EXPECT_EQ(tp(DocKind::request), "tavrik_request");
    EXPECT_EQ(title(DocKind::waste), "Брак");
    Item it;
    it.id = 7;
    it.num = 12;
    it.nm = "Хляб";
    it.quantityDigits = 3;
    const DocLine dl = DocLine::fromItem(it, 2.5);
    // Without a barcode the line takes the item's number as text.
    EXPECT_EQ(dl.barcode, "12");
    EXPECT_EQ(dl.quantityDigits, 3);
    EXPECT_EQ(dl.price, 0);
}

TEST(Models, FormattingHelpers) {
    EXPECT_EQ(two(7), "07");
    EXPECT_EQ(two(12), "12");
    EXPECT_EQ(bgDate("2025-03-07"), "07.03.2025");
    EXPECT_EQ(bgDate(""), "");
    // Text that is not a full date, or below not a full date and time, is returned unchanged
    // instead of failing.
    EXPECT_EQ(bgDate("2025-03"), "2025-03");
    EXPECT_EQ(shortWhen(std::string("2025-03-07 09:05:03")), "07.03 09:05");
    EXPECT_EQ(shortWhen(std::string("2025-03-07")), "2025-03-07");
    EXPECT_EQ(shortWhen(std::nullopt), "");
    EXPECT_EQ(money(3.5), "3.50");
    EXPECT_EQ(money(-2), "-2.00");
    EXPECT_EQ(money(1234567.891), "1234567.89");
}

TEST(Models, LocalDateTexts) {
    // Built and printed in local time, so the result does not depend on the machine's time zone.
    const auto t = localTimePoint(2025, 3, 7, 9, 5, 3).value();
    EXPECT_EQ(isoDate(t), "2025-03-07");
    EXPECT_EQ(isoDateTime(t), "2025-03-07 09:05:03");
}

TEST(Models, NumberConversions) {
    EXPECT_EQ(d(std::string("1,5")), 0);
    EXPECT_EQ(d(std::string("1.5")), 1.5);
    EXPECT_EQ(d(Value{}), 0);
    EXPECT_EQ(d(std::int64_t{3}), 3.0);
    EXPECT_EQ(d(std::string("nan")), 0);
    EXPECT_EQ(d(std::string("0x10")), 0);
    EXPECT_EQ(d(std::string(" 2e1 ")), 20);

    EXPECT_EQ(parseWholeNumber("00042"), 42);
    EXPECT_EQ(parseWholeNumber("42a"), std::nullopt);
    EXPECT_EQ(parseWholeNumber(""), std::nullopt);
    EXPECT_EQ(parseWholeNumber("-"), std::nullopt);
    // Too large for 64 bits, so no value is given rather than a wrapped one.
    EXPECT_EQ(parseWholeNumber("99999999999999999999"), std::nullopt);
    EXPECT_EQ(toInt(12.9), 12);
    EXPECT_EQ(toInt(-12.9), -12);
    // A real number is cut toward zero, but text must be a whole number, so "12.5" gives 0 and not
    // 12.
    EXPECT_EQ(toInt(std::string("12.5")), 0);

    EXPECT_EQ(formatReal(2), "2.0");
    EXPECT_EQ(formatReal(0.1), "0.1");
}

TEST(Models, LowerCaseOfCyrillicAndLatin) {
    EXPECT_EQ(lowerUtf8("Хляб БЯЛ Ѝ Ѐ"), "хляб бял ѝ ѐ");
    EXPECT_EQ(lowerUtf8("ABC Ä Ł"), "abc ä ł");
    EXPECT_EQ(lowerUtf8("\xff\xd0"), "\xff\xd0"); // broken UTF-8 stays as it is
    // The no-break space, two bytes in UTF-8, is trimmed like a plain one.
    EXPECT_EQ(trim("  \xc2\xa0хляб\t "), "хляб");
}

TEST(Models, Base64RoundTrip) {
    for (const std::string& s :
         std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
        EXPECT_EQ(base64Decode(base64Encode(s)), s);
    }
    EXPECT_EQ(base64Encode("ab"), "YWI=");
    // Padding is checked strictly: neither a misplaced "=" nor a missing one is accepted.
    EXPECT_EQ(base64Decode("YW=I"), std::nullopt);
    EXPECT_EQ(base64Decode("YWI"), std::nullopt);
}

} // namespace
} // namespace tavrik
