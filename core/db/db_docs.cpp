// Stock documents (deliveries, revisions, waste, returns, remaining quantities) and requests of goods
// per day and delivery run, with their numbering.

#include "base/text.h"
#include "db/db.h"
#include "db/numbering.h"

#include <sqlite3.h>

#include <stdexcept>

namespace tavrik {

namespace {

// A document date must be an ISO date: the delivery number and every day comparison read it by
// character position.
void requireIsoDate(std::string_view forDate) {
    // The length is tested first and && stops at the first failure, so positions 4 and 7 are read
    // on a text long enough to have them. This checks the form, ten characters as in 2024-03-09,
    // and does not look the day up in a calendar.
    bool ok = forDate.size() == 10 && forDate[4] == '-' && forDate[7] == '-';
    for (std::size_t i = 0; ok && i < forDate.size(); ++i)
        if (i != 4 && i != 7) ok = forDate[i] >= '0' && forDate[i] <= '9';
    if (!ok) throw DbError("Невалидна дата на документа: \"" + std::string(forDate) + "\"", SQLITE_MISMATCH);
}

// cash id "/" yyMMdd "/" ordinal of the day's delivery.
std::string deliveryNumber(std::string_view cashId, std::string_view forDate, std::int64_t ordinal) {
    // The pieces are cut by position, which is why the date has to pass requireIsoDate first. Cash
    // id "K1", date 2024-03-09 and ordinal 2 give "K1/240309/2".
    std::string n(cashId);
    n += '/';
    n += forDate.substr(2, 2);
    n += forDate.substr(5, 2);
    n += forDate.substr(8, 2);
    n += '/';
    n += std::to_string(ordinal);
    return n;
}

} // namespace

// Without an id a new document is inserted and numbered; with one, the stored document gets a new
// vendor, cashier and time, and its lines are replaced whole. The kind, date and number of a
// stored document stay as they were, whatever kind and forDate the caller passes.
std::int64_t Db::saveDoc(DocKind kind, std::string_view forDate, std::int64_t cashierId,
                         const std::vector<DocLine>& lines, std::string_view cashId,
                         std::optional<std::int64_t> id, std::int64_t vendorId) {
    if (kind == DocKind::request)
        throw std::invalid_argument("Заявките се записват като заявки, не като складови документи");
    requireIsoDate(forDate);
    std::int64_t docId = 0;
    // Choosing the number and inserting the row share one write transaction, so no other caller
    // can read the same count or maximum in between.
    transaction([&] {
        Connection& c = _conn();
        if (!id) {
            std::string num;
            if (kind == DocKind::delivery) {
                // The ordinal is the number of deliveries already stored for that date plus one:
                // with two stored, the next becomes 3.
                const std::int64_t stored =
                    toInt(c.scalar("SELECT COUNT(*) c FROM docs WHERE kind = 'delivery' AND for_date = ?",
                                   {std::string(forDate)}));
                num = deliveryNumber(cashId, forDate, stored + 1);
            } else {
                // Revisions are numbered from a maximum of their own; the remaining kinds that
                // reach this branch share the other one.
                num = std::to_string(
                    _nextNum(kind == DocKind::revision ? numbering::kRevisionMax : numbering::kStockMax));
            }
            c.run("INSERT INTO docs (kind, for_date, num, vendor_id, created_from, createdon, sync_velm, "
                  "sync_error) VALUES (?, ?, ?, ?, ?, ?, 0, NULL)",
                  {std::string(key(kind)), std::string(forDate), num, vendorId, cashierId, now()});
            // Read before the lines are inserted, because those inserts change the connection's
            // last row id too.
            docId = c.lastInsertId();
        } else {
            docId = *id;
            c.run("UPDATE docs SET vendor_id = ?, created_from = ?, createdon = ?, sync_velm = 0, "
                  "sync_error = NULL WHERE id = ?",
                  {vendorId, cashierId, now(), docId});
            // Lines of a document that is gone would be saved nowhere.
            if (c.changes() == 0)
                throw DbError("Документът не е намерен — може би е изтрит", SQLITE_NOTFOUND);
            // This has to follow the changes() check: the count belongs to the latest statement,
            // so a delete in between would make a document without lines look missing.
            c.run("DELETE FROM doc_rows WHERE doc_id = ?", {docId});
            // The stamp tells markSent that a copy read for sending before this save is outdated,
            // so the new state stays in the queue. A fresh insert needs none, as nobody can have
            // read it yet.
            _requeued(Table::docs, docId);
        }
        for (const DocLine& line : lines)
            c.run("INSERT INTO doc_rows (doc_id, item_id, barcode, nm, qty) VALUES (?, ?, ?, ?, ?)",
                  {docId, line.itemId, line.barcode, line.nm, line.qty});
    });
    return docId;
}

// A date and curs identify one request: the first save inserts it, later saves overwrite it under
// the same id and number.
std::int64_t Db::saveRequest(std::string_view forDate, std::int64_t curs, std::int64_t cashierId,
                             const std::vector<DocLine>& lines) {
    requireIsoDate(forDate);
    std::int64_t requestId = 0;
    transaction([&] {
        Connection& c = _conn();
        // Saving with no lines keeps the row and flags it deleted, so the removal is queued for
        // sending like any other change. A later save with lines clears the flag again.
        const std::int64_t deleted = lines.empty() ? 1 : 0;
        const auto found = c.queryOne("SELECT id FROM requests WHERE for_date = ? AND curs = ?",
                                      {std::string(forDate), curs});
        if (!found) {
            c.run("INSERT INTO requests (deleted, created_from, createdon, source, sync_velm, sync_error, "
                  "for_date, curs, num) VALUES (?, ?, ?, 'local', 0, NULL, ?, ?, ?)",
                  {deleted, cashierId, now(), std::string(forDate), curs, _nextNum(numbering::kRequestMax)});
            requestId = c.lastInsertId();
        } else {
            requestId = toInt(field(*found, "id"));
            // A request that came from the server becomes the till's own and is sent again.
            c.run("UPDATE requests SET deleted = ?, created_from = ?, createdon = ?, source = 'local', "
                  "sync_velm = 0, sync_error = NULL WHERE id = ?",
                  {deleted, cashierId, now(), requestId});
            c.run("DELETE FROM request_rows WHERE request_id = ?", {requestId});
            _requeued(Table::requests, requestId);
        }
        for (const DocLine& line : lines)
            c.run("INSERT INTO request_rows (request_id, item_id, barcode, nm, qty, single_price_with_vat) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  {requestId, line.itemId, line.barcode, line.nm, line.qty, line.price});
    });
    return requestId;
}

std::optional<Row> Db::doc(std::int64_t id) {
    std::lock_guard lock(mu_);
    // The left join keeps a document whose vendor is not in the table; its vendor_nm is then null.
    return _conn().queryOne(
        "SELECT t.*, v.nm vendor_nm FROM docs t LEFT JOIN vendors v ON v.id = t.vendor_id WHERE t.id = ?",
        {id});
}

std::optional<std::int64_t> Db::docIdFor(DocKind kind, std::string_view forDate) {
    std::lock_guard lock(mu_);
    // A day can hold several deliveries; the lowest id wins.
    const Value id = _conn().scalar("SELECT id FROM docs WHERE kind = ? AND for_date = ? ORDER BY id LIMIT 1",
                                    {std::string(key(kind)), std::string(forDate)});
    if (isNull(id)) return std::nullopt;
    return toInt(id);
}

// The caller holds mu_. The query must name its columns as read here, with inum and inm for the
// catalogue's values, and also single_price_with_vat when request is true.
std::vector<DocLine> Db::_lines(std::string_view sql, std::int64_t id, bool request) {
    std::vector<DocLine> out;
    for (const Row& r : _conn().query(sql, {id})) {
        DocLine line;
        line.itemId = toInt(field(r, "item_id"));
        line.barcode = toTextOr(field(r, "barcode"));
        // Null when the item is no longer in the catalogue. A request line then takes its number
        // from the barcode: "1042" gives 1042, and a text that is no whole number gives 0.
        const Value& inum = field(r, "inum");
        if (!isNull(inum))
            line.num = toInt(inum);
        else if (request)
            line.num = parseWholeNumber(line.barcode).value_or(0);
        // The catalogue's present name goes before the one saved with the line, so a renamed item
        // shows its new name.
        line.nm = toText(field(r, "inm")).value_or(toTextOr(field(r, "nm")));
        line.qty = d(field(r, "qty"));
        line.quantityDigits = static_cast<int>(toInt(field(r, "quantity_digits")));
        if (request) line.price = d(field(r, "single_price_with_vat"));
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<DocLine> Db::docLines(std::int64_t id) {
    std::lock_guard lock(mu_);
    // Lines whose item left the catalogue have no number and come first; ties keep the saved order.
    return _lines("SELECT r.item_id, r.barcode, r.nm, r.qty, i.num inum, i.nm inm, i.quantity_digits "
                  "FROM doc_rows r LEFT JOIN items i ON i.id = r.item_id WHERE r.doc_id = ? "
                  "ORDER BY i.num, r.rowid",
                  id, false);
}

std::vector<DocLine> Db::requestLines(std::int64_t id) {
    std::lock_guard lock(mu_);
    return _lines("SELECT r.item_id, r.barcode, r.nm, r.qty, r.single_price_with_vat, i.num inum, i.nm inm, "
                  "i.quantity_digits FROM request_rows r LEFT JOIN items i ON i.id = r.item_id "
                  "WHERE r.request_id = ? ORDER BY i.num, r.rowid",
                  id, true);
}

Rows Db::docsFor(std::string_view forDate) {
    std::lock_guard lock(mu_);
    // The quantity is summed in a subquery, which keeps one row per delivery; it is null for a
    // delivery without lines.
    return _conn().query(
        "SELECT t.*, v.nm vendor_nm, c.full_name, "
        "(SELECT SUM(r.qty) FROM doc_rows r WHERE r.doc_id = t.id) qty "
        "FROM docs t LEFT JOIN vendors v ON v.id = t.vendor_id LEFT JOIN cashiers c ON c.id = t.created_from "
        "WHERE t.kind = 'delivery' AND t.for_date = ? ORDER BY t.id",
        {std::string(forDate)});
}

std::optional<Row> Db::request(std::string_view forDate, std::int64_t curs) {
    std::lock_guard lock(mu_);
    // Requests flagged deleted are returned as well, so the caller has to look at that column.
    return _conn().queryOne("SELECT * FROM requests WHERE for_date = ? AND curs = ?",
                            {std::string(forDate), curs});
}

Rows Db::requestsFor(std::string_view forDate) {
    std::lock_guard lock(mu_);
    return _conn().query(
        "SELECT t.*, c.full_name, "
        "(SELECT SUM(r.qty) FROM request_rows r WHERE r.request_id = t.id) qty, "
        "(SELECT SUM(r.total_price_with_vat) FROM request_rows r WHERE r.request_id = t.id) total "
        "FROM requests t LEFT JOIN cashiers c ON c.id = t.created_from WHERE t.for_date = ? ORDER BY t.curs",
        {std::string(forDate)});
}

std::string Db::vendorName(std::int64_t id) {
    std::lock_guard lock(mu_);
    return toTextOr(_conn().scalar("SELECT nm FROM vendors WHERE id = ?", {id}));
}

} // namespace tavrik
