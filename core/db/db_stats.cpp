// The day's figures (sales, quantities sold and requested, service sums), the Z reports kept for
// sending, and what is still to go to the head office.

#include "db/db.h"

#include "base/money.h"

#include <iterator>
#include <stdexcept>
#include <type_traits>

namespace tavrik {

namespace {

// Receipts that count for the figures of a day: closed, not reversed, dated by the device when it
// gave a date. The day is the first bound parameter.
#define TAVRIK_COUNTING_RECEIPTS                                                                             \
    "r.status = 'closed' AND IFNULL(r.is_annul, 0) = 0 "                                                     \
    "AND substr(COALESCE(NULLIF(r.fiscal_date, ''), r.created_at), 1, 10) = ?"

// Money and quantities are added as whole cents and thousandths (each stored figure rounded back to the
// decimal it stands for), so a day's sum is exact and does not depend on the order of the rows.
constexpr const char* kDailySales =
    "SELECT rr.item_id, MIN(rr.num) num, MAX(rr.nm) nm, "
    "IFNULL((SELECT MAX(i.quantity_digits) FROM items i WHERE i.id = rr.item_id), 0) quantity_digits, "
    "SUM(CAST(ROUND(rr.qty * 1000) AS INTEGER)) / 1000.0 qty, rr.price, "
    "SUM(CAST(ROUND(rr.sum * 100) AS INTEGER)) / 100.0 total "
    "FROM receipt_rows rr JOIN receipts r ON r.id = rr.receipt_id WHERE " TAVRIK_COUNTING_RECEIPTS
    " GROUP BY rr.item_id, rr.price ORDER BY MIN(rr.num), rr.item_id, rr.price";

// The sum stays in integer cents, and salesFor converts it once at the end. SUM over no rows is
// NULL, hence the IFNULL, which makes a day without sales 0.
constexpr const char* kSales =
    "SELECT COUNT(*) c, IFNULL(SUM(CAST(ROUND(r.total * 100) AS INTEGER)), 0) cents "
    "FROM receipts r WHERE " TAVRIK_COUNTING_RECEIPTS;
// The day is the first parameter and the cashier the second, because the shared condition with its
// placeholder comes first in the text.
constexpr const char* kSalesOf =
    "SELECT COUNT(*) c, IFNULL(SUM(CAST(ROUND(r.total * 100) AS INTEGER)), 0) cents "
    "FROM receipts r WHERE " TAVRIK_COUNTING_RECEIPTS " AND r.cashier_id = ?";

// Dividing by 1000.0 and not 1000 keeps the fraction: 1250 thousandths give 1.25, where integer
// division would give 1.
constexpr const char* kSoldQty =
    "SELECT rr.item_id, SUM(CAST(ROUND(rr.qty * 1000) AS INTEGER)) / 1000.0 qty FROM receipt_rows rr "
    "JOIN receipts r ON r.id = rr.receipt_id WHERE " TAVRIK_COUNTING_RECEIPTS " GROUP BY rr.item_id";

#undef TAVRIK_COUNTING_RECEIPTS

// What is still to be sent. The lists offer only recent requests and documents; the counts hold all.
#define TAVRIK_UNSENT_RECEIPT "t.status = 'closed' AND IFNULL(t.sync_velm, 0) = 0"
// A request with no source counts as local. One with any other source is neither listed nor
// counted as unsent.
#define TAVRIK_UNSENT_REQUEST "IFNULL(t.source, 'local') = 'local' AND IFNULL(t.sync_velm, 0) = 0"
#define TAVRIK_UNSENT "IFNULL(t.sync_velm, 0) = 0"

// One statement, so the four counts are one consistent picture.
constexpr const char* kUnsentCounts =
    "SELECT (SELECT COUNT(*) FROM receipts t WHERE " TAVRIK_UNSENT_RECEIPT ") receipts, "
    "(SELECT COUNT(*) FROM requests t WHERE " TAVRIK_UNSENT_REQUEST ") requests, "
    "(SELECT COUNT(*) FROM docs t WHERE " TAVRIK_UNSENT ") docs, "
    "(SELECT COUNT(*) FROM reports t WHERE " TAVRIK_UNSENT ") reports";

// One page of each queue: the documents after a given id, in id order, at most a given number.
constexpr const char* kUnsentReceipts =
    "SELECT t.*, c.user FROM receipts t LEFT JOIN cashiers c "
    "ON c.id = t.cashier_id WHERE " TAVRIK_UNSENT_RECEIPT " AND t.id > ? ORDER BY t.id LIMIT ?";
// The LEFT JOIN keeps a report whose creator has no cashier row; its user is then NULL. An inner
// join would hide it from sending while kUnsentCounts still counted it.
constexpr const char* kUnsentReports =
    "SELECT t.*, c.user FROM reports t LEFT JOIN cashiers c "
    "ON c.id = t.created_from WHERE " TAVRIK_UNSENT " AND t.id > ? ORDER BY t.id LIMIT ?";
// The parameters are the earliest for_date, the id to continue after and the page size, in that
// order.
constexpr const char* kUnsentRequests =
    "SELECT t.*, c.user FROM requests t LEFT JOIN cashiers c ON c.id = t.created_from "
    "WHERE " TAVRIK_UNSENT_REQUEST " AND t.for_date >= ? AND t.id > ? ORDER BY t.id LIMIT ?";
constexpr const char* kUnsentDocs = "SELECT t.*, c.user FROM docs t LEFT JOIN cashiers c "
                                    "ON c.id = t.created_from WHERE " TAVRIK_UNSENT " AND t.for_date >= ? "
                                    "AND t.id > ? ORDER BY t.id LIMIT ?";

#undef TAVRIK_UNSENT_RECEIPT
#undef TAVRIK_UNSENT_REQUEST
#undef TAVRIK_UNSENT

// Requests are offered for sending for a week, documents for a month.
constexpr int kRequestDays = 7;
constexpr int kDocDays = 30;

// The ok statement binds only the id, the error statement the text and then the id. The error one
// leaves sync_velm alone, so a failed row stays queued and is offered again.
struct SentSql {
    const char* ok;
    const char* error;
};

// The only tables whose rows are sent; their SQL is fixed text.
SentSql sentSql(Table table) {
    switch (table) {
    case Table::receipts:
        return {"UPDATE receipts SET sync_velm = 1, sync_error = NULL WHERE id = ?",
                "UPDATE receipts SET sync_error = ? WHERE id = ?"};
    case Table::reports:
        return {"UPDATE reports SET sync_velm = 1, sync_error = NULL WHERE id = ?",
                "UPDATE reports SET sync_error = ? WHERE id = ?"};
    case Table::requests:
        return {"UPDATE requests SET sync_velm = 1, sync_error = NULL WHERE id = ?",
                "UPDATE requests SET sync_error = ? WHERE id = ?"};
    case Table::docs:
        return {"UPDATE docs SET sync_velm = 1, sync_error = NULL WHERE id = ?",
                "UPDATE docs SET sync_error = ? WHERE id = ?"};
    // Reached for any other table, so markSent throws here before it locks or writes anything.
    default:
        throw std::invalid_argument("Таблицата " + std::string(tableName(table)) + " не се изпраща");
    }
}

} // namespace

// The day is compared with the first ten characters of the stored date, so it must be exactly ten
// characters long. An item sold at two prices that day gives two rows.
Rows Db::dailySales(std::string_view day) {
    std::lock_guard lock(mu_);
    return _conn().query(kDailySales, {std::string(day)});
}

std::pair<std::int64_t, double> Db::salesFor(std::string_view day, std::optional<std::int64_t> cashierId) {
    std::lock_guard lock(mu_);
    const auto row = cashierId ? _conn().queryOne(kSalesOf, {std::string(day), *cashierId})
                               : _conn().queryOne(kSales, {std::string(day)});
    if (!row) return {0, 0.0};
    return {toInt(field(*row, "c")), fromCents(toInt(field(*row, "cents")))};
}

// An item with no counted sale that day is absent from the map, not present with zero.
std::map<std::int64_t, double> Db::soldQty(std::string_view day) {
    std::lock_guard lock(mu_);
    std::map<std::int64_t, double> out;
    for (const Row& r : _conn().query(kSoldQty, {std::string(day)}))
        out[toInt(field(r, "item_id"))] += d(field(r, "qty"));
    return out;
}

// Ids without a row in items are left out, so the result can be smaller than the list; callers
// must look up an id and not assume it is there. A repeated id only writes the same entry again.
std::map<std::int64_t, Db::ItemLabel> Db::itemLabels(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(mu_);
    std::map<std::int64_t, ItemLabel> out;
    for (const std::int64_t id : ids) {
        const auto row = _conn().queryOne("SELECT num, nm, quantity_digits FROM items WHERE id = ?", {id});
        if (row)
            out[id] = ItemLabel{toInt(field(*row, "num")), toTextOr(field(*row, "nm")),
                                static_cast<int>(toInt(field(*row, "quantity_digits")))};
    }
    return out;
}

// The outer key is the item and the inner key is curs. A request whose deleted flag is NULL counts
// as not deleted, and requests are included whatever their source or sent state.
std::map<std::int64_t, std::map<std::int64_t, double>> Db::requestedByCurs(std::string_view day) {
    std::lock_guard lock(mu_);
    std::map<std::int64_t, std::map<std::int64_t, double>> out;
    for (const Row& r : _conn().query(
             "SELECT rr.item_id, q.curs, SUM(rr.qty) qty FROM request_rows rr "
             "JOIN requests q ON q.id = rr.request_id WHERE q.for_date = ? AND IFNULL(q.deleted, 0) = 0 "
             "GROUP BY rr.item_id, q.curs",
             {std::string(day)}))
        out[toInt(field(r, "item_id"))][toInt(field(r, "curs"))] += d(field(r, "qty"));
    return out;
}

// Newest first, unlike serviceSumsAfter, which returns the oldest first.
Rows Db::serviceSums(std::string_view day) {
    std::lock_guard lock(mu_);
    return _conn().query("SELECT * FROM service_sums WHERE substr(createdon, 1, 10) = ? ORDER BY id DESC",
                         {std::string(day)});
}

// An empty table gives 0, which serviceSumsAfter accepts as a starting point before the first
// positive id.
std::int64_t Db::lastServiceSumId() {
    std::lock_guard lock(mu_);
    const Rows r = _conn().query("SELECT IFNULL(MAX(id), 0) AS id FROM service_sums");
    return r.empty() ? 0 : toInt(field(r[0], "id"));
}

// The bound is exclusive: passing the id from lastServiceSumId returns only the sums added since.
// Sorted by id, the last row gives the bound for the next call.
Rows Db::serviceSumsAfter(std::int64_t id) {
    std::lock_guard lock(mu_);
    return _conn().query("SELECT * FROM service_sums WHERE id > ? ORDER BY id", {id});
}

// The amounts are stored as passed, without rounding to cents; the time is taken here and is what
// serviceSums filters on.
void Db::addServiceSum(std::int64_t cashierId, double amount, double cash) {
    std::lock_guard lock(mu_);
    _conn().run("INSERT INTO service_sums (cashier_id, amount, cash, createdon) VALUES (?, ?, ?, ?)",
                {cashierId, amount, cash, now()});
}

// The row starts with sync_velm 0, so it is in the unsent queue at once. Its time comes from
// now(), not from the map, and created_from is what later links it to a cashier's user.
void Db::addReport(const Row& report) {
    std::lock_guard lock(mu_);
    // Only the report's own columns are taken; other keys of the map are ignored.
    _conn().run("INSERT INTO reports (serial_num, num, z_num, total, a, b, c, d, e, f, g, h, created_from, "
                "createdon, sync_velm) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                {field(report, "serial_num"), field(report, "num"), field(report, "z_num"),
                 field(report, "total"), field(report, "a"), field(report, "b"), field(report, "c"),
                 field(report, "d"), field(report, "e"), field(report, "f"), field(report, "g"),
                 field(report, "h"), field(report, "created_from"), now()});
}

// Both the serial and the Z number must match, since the same number can occur under different
// serials. addReport makes no such check itself, so a caller that wants no duplicates has to ask
// here first.
bool Db::hasReport(std::string_view serial, std::string_view zNum) {
    std::lock_guard lock(mu_);
    return _conn()
        .queryOne("SELECT 1 AS found FROM reports WHERE serial_num = ? AND z_num = ? LIMIT 1",
                  {std::string(serial), std::string(zNum)})
        .has_value();
}

std::vector<std::pair<std::string, std::int64_t>> Db::unsent() {
    std::lock_guard lock(mu_);
    const auto row = _conn().queryOne(kUnsentCounts);
    std::vector<std::pair<std::string, std::int64_t>> out;
    // Each key doubles as a column alias in kUnsentCounts, so renaming one means renaming the
    // other. The order of this list is the order of the result.
    for (const char* key : {"receipts", "requests", "docs", "reports"})
        out.emplace_back(key, row ? toInt(field(*row, key)) : 0);
    return out;
}

// This can stay above zero while the lists are empty: a request or document past its sending
// window is still counted but no longer offered.
std::int64_t Db::unsentCount() {
    std::int64_t n = 0;
    for (const auto& [key, count] : unsent())
        n += count;
    return n;
}

// The caller must hold the lock across the query for the heads and this call. Then no requeue can
// fall between reading a head, reading its rows and noting changeStamp_, and the stamp truly
// describes the data read. rowsSql takes the head's id as its only parameter.
std::vector<Record> Db::_withRows(Rows heads, std::string_view rowsSql) {
    std::vector<Record> out;
    out.reserve(heads.size());
    for (Row& head : heads) {
        // Taken before the head is moved into the record, because the row query still needs it
        // afterwards.
        const std::int64_t id = toInt(field(head, "id"));
        out.push_back(Record{std::move(head), _conn().query(rowsSql, {id}), changeStamp_});
    }
    return out;
}

namespace {

// A whole queue, read page by page: the store is held for one page at a time.
template <class List, class Page> List allPages(Page page) {
    List out;
    // Starting at 0 with a strict "greater than" in the SQL covers all positive ids.
    std::int64_t after = 0;
    for (;;) {
        // Each page continues after the last id seen, not at an offset, so rows marked as sent
        // between two pages do not shift later ones out of view.
        List next = page(after, kUnsentPage);
        if (next.empty()) break;
        // A Rows list holds the rows themselves, while a Record keeps its head in fields. The
        // constexpr branch picks the right form for each, and the result is a reference into next.
        const Row& last = [&]() -> const Row& {
            if constexpr (std::is_same_v<List, Rows>)
                return next.back();
            else
                return next.back().fields;
        }();
        // Must come before the elements are moved out, since last refers to one of them.
        after = toInt(field(last, "id"));
        const bool full = next.size() == static_cast<std::size_t>(kUnsentPage);
        std::move(next.begin(), next.end(), std::back_inserter(out));
        // A page shorter than the limit is the last. If the queue ends exactly on a full page, one
        // more query returns nothing and the empty test above ends the loop.
        if (!full) break;
    }
    return out;
}

} // namespace

// No lock is taken here: the two-argument overload locks for each page, so other threads can work
// between pages. The list type is spelled out because it cannot be deduced from the lambda.
std::vector<Record> Db::unsentReceipts() {
    return allPages<std::vector<Record>>([this](std::int64_t a, int n) { return unsentReceipts(a, n); });
}

Rows Db::unsentReports() {
    return allPages<Rows>([this](std::int64_t a, int n) { return unsentReports(a, n); });
}

std::vector<Record> Db::unsentRequests() {
    return allPages<std::vector<Record>>([this](std::int64_t a, int n) { return unsentRequests(a, n); });
}

std::vector<Record> Db::unsentDocs() {
    return allPages<std::vector<Record>>([this](std::int64_t a, int n) { return unsentDocs(a, n); });
}

// One lock covers the heads and all their rows, so each record is a consistent picture together
// with its stamp. The page limit counts receipts, not lines.
std::vector<Record> Db::unsentReceipts(std::int64_t afterId, int limit) {
    std::lock_guard lock(mu_);
    return _withRows(_conn().query(kUnsentReceipts, {afterId, std::int64_t{limit}}),
                     "SELECT * FROM receipt_rows WHERE receipt_id = ? ORDER BY pos");
}

// Reports come back as plain rows, without child rows or a change stamp, so they bring no readAt
// value for markSent.
Rows Db::unsentReports(std::int64_t afterId, int limit) {
    std::lock_guard lock(mu_);
    return _conn().query(kUnsentReports, {afterId, std::int64_t{limit}});
}

// The date limit is worked out anew for each page, from today's date less kRequestDays, and is
// bound first to match the SQL.
std::vector<Record> Db::unsentRequests(std::int64_t afterId, int limit) {
    std::lock_guard lock(mu_);
    return _withRows(_conn().query(kUnsentRequests, {_daysAgo(kRequestDays), afterId, std::int64_t{limit}}),
                     "SELECT * FROM request_rows WHERE request_id = ? ORDER BY rowid");
}

std::vector<Record> Db::unsentDocs(std::int64_t afterId, int limit) {
    std::lock_guard lock(mu_);
    return _withRows(_conn().query(kUnsentDocs, {_daysAgo(kDocDays), afterId, std::int64_t{limit}}),
                     "SELECT * FROM doc_rows WHERE doc_id = ? ORDER BY rowid");
}

// Records that a row changed after it may have been read for sending. The stamp is one rising
// counter shared by all tables, and a second change overwrites the first with a higher value, so
// the latest change is the one markSent compares with.
void Db::_requeued(Table table, std::int64_t id) {
    std::lock_guard lock(mu_);
    requeuedAt_[{table, id}] = ++changeStamp_;
}

// Records the outcome of sending one row. Callers pass as readAt the stamp held by the record they
// sent; without it the outcome is written unconditionally.
void Db::markSent(Table table, std::int64_t id, const std::optional<std::string>& error,
                  std::optional<std::uint64_t> readAt) {
    const SentSql sql = sentSql(table);
    std::lock_guard lock(mu_);
    if (readAt) {
        const auto it = requeuedAt_.find({table, id});
        // If a record is read at stamp 5 and its receipt is then annulled, the receipt gets stamp
        // 6; 6 > 5, so the old outcome is dropped and the row stays queued with its reversal. A
        // record read afterwards carries 6, and 6 > 6 is false, so it is marked normally.
        if (it != requeuedAt_.end() && it->second > *readAt) return; // changed while it was being sent
    }
    if (error)
        _conn().run(sql.error, {*error, id});
    else
        _conn().run(sql.ok, {id});
}

} // namespace tavrik
