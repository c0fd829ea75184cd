// Master data from the server (catalogue, suppliers, cashiers, messages, requests prepared centrally)
// and the lookups on it.

#include "base/text.h"
#include "db/db.h"
#include "db/numbering.h"
#include "db/search_cache.h"
#include "platform/secret_box.h"

#include <algorithm>
#include <cmath>

namespace tavrik {

namespace {

using nlohmann::json;

const json& member(const json& map, const char* key) {
    static const json none;
    if (!map.is_object()) return none;
    auto it = map.find(key);
    return it == map.end() ? none : *it;
}

// The text of any value, as the server's side would print it.
std::optional<std::string> jsonText(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return formatReal(v.get<double>());
    return v.dump();
}

std::int64_t jsonInt(const json& v) {
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0; // "blocked": true must not read as 0
    if (v.is_number_integer())
        return v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>())
                                      : v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double x = v.get<double>();
        return std::isfinite(x) ? static_cast<std::int64_t>(std::trunc(x)) : 0;
    }
    return parseWholeNumber(jsonText(v).value_or("")).value_or(0);
}

double jsonReal(const json& v) {
    if (v.is_null()) return 0;
    if (v.is_number()) return v.get<double>();
    return parseReal(jsonText(v).value_or("")).value_or(0);
}

Value textValue(const json& v) {
    auto t = jsonText(v);
    return t ? Value(*t) : Value();
}

// A value stored as it came: numbers stay numbers, texts stay texts.
Value asIs(const json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
    if (v.is_number_integer()) return jsonInt(v);
    if (v.is_number_float()) return v.get<double>();
    return v.dump();
}

const json& listOrEmpty(const json& v) {
    static const json empty = json::array();
    return v.is_array() ? v : empty;
}

bool isSeparatorAt(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == '.' || c == ',' || c == '-') {
        len = 1;
        return true;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
        len = 2;
        return true;
    }
    return false;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

bool hasWordSeparator(std::string_view s) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (isSeparatorAt(s, i, len)) return true;
    return false;
}

std::vector<std::uint32_t> wordStarts(std::string_view s) {
    std::vector<std::uint32_t> starts;
    bool atStart = true;
    std::size_t i = 0, len = 0;
    while (i < s.size()) {
        if (isSeparatorAt(s, i, len)) {
            atStart = true;
            i += len;
            continue;
        }
        if (atStart) starts.push_back(static_cast<std::uint32_t>(i));
        atStart = false;
        ++i;
    }
    return starts;
}

int searchRank(const detail::SearchEntry& e, std::string_view q, bool qHasSeparator) {
    if (e.numText == q || e.code == q) return 0;
    if (startsWith(e.numText, q) || startsWith(e.code, q)) return 1;
    if (startsWith(e.name, q)) return 2;
    // A query with a separator in it can never be the beginning of one word.
    if (!qHasSeparator)
        for (std::uint32_t at : e.wordStarts)
            if (std::string_view(e.name).substr(at, q.size()) == q) return 3;
    if (e.name.find(q) != std::string::npos) return 4;
    return -1;
}

void Db::replaceItems(const nlohmann::json& items, const nlohmann::json& vendors) {
    transaction([&] {
        Connection& c = _conn();
        c.run("DELETE FROM items");
        c.run("DELETE FROM vendors");
        for (const json& v : listOrEmpty(vendors))
            c.run("INSERT INTO vendors (id, nm) VALUES (?, ?)",
                  {jsonInt(member(v, "id")), asIs(member(v, "nm"))});
        for (const json& it : listOrEmpty(items)) {
            const auto tax = jsonText(member(it, "tax_deal")).value_or("");
            c.run("INSERT OR REPLACE INTO items (id, num, nm, barcode, price1, price2, tax_deal, "
                  "quantity_digits, "
                  "max_quantity, vendor_id, blocked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {jsonInt(member(it, "id")), jsonInt(member(it, "num")), asIs(member(it, "nm")),
                   textValue(member(it, "barcode")), jsonReal(member(it, "price1")),
                   jsonReal(member(it, "price2")), tax.empty() ? std::string("Б") : tax,
                   jsonInt(member(it, "quantity_digits")), jsonReal(member(it, "max_quantity")),
                   jsonInt(member(it, "vendor_id")), jsonInt(member(it, "blocked"))});
        }
        searchStale_ = true;
    });
    std::lock_guard lock(mu_);
    searchStale_ = true; // also after a failed replacement: the cache is rebuilt from what is stored
}

void Db::replaceCashiers(const nlohmann::json& cashiers) {
    // The digests are made before the transaction: the write lock is held only for the writes.
    std::string key;
    {
        std::lock_guard lock(mu_);
        key = _loginKey();
    }
    std::vector<Params> rows;
    for (const json& c : listOrEmpty(cashiers)) {
        const auto code = jsonText(member(c, "section"));
        rows.push_back({jsonInt(member(c, "id")), asIs(member(c, "user")), asIs(member(c, "first_name")),
                        asIs(member(c, "last_name")), asIs(member(c, "full_name")),
                        code ? Value(login_digest::keyed(*code, key)) : Value()});
    }
    transaction([&] {
        _conn().run("DELETE FROM cashiers");
        for (const Params& p : rows)
            _conn().run(
                "INSERT OR REPLACE INTO cashiers (id, user, first_name, last_name, full_name, section) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                p);
    });
}

void Db::putMessages(const nlohmann::json& messages) {
    transaction([&] {
        for (const json& m : listOrEmpty(messages)) {
            const std::int64_t id = jsonInt(member(m, "id"));
            _conn().run("INSERT OR REPLACE INTO messages (id, message, createdon, created_from, user) "
                        "VALUES (?, ?, ?, ?, ?)",
                        {id, textValue(member(m, "message")), textValue(member(m, "createdon")),
                         jsonInt(member(m, "created_from")), textValue(member(m, "user"))});
            _conn().run("DELETE FROM messages_read WHERE message_id = ?", {id});
        }
    });
}

void Db::putVelmRequest(const nlohmann::json& request) {
    const std::string date = jsonText(member(request, "for_date")).value_or("");
    if (date.size() < 10)
        throw DbError("Заявка от сървъра без валидна дата: \"" + date + "\"", 20 /*MISMATCH*/);
    const std::string forDate = date.substr(0, 10);
    const std::int64_t curs = jsonInt(member(request, "curs"));
    transaction([&] {
        Connection& c = _conn();
        const Params header = {jsonInt(member(request, "deleted")), jsonInt(member(request, "created_from")),
                               textValue(member(request, "createdon")),
                               textValue(member(request, "trans_num"))};
        const auto found =
            c.queryOne("SELECT id FROM requests WHERE for_date = ? AND curs = ?", {forDate, curs});
        std::int64_t id = 0;
        if (!found) {
            Params p = header;
            p.insert(p.end(), {forDate, curs, _nextNum(numbering::kRequestMax)});
            c.run("INSERT INTO requests (deleted, created_from, createdon, trans_num, source, sync_velm, "
                  "sync_error, "
                  "for_date, curs, num) VALUES (?, ?, ?, ?, 'velm', 1, NULL, ?, ?, ?)",
                  p);
            id = c.lastInsertId();
        } else {
            id = toInt(field(*found, "id"));
            Params p = header;
            p.push_back(id);
            c.run("UPDATE requests SET deleted = ?, created_from = ?, createdon = ?, trans_num = ?, source = "
                  "'velm', "
                  "sync_velm = 1, sync_error = NULL WHERE id = ?",
                  p);
            c.run("DELETE FROM request_rows WHERE request_id = ?", {id});
        }
        for (const json& row : listOrEmpty(member(request, "rows"))) {
            const std::string barcode = jsonText(member(row, "barcode")).value_or("");
            const auto it = c.queryOne("SELECT id, nm FROM items WHERE barcode = ? LIMIT 1", {barcode});
            c.run("INSERT INTO request_rows (request_id, item_id, barcode, nm, qty, single_price_with_vat, "
                  "total_price_with_vat, single_price, single_vat, total_price, total_vat) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {id, it ? toInt(field(*it, "id")) : 0, barcode,
                   it ? toTextOr(field(*it, "nm")) : std::string(), jsonReal(member(row, "quantity")),
                   jsonReal(member(row, "single_price_with_vat")),
                   jsonReal(member(row, "total_price_with_vat")), jsonReal(member(row, "single_price")),
                   jsonReal(member(row, "single_vat")), jsonReal(member(row, "total_price")),
                   jsonReal(member(row, "total_vat"))});
        }
    });
}

std::int64_t Db::_nextNum(std::string_view maxSql) {
    const Value m = _conn().scalar(maxSql);
    const std::int64_t max = isNull(m) ? 0 : toInt(m);
    return max < numbering::kFirst ? numbering::kFirst : max + 1;
}

std::optional<Item> Db::itemById(std::int64_t id) {
    std::lock_guard lock(mu_);
    const auto row = _conn().queryOne("SELECT * FROM items WHERE id = ? LIMIT 1", {id});
    if (!row) return std::nullopt;
    return Item::fromRow(*row);
}

std::optional<Item> Db::findItem(std::string_view code, bool vendorOnly) {
    std::lock_guard lock(mu_);
    std::optional<Row> row;
    const auto number = parseWholeNumber(code);
    if (number && code.size() <= 5)
        row = _conn().queryOne(vendorOnly
                                   ? "SELECT * FROM items WHERE num = ? AND IFNULL(vendor_id, 0) > 0 LIMIT 1"
                                   : "SELECT * FROM items WHERE num = ? LIMIT 1",
                               {*number});
    if (!row)
        row = _conn().queryOne(
            vendorOnly ? "SELECT * FROM items WHERE barcode = ? AND IFNULL(vendor_id, 0) > 0 LIMIT 1"
                       : "SELECT * FROM items WHERE barcode = ? LIMIT 1",
            {std::string(code)});
    if (!row) return std::nullopt;
    return Item::fromRow(*row);
}

const detail::SearchCache& Db::_searchCache() {
    // Another connection (a technician's tool) that changed the file moves the data version.
    const std::int64_t version = toInt(_conn().scalar("PRAGMA data_version"));
    if (search_ && !searchStale_ && version == searchDataVersion_) return *search_;
    auto cache = std::make_unique<detail::SearchCache>();
    Statement& st = _conn().prepare("SELECT * FROM items WHERE IFNULL(blocked, 0) = 0 ORDER BY id");
    st.bind({});
    while (st.step()) {
        detail::SearchEntry e;
        e.item = Item::fromRow(st.row());
        e.numText = std::to_string(e.item.num);
        e.code = e.item.code();
        e.name = lowerUtf8(e.item.nm);
        e.wordStarts = wordStarts(e.name);
        cache->entries.push_back(std::move(e));
    }
    st.reset();
    search_ = std::move(cache);
    searchStale_ = false;
    searchDataVersion_ = version;
    return *search_;
}

std::vector<Item> Db::searchItems(std::string_view query, bool vendorOnly) {
    const std::string q = lowerUtf8(trim(query));
    if (q.empty()) return {};
    std::lock_guard lock(mu_);
    const detail::SearchCache& cache = _searchCache();
    const bool qHasSeparator = hasWordSeparator(q);
    struct Hit {
        int rank;
        std::int64_t num;
        std::size_t index;
    };
    std::vector<Hit> hits;
    for (std::size_t i = 0; i < cache.entries.size(); ++i) {
        const detail::SearchEntry& e = cache.entries[i];
        if (vendorOnly && e.item.vendorId <= 0) continue;
        const int rank = searchRank(e, q, qHasSeparator);
        if (rank >= 0) hits.push_back({rank, e.item.num, i});
    }
    const auto less = [](const Hit& a, const Hit& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.num != b.num) return a.num < b.num;
        return a.index < b.index;
    };
    const std::size_t n = std::min<std::size_t>(hits.size(), 40);
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(), less);
    std::vector<Item> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(cache.entries[hits[i].index].item);
    return out;
}

const std::string& Db::_loginKey() {
    if (loginKey_.empty()) {
        try {
            loginKey_ = secrets_->key(login_digest::kKeyPurpose);
        } catch (const std::runtime_error& e) {
            throw DbError(e.what(), 1 /*SQLITE_ERROR*/);
        }
    }
    return loginKey_;
}

std::optional<Cashier> Db::login(std::string_view code) {
    if (code.empty()) return std::nullopt;
    std::string key;
    {
        std::lock_guard lock(mu_);
        key = _loginKey();
    }
    const std::string digest = login_digest::keyed(code, key);
    Rows legacy;
    {
        std::lock_guard lock(mu_);
        if (auto row = _conn().queryOne(
                "SELECT id, full_name FROM cashiers WHERE section = ? ORDER BY id LIMIT 1", {digest}))
            return Cashier::fromRow(*row);
        legacy = _conn().query(
            "SELECT id, full_name, section FROM cashiers WHERE section NOT LIKE 'hmac-sha256$%' ORDER BY id");
    }
    // Codes kept by an earlier version, until the next cashier pull replaces them; compared without
    // holding the store, as their salted digests are slow on purpose.
    for (const Row& r : legacy) {
        const auto section = toText(field(r, "section"));
        if (section && login_digest::matches(*section, code)) return Cashier::fromRow(r);
    }
    return std::nullopt;
}

bool Db::cashierCodesStale() {
    std::lock_guard lock(mu_);
    const std::string prefix = login_digest::keyedPrefix(_loginKey());
    return toInt(_conn().scalar("SELECT EXISTS (SELECT 1 FROM cashiers WHERE section IS NOT NULL AND "
                                "substr(section, 1, ?) <> ?)",
                                {static_cast<std::int64_t>(prefix.size()), prefix})) != 0;
}

Rows Db::messages(std::int64_t cashierId) {
    std::lock_guard lock(mu_);
    return _conn().query(
        "SELECT m.*, CASE WHEN r.message_id IS NULL THEN NULL ELSE 1 END seen FROM messages m "
        "LEFT JOIN messages_read r ON r.message_id = m.id AND r.cashier_id = ? "
        "ORDER BY m.createdon DESC, m.id DESC LIMIT 100",
        {cashierId});
}

void Db::markMessagesRead(std::int64_t cashierId) {
    std::lock_guard lock(mu_);
    _conn().run("INSERT OR IGNORE INTO messages_read (message_id, cashier_id) SELECT id, ? FROM messages",
                {cashierId});
}

std::int64_t Db::unreadMessages(std::int64_t cashierId) {
    std::lock_guard lock(mu_);
    return toInt(
        _conn().scalar("SELECT COUNT(*) FROM messages m WHERE NOT EXISTS "
                       "(SELECT 1 FROM messages_read r WHERE r.message_id = m.id AND r.cashier_id = ?)",
                       {cashierId}));
}

} // namespace tavrik
