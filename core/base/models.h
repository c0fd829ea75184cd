#pragma once
// Domain records handed out by the store (items, cashiers, sale and document lines, document kinds)
// and the formatting helpers for dates, times and amounts.

#include "base/money.h"
#include "base/value.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik {

struct Item {
    std::int64_t id = 0;
    std::int64_t num = 0;
    std::string nm;
    std::optional<std::string> barcode;
    double price1 = 0;
    double price2 = 0;
    std::string taxDeal = "Б";
    int quantityDigits = 0;
    double maxQuantity = 0;
    bool blocked = false;
    std::int64_t vendorId = 0;

    // Throws std::invalid_argument when the row's id is not a whole number.
    static Item fromRow(const Row& row);
    // The code as typed or printed: the barcode when there is one (even empty), else the number.
    std::string code() const;
};

struct Cashier {
    std::int64_t id = 0;
    std::string fullName;

    static Cashier fromRow(const Row& row);
};

struct SaleLine {
    Item item;
    double qty = 0;
    bool price2 = false;  // sell at the second price
    bool printed = false; // the device already accepted this line

    double price() const;
    // The unit price and quantity as the device takes them, and the line as the device rounds it.
    Cents priceCents() const;
    Milli qtyThousandths() const;
    Cents sumCents() const;
    // sumCents in euro.
    double sum() const;
};

// A receipt's total: the sum of its line sums.
Cents totalCents(const std::vector<SaleLine>& lines);

enum class DocKind { request, delivery, revision, waste, returned, stay };

inline constexpr DocKind allDocKinds[] = {DocKind::request, DocKind::delivery, DocKind::revision,
                                          DocKind::waste,   DocKind::returned, DocKind::stay};

std::string_view title(DocKind k); // "Заявка", "Доставка", ...
std::string_view tp(DocKind k);    // the type code of the server payload
std::string_view key(DocKind k);   // the text kept in docs.kind
// Throws std::invalid_argument for a text that is no kind's key.
DocKind docKindFromKey(std::string_view key);

struct DocLine {
    std::int64_t itemId = 0;
    std::string barcode; // the item's code
    std::int64_t num = 0;
    std::string nm;
    double qty = 0;
    int quantityDigits = 0;
    double price = 0; // unit price with VAT; 0 except for lines of requests from the server

    static DocLine fromItem(const Item& item, double qty);
};

// A line sum in euro: the price in cents × the quantity in thousandths, rounded half away from zero to the
// cent exactly as the device rounds it.
double lineSum(double price, double qty);

// Formatting helpers; all work on local time.
using TimePoint = std::chrono::system_clock::time_point;
std::string two(long long n);
std::string isoDate(TimePoint t);
std::string isoDateTime(TimePoint t);
// The local date and time of these fields (month 1–12); none when the system cannot represent it.
std::optional<TimePoint> localTimePoint(int year, int month, int day, int hour, int minute, int second);
std::string bgDate(std::string_view s);
// A stored date-time ("2026-12-16 05:44:10") as the cashier reads it: "16.12.2026 05:44"; a bare date
// as bgDate.
std::string bgDateTime(std::string_view s);
std::string shortWhen(const std::optional<std::string>& s);
// Two decimals, rounded half away from zero on the decimal the double stands for (4.725 → "4.73").
std::string money(double x);
double d(const Value& v);

} // namespace tavrik
