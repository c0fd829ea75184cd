// The till's total and change against the printer's paper, on both protocols: lines ending in half a
// cent are printed as the till computed them, and the store keeps the same cents.

#include "base/money.h"
#include "money_halves.h"
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrik::test {
namespace {

class PrintedMoneyTest : public FiscalServiceTest {
protected:
    struct Printed {
        std::optional<std::string> total;  // the amount on the "ОБЩА СУМА" line
        std::optional<std::string> change; // the amount on the "РЕСТО" line; none when not printed
        std::optional<std::string> paid;   // the amount on the "В БРОЙ" line
    };

    // Prints the receipt as the sale screen does (stored, printed, closed) and reads its part of the roll.
    Printed print(const std::vector<SaleLine>& lines, double paid, std::int64_t& receiptId) {
        const std::size_t from = sim->paper().size();
        receiptId = db->openReceipt(Cashier{1, "Мария"}, lines, paid);
        const FiscalReceipt r = value(service->printReceipt(receiptId, lines, paid));
        db->closeReceipt(receiptId, r.date, r.fm, r.num, r.serial);
        return _read(sim->paper().substr(from));
    }

    static Printed _read(const std::string& roll) {
        Printed out;
        std::istringstream in(roll);
        std::string line;
        auto amountAfter = [&line](const std::string& label) -> std::optional<std::string> {
            const auto at = line.find(label);
            if (at == std::string::npos) return std::nullopt;
            std::string rest = line.substr(at + label.size());
            const auto first = rest.find_first_not_of(' ');
            const auto last = rest.find_last_not_of(" \r");
            if (first == std::string::npos) return std::string();
            return rest.substr(first, last - first + 1);
        };
        while (std::getline(in, line)) {
            if (auto a = amountAfter("ОБЩА СУМА")) out.total = a;
            if (auto a = amountAfter("РЕСТО")) out.change = a;
            if (auto a = amountAfter("В БРОЙ")) out.paid = a;
        }
        return out;
    }

    std::vector<SaleLine> halfLine(const MoneyHalf& c) const { return {line("Артикул", c.price, c.qty)}; }
};

// Each half on a receipt of its own, paid with a little more than the total: the paper's total and change
// are the till's, and the store's total is the same cents.
TEST_P(PrintedMoneyTest, EveryHalfCentLineIsPrintedAndStoredAsTheTillComputedIt) {
    for (const MoneyHalf& c : kMoneyHalves) {
        if (c.cents == 0) continue; // a receipt of nothing cannot be paid
        SCOPED_TRACE(testing::Message() << c.price << " x " << c.qty);
        const auto lines = halfLine(c);
        const Cents total = totalCents(lines);
        ASSERT_EQ(total, c.cents);
        // The amount a cashier would type: the next whole euro and 0.35, read as text.
        const Cents paid = *parseCents(std::to_string(total / 100 + 1) + ".35");
        std::int64_t id = 0;
        const Printed p = print(lines, fromCents(paid), id);
        EXPECT_EQ(p.total, centsText(total));
        EXPECT_EQ(p.paid, centsText(paid));
        EXPECT_EQ(p.change, centsText(paid - total));
        const auto stored = db->receipt(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(toTextOr(field(*stored, "status")), "closed");
        EXPECT_EQ(d(field(*stored, "total")), fromCents(total));
        EXPECT_EQ(toCents(d(field(*stored, "total"))), total);
        EXPECT_EQ(d(field(*stored, "paid")), fromCents(paid));
    }
}

// All the halves on one receipt, paid exactly: the device takes the till's total as enough (no amount
// left due) and prints no change.
TEST_P(PrintedMoneyTest, AReceiptOfAllTheHalvesPaidExactly) {
    std::vector<SaleLine> lines;
    std::int64_t itemId = 1;
    for (const MoneyHalf& c : kMoneyHalves) {
        if (c.cents == 0) continue;
        lines.push_back(line("Артикул " + std::to_string(itemId), c.price, c.qty, itemId));
        ++itemId;
    }
    const Cents total = totalCents(lines);
    Cents expected = 0;
    for (const MoneyHalf& c : kMoneyHalves)
        expected += c.cents;
    ASSERT_EQ(total, expected);

    std::int64_t id = 0;
    const Printed p = print(lines, fromCents(total), id);
    EXPECT_EQ(p.total, centsText(total));
    EXPECT_EQ(p.paid, centsText(total));
    EXPECT_EQ(p.change, std::nullopt);
    const auto stored = db->receipt(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(toTextOr(field(*stored, "status")), "closed");
    EXPECT_EQ(d(field(*stored, "total")), fromCents(total));
}

// The receipt seen on a demo till: 4.725 and 6.04 with 50 given. Computed on doubles it was 10.76 with
// change 39.24 on the screen, 10.77 and 39.23 on paper.
TEST_P(PrintedMoneyTest, TheDemoReceiptGivesThePapersChange) {
    const std::vector<SaleLine> lines = {line("Кашкавал", 9.45, 0.5, 1), line("Хляб", 1.51, 4, 2)};
    const Cents total = totalCents(lines);
    ASSERT_EQ(total, 1077);
    std::int64_t id = 0;
    const Printed p = print(lines, 50, id);
    EXPECT_EQ(p.total, "10.77");
    EXPECT_EQ(p.change, "39.23");
    EXPECT_EQ(p.change, centsText(*parseCents("50") - total));
    EXPECT_EQ(d(field(*db->receipt(id), "total")), 10.77);
}

INSTANTIATE_TEST_SUITE_P(Protocols, PrintedMoneyTest, ::testing::Values("classic", "mx"), protocolName);

} // namespace
} // namespace tavrik::test
