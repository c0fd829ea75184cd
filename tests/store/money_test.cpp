// Exact money: the halves that binary floating point gets wrong, conversions of doubles that stand for
// decimals, typed text, and the sums built from lines.

#include "base/models.h"
#include "base/money.h"
#include "fiscal/format.h"
#include "money_halves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tavrik {
namespace {

using test::kMoneyHalves;
using test::MoneyHalf;

TEST(Money, HalvesRoundAwayFromZeroAsTheDeviceDoes) {
    int wrongBefore = 0;
    for (const MoneyHalf& c : kMoneyHalves) {
        SCOPED_TRACE(testing::Message() << c.price << " x " << c.qty);
        // Price and quantity become integers first, and the product is rounded once: 945 cents x
        // 500 thousandths is 472.5 cents, so 473.
        EXPECT_EQ(lineCents(toCents(c.price), toThousandths(c.qty)), c.cents);
        EXPECT_DOUBLE_EQ(lineSum(c.price, c.qty), static_cast<double>(c.cents) / 100);
        SaleLine line;
        line.item.price1 = c.price;
        line.qty = c.qty;
        // The sale line, its sum as a double and the printed text must all give the same cents as
        // the direct calculation.
        EXPECT_EQ(line.sumCents(), c.cents);
        EXPECT_EQ(money(line.sum()), centsText(c.cents));
        // Counts the rows where multiplying as doubles and rounding at the end gives another
        // amount.
        if (std::round(c.price * c.qty * 100) != static_cast<double>(c.cents)) ++wrongBefore;
        // A row marked as wrong in doubles must really be so, or it would prove nothing.
        if (c.doubleGetsWrong) {
            EXPECT_NE(std::round(c.price * c.qty * 100), static_cast<double>(c.cents));
        }
    }
    // The table keeps cases that show the fault, not only ones any rounding gets right.
    EXPECT_GE(wrongBefore, 10);
}

TEST(Money, NegativeLinesAndDivisionsRoundAwayFromZero) {
    // -945 x 500 / 1000 is -472.5, which goes to -473, away from zero. A quantity of 1000 is one
    // whole unit and leaves the price as it is.
    EXPECT_EQ(lineCents(-945, 500), -473);
    EXPECT_EQ(lineCents(945, 1000), 945);
    // The sign may sit on either side: 5 / -2 and -5 / 2 both give -3. Just below the half, 499 /
    // 1000 goes to 0, while 500 / 1000 goes to 1.
    struct Case {
        std::int64_t num, den, q;
    } cases[] = {{5, 2, 3}, {-5, 2, -3},  {5, -2, -3},    {-5, -2, 3},    {4, 3, 1},        {-4, 3, -1},
                 {7, 2, 4}, {1, 1000, 0}, {499, 1000, 0}, {500, 1000, 1}, {-500, 1000, -1}, {0, 7, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(divRound(c.num, c.den), c.q) << c.num << " / " << c.den;
    EXPECT_THROW(divRound(1, 0), std::domain_error);
}

TEST(Money, DoublesAreReadAsTheDecimalTheyStandFor) {
    // 1.005 is held as a double slightly below itself, yet must give 101 cents. 281.99999999999983
    // is the kind of drift that adding doubles leaves, and reads as 282.00.
    struct Case {
        double x;
        Cents cents;
        Milli milli;
    } cases[] = {
        {4.725, 473, 4725},
        {2.675, 268, 2675},
        {1.005, 101, 1005},
        {0.285, 29, 285},
        {-4.725, -473, -4725},
        {0.0005, 0, 1},
        {0.0049, 0, 5},
        {0.005, 1, 5},
        {281.99999999999983, 28200, 282000},
        {0.1 + 0.2, 30, 300},
        {0, 0, 0},
        {-0.0, 0, 0},
        {1e-300, 0, 0},
        {123456789.125, 12345678913, 123456789125},
        {99999999999999.9, 9999999999999990, 99999999999999900},
    };
    for (const Case& c : cases) {
        // Both conversions start from the double itself. 0.0049 gives 5 thousandths but 0 cents;
        // taking cents from the rounded thousandths would turn it into 1.
        EXPECT_EQ(toCents(c.x), c.cents) << c.x;
        EXPECT_EQ(toThousandths(c.x), c.milli) << c.x;
    }
    // Every cent and thousandth amount comes back as itself.
    for (Cents v :
         {Cents{0}, Cents{1}, Cents{-1}, Cents{473}, Cents{28200}, Cents{999999999}, Cents{12345678913}}) {
        EXPECT_EQ(toCents(fromCents(v)), v);
        EXPECT_EQ(toThousandths(fromThousandths(v)), v);
    }
    EXPECT_DOUBLE_EQ(roundCents(4.725), 4.73);
    // Compared exactly: the rounded result must be the very double 282.0, with nothing left of the
    // error in the product.
    EXPECT_EQ(roundCents(120 * 2.35), 282.0);
    // Infinity and NaN have no integer amount, and 1e15 is past the accepted range, so all three
    // throw instead of giving a meaningless integer.
    EXPECT_THROW(toCents(std::numeric_limits<double>::infinity()), std::out_of_range);
    EXPECT_THROW(toCents(std::numeric_limits<double>::quiet_NaN()), std::out_of_range);
    EXPECT_THROW(toThousandths(1e15), std::out_of_range);
}

TEST(Money, TypedTextGoesStraightToIntegers) {
    // The truncated column cuts toward zero where the cents column rounds: 12.349 gives 1234
    // against 1235, and -1.255 gives -125 against -126. Fifteen whole digits are accepted and
    // sixteen are not; a comma, an exponent or text without digits gives no value.
    struct Case {
        const char* text;
        std::optional<Cents> cents;
        std::optional<Cents> truncated;
        std::optional<Milli> milli;
    } cases[] = {
        {"5.82", 582, 582, 5820},
        {"5", 500, 500, 5000},
        {"0.", 0, 0, 0},
        {".5", 50, 50, 500},
        {" 12.3 ", 1230, 1230, 12300},
        {"12.349", 1235, 1234, 12349},
        {"0.1049", 10, 10, 105},
        {"1.2345", 123, 123, 1235},
        {"4.7250", 473, 472, 4725},
        {"-1.255", -126, -125, -1255},
        {"+2", 200, 200, 2000},
        {"0007.10", 710, 710, 7100},
        {"999999999999999", 99999999999999900, 99999999999999900, 999999999999999000},
        {"1000000000000000", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt, std::nullopt},
        {"1,5", std::nullopt, std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt, std::nullopt},
        {"1.2.3", std::nullopt, std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseCents(c.text), c.cents) << '"' << c.text << '"';
        EXPECT_EQ(parseCentsTruncated(c.text), c.truncated) << '"' << c.text << '"';
        EXPECT_EQ(parseThousandths(c.text), c.milli) << '"' << c.text << '"';
    }
}

TEST(Money, Texts) {
    EXPECT_EQ(centsText(473), "4.73");
    // The whole part is 0 and can't carry the minus, so the sign has to be written separately.
    EXPECT_EQ(centsText(-40), "-0.40");
    EXPECT_EQ(centsText(0), "0.00");
    EXPECT_EQ(centsText(5), "0.05");
    EXPECT_EQ(thousandthsText(500), "0.500");
    EXPECT_EQ(thousandthsText(12000), "12.000");
    EXPECT_EQ(thousandthsText(-1), "-0.001");
    // The shared formatting helpers round the decimal, not its double.
    EXPECT_EQ(money(4.725), "4.73");
    EXPECT_EQ(money(0.285), "0.29");
    EXPECT_EQ(money(-4.725), "-4.73");
    // An amount that rounds to zero is printed without a minus.
    EXPECT_EQ(money(-0.001), "0.00");
    EXPECT_EQ(amount2(4.725), "4.73");
    EXPECT_EQ(amount2(1.005), "1.01");
    EXPECT_EQ(quantity3(0.0005), "0.001");
    EXPECT_EQ(quantity3(1.0005), "1.001");
}

TEST(Money, TotalsAreSumsOfLineCents) {
    std::vector<SaleLine> lines;
    // 2.35 has no exact binary form, so adding it 120 times as a double drifts, while 120 x 235
    // cents is exactly 28200.
    for (int i = 0; i < 120; ++i) {
        SaleLine l;
        l.item.price1 = 2.35;
        l.qty = 1;
        lines.push_back(l);
    }
    EXPECT_EQ(totalCents(lines), 28200);
    double naive = 0;
    for (const SaleLine& l : lines)
        naive += l.sum();
    EXPECT_NE(naive, 282.0); // why the total is added in cents

    std::vector<SaleLine> halves;
    // Each line is rounded before it is added, so the total equals the sum of the printed line
    // amounts and not a rounding of the unrounded sum.
    for (const MoneyHalf& c : kMoneyHalves) {
        SaleLine l;
        l.item.price1 = c.price;
        l.qty = c.qty;
        halves.push_back(l);
    }
    Cents expected = 0;
    for (const MoneyHalf& c : kMoneyHalves)
        expected += c.cents;
    EXPECT_EQ(totalCents(halves), expected);
    EXPECT_EQ(totalCents({}), 0);
}

} // namespace
} // namespace tavrik
