// Receipts and their lines: written before the device prints, so an interrupted receipt is found
// again at the next start.

#include "db/db.h"

#include "base/money.h"
#include "base/text.h"

namespace tavrik {

namespace {
// An absent string becomes a default-constructed Value, which keeps "no barcode" or "no date"
// apart from a text that is present but empty.
Value optText(const std::optional<std::string>& s) {
    return s ? Value(*s) : Value();
}
} // namespace

// Callers run this inside their own transaction, after the receipt header exists, because each row
// carries the header's id. It only adds rows, so a caller that replaces lines deletes the old ones
// first.
void Db::_insertSaleRows(std::int64_t id, const std::vector<SaleLine>& lines) {
    std::int64_t pos = 0;
    for (const SaleLine& line : lines) {
        // The increment comes before use, so positions run 1, 2, 3 in the order of the vector;
        // receiptRows sorts by them to give the lines back in that order.
        _conn().run("INSERT INTO receipt_rows (receipt_id, pos, item_id, num, barcode, nm, qty, price, sum, "
                    "tax_deal, price2) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {id, ++pos, line.item.id, line.item.num, optText(line.item.barcode), line.item.nm,
                     line.qty, line.price(), line.sum(), line.item.taxDeal,
                     std::int64_t{line.price2 ? 1 : 0}});
    }
}

namespace {
// Totals are added in cents and stored as cents / 100, so a stored total is the decimal the device
// printed (120 × 2.35 is 282, not the 281.99999999999983 of a sum of doubles).
double totalOf(const std::vector<SaleLine>& lines) {
    return fromCents(totalCents(lines));
}
} // namespace

// Returns the id that the later steps need: setReceiptBefore, setReceiptRows, then closeReceipt or
// failReceipt. Until the status changes, openReceipts lists the receipt.
std::int64_t Db::openReceipt(const Cashier& cashier, const std::vector<SaleLine>& lines, double paid) {
    std::int64_t id = 0;
    transaction([&] {
        _conn().run("INSERT INTO receipts (cashier_id, created_at, total, paid, status, before_num) "
                    "VALUES (?, ?, ?, ?, 'open', NULL)",
                    {cashier.id, now(), totalOf(lines), roundCents(paid)});
        // Read before the lines are inserted, since a later insert on the same connection can
        // replace the last id.
        id = _conn().lastInsertId();
        _insertSaleRows(id, lines);
    });
    return id;
}

// Replaces the whole set of lines and recomputes the total from them, in one transaction so that
// lines and total change together. Without a paid value the stored one stays as it was.
void Db::setReceiptRows(std::int64_t id, const std::vector<SaleLine>& lines, std::optional<double> paid) {
    transaction([&] {
        _conn().run("DELETE FROM receipt_rows WHERE receipt_id = ?", {id});
        _insertSaleRows(id, lines);
        if (paid)
            _conn().run("UPDATE receipts SET total = ?, paid = ? WHERE id = ?",
                        {totalOf(lines), roundCents(*paid), id});
        else
            _conn().run("UPDATE receipts SET total = ? WHERE id = ?", {totalOf(lines), id});
    });
}

void Db::setReceiptBefore(std::int64_t id, std::string_view beforeNum) {
    std::lock_guard lock(mu_);
    _conn().run("UPDATE receipts SET before_num = ? WHERE id = ?", {std::string(beforeNum), id});
}

// Besides setting the status, this overwrites sync_error: an absent note clears the text left
// there earlier. The sent flag is not touched, so a receipt not yet sent joins the unsent queue
// through its new status.
void Db::closeReceipt(std::int64_t id, const std::optional<std::string>& fiscalDate,
                      std::string_view fiscalFm, std::string_view fiscalNum, std::string_view fiscalSerial,
                      const std::optional<std::string>& note) {
    std::lock_guard lock(mu_);
    _conn().run("UPDATE receipts SET status = 'closed', fiscal_num = ?, fiscal_serial = ?, fiscal_date = ?, "
                "fiscal_fm = ?, sync_error = ? WHERE id = ?",
                {std::string(fiscalNum), std::string(fiscalSerial), optText(fiscalDate),
                 std::string(fiscalFm), optText(note), id});
}

// The caller chooses the status. Any value other than 'open' takes the receipt out of
// openReceipts, and any value other than 'closed' keeps it out of the day's figures and the unsent
// queue.
void Db::failReceipt(std::int64_t id, std::string_view text, std::string_view status) {
    std::lock_guard lock(mu_);
    _conn().run("UPDATE receipts SET status = ?, sync_error = ? WHERE id = ?",
                {std::string(status), std::string(text), id});
}

// Clearing sync_velm puts a closed receipt back in the queue even if it was sent before, so the
// reversal goes out too. The day's sales leave it out from now on.
void Db::annulReceipt(std::int64_t id, int reason) {
    std::lock_guard lock(mu_);
    _conn().run("UPDATE receipts SET is_annul = 1, storno_reason = ?, sync_velm = 0, sync_error = NULL "
                "WHERE id = ?",
                {std::int64_t{reason}, id});
    // Called with the lock still held, and _requeued takes the same lock again, so the mutex has
    // to be a recursive one.
    _requeued(Table::receipts, id);
}

std::optional<Row> Db::receiptByNum(std::string_view num, std::string_view serial) {
    // The number is compared as an integer, so "0000123" and "123" find the same receipt. Text
    // that does not parse gives no result without a query.
    const auto n = parseWholeNumber(num);
    if (!n) return std::nullopt;
    std::lock_guard lock(mu_);
    // If several closed receipts share number and serial, the one with the highest id wins.
    return _conn().queryOne(
        "SELECT * FROM receipts WHERE status = 'closed' AND CAST(fiscal_num AS INTEGER) = ? "
        "AND fiscal_serial = ? ORDER BY id DESC LIMIT 1",
        {*n, std::string(serial)});
}

std::optional<Row> Db::receipt(std::int64_t id) {
    std::lock_guard lock(mu_);
    return _conn().queryOne("SELECT * FROM receipts WHERE id = ?", {id});
}

Rows Db::openReceipts() {
    std::lock_guard lock(mu_);
    return _conn().query("SELECT * FROM receipts WHERE status = 'open' ORDER BY id");
}

std::optional<std::int64_t> Db::lastReceiptNum(std::string_view serial) {
    std::lock_guard lock(mu_);
    const auto row =
        _conn().queryOne("SELECT MAX(CAST(fiscal_num AS INTEGER)) AS n FROM receipts "
                         "WHERE fiscal_serial = ? AND fiscal_num IS NOT NULL AND fiscal_num <> ''",
                         {std::string(serial)});
    // MAX over no matching rows still returns one row, holding NULL, so the null test is what
    // detects a serial without receipts.
    if (!row || isNull(field(*row, "n"))) return std::nullopt;
    return toInt(field(*row, "n"));
}

Rows Db::receiptRows(std::int64_t id) {
    std::lock_guard lock(mu_);
    return _conn().query("SELECT * FROM receipt_rows WHERE receipt_id = ? ORDER BY pos", {id});
}

} // namespace tavrik
