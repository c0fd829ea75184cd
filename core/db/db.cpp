#include "db/db.h"

#include "db/search_cache.h"
#include "platform/data_dir.h"
#include "platform/owner_only.h"
#include "platform/secret_box.h"

#include <sqlite3.h>

#include <system_error>

namespace tavrik {

std::string_view tableName(Table t) {
    switch (t) {
    case Table::settings:
        return "settings";
    case Table::items:
        return "items";
    case Table::vendors:
        return "vendors";
    case Table::cashiers:
        return "cashiers";
    case Table::receipts:
        return "receipts";
    case Table::receipt_rows:
        return "receipt_rows";
    case Table::requests:
        return "requests";
    case Table::request_rows:
        return "request_rows";
    case Table::docs:
        return "docs";
    case Table::doc_rows:
        return "doc_rows";
    case Table::reports:
        return "reports";
    case Table::messages:
        return "messages";
    case Table::messages_read:
        return "messages_read";
    case Table::service_sums:
        return "service_sums";
    case Table::events:
        return "events";
    }
    return "";
}

namespace {

std::string cannotOpen(const std::filesystem::path& file, const std::string& why) {
    return "Базата " + file.string() + " не може да се отвори: " + why;
}

} // namespace

Db::Db(std::filesystem::path path, std::unique_ptr<Connection> conn)
    : path_(std::move(path))
    , conn_(std::move(conn))
    , secrets_(std::make_unique<platform::SecretBox>(path_.parent_path()))
    , clock_(&systemClock()) {}

Db::~Db() = default;

std::unique_ptr<Db> Db::open() {
    return openFile(platform::dataDir());
}

std::unique_ptr<Db> Db::openIn(const std::filesystem::path& dir) {
    return openFile(dir);
}

std::unique_ptr<Db> Db::openFile(const std::filesystem::path& dir) {
    sqlite3_initialize();
    const auto file = dir / kDbFileName;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw DbError(cannotOpen(file, "папката не може да се създаде (" + ec.message() + ")"),
                      SQLITE_CANTOPEN);
    // Sales and the digests of the login codes are the user's own: the file (and with it the journal
    // files SQLite makes in its likeness) is readable by its owner only.
    platform::ownerOnly(file);
    std::unique_ptr<Db> db;
    try {
        db.reset(new Db(file, std::make_unique<Connection>(file)));
        // SQLite opens a file it cannot write for reading only; the till would fail at its first write.
        if (db->conn_->readOnly())
            throw DbError("файлът е само за четене (права върху файла или папката, или дискът) — касата не "
                          "може да записва в него",
                          SQLITE_READONLY);
        // The answer of the journal mode pragma is not needed; a file that is no database fails here.
        db->conn_->query("PRAGMA journal_mode=WAL");
        db->conn_->exec("PRAGMA foreign_keys=ON");
        // A commit reaches the disk before it returns, so a receipt survives a power cut.
        db->conn_->exec("PRAGMA synchronous=FULL");
        db->_migrate();
        // A login looks the digest of the typed code up instead of testing every cashier.
        db->conn_->exec("CREATE INDEX IF NOT EXISTS cashiers_section ON cashiers (section)");
        platform::ownerOnly(file);
    } catch (const DbError& e) {
        throw DbError(cannotOpen(file, e.what()), e.code());
    }
    return db;
}

void Db::close() {
    std::lock_guard build(buildMu_);
    std::lock_guard snap(snapMu_);
    std::lock_guard read(readMu_);
    std::lock_guard lock(mu_);
    {
        std::lock_guard copy(copyMu_);
        search_.reset();
    }
    snap_.reset();
    reader_.reset();
    conn_.reset();
}

Connection& Db::_conn() {
    if (!conn_) throw DbError("Базата е затворена", SQLITE_MISUSE);
    return *conn_;
}

int Db::schemaVersion() {
    std::lock_guard lock(mu_);
    return static_cast<int>(toInt(_conn().scalar("PRAGMA user_version")));
}

void Db::setClock(const Clock& clock) {
    std::lock_guard lock(mu_);
    clock_ = &clock;
}

std::string Db::now() const {
    std::lock_guard lock(mu_);
    return isoDateTime(clock_->now());
}

std::string Db::_daysAgo(int days) const {
    std::lock_guard lock(mu_);
    return isoDate(clock_->now() - std::chrono::hours(24 * days));
}

void Db::transaction(const std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    Connection& c = _conn();
    if (txDepth_ > 0) {
        fn();
        return;
    }
    ++txDepth_;
    txThread_ = std::this_thread::get_id();
    try {
        c.transaction("BEGIN IMMEDIATE", fn);
    } catch (...) {
        txThread_ = std::thread::id();
        --txDepth_;
        throw;
    }
    txThread_ = std::thread::id();
    --txDepth_;
}

std::int64_t Db::_dataVersion() {
    return toInt(_conn().scalar("PRAGMA data_version"));
}

Connection& Db::_second() {
    // Called with snapMu_ held.
    if (!snap_) {
        std::lock_guard lock(mu_);
        _conn(); // a closed store fails here
        snap_ = std::make_unique<Connection>(path_);
        // It writes only what may be lost in a power failure (a catalogue still being written beside
        // the stored one): its commits wait for no sync. The store stays consistent either way.
        snap_->exec("PRAGMA synchronous=NORMAL");
    }
    return *snap_;
}

void Db::_onSecond(const std::function<void(Connection&)>& fn) {
    std::lock_guard snap(snapMu_);
    Connection& second = _second();
    std::int64_t before = 0;
    {
        std::lock_guard lock(mu_);
        before = _dataVersion();
        ++secondWrites_;
    }
    // What the store writes on its second connection (a new catalogue beside the stored one, the tables
    // it leaves behind) moves the data version as another program's writes would, but never changes
    // the catalogue the search copy holds: only the swap on the store's own connection does. A copy
    // that was current stays current, so a search meanwhile (from the write's commit on as well) does
    // not build a copy of its own.
    auto done = [&] {
        std::lock_guard lock(mu_);
        --secondWrites_;
        if (search_ && searchDataVersion_ == before) searchDataVersion_ = _dataVersion();
    };
    try {
        fn(second);
        if (_afterSecondWrite) _afterSecondWrite();
    } catch (...) {
        done();
        throw;
    }
    done();
}

void Db::_read(const std::function<void(Connection&)>& fn) {
    if (txThread_.load() == std::this_thread::get_id()) {
        std::lock_guard lock(mu_);
        fn(_conn());
        return;
    }
    std::lock_guard read(readMu_);
    // close() holds readMu_ while it lets the connections go: conn_ is steady here.
    if (!conn_) throw DbError("Базата е затворена", SQLITE_MISUSE);
    if (!reader_) {
        reader_ = std::make_unique<Connection>(path_);
        reader_->exec("PRAGMA query_only=ON");
    }
    fn(*reader_);
}

void Db::_snapshot(const std::function<void(Connection&, std::uint64_t, std::int64_t)>& fn) {
    std::lock_guard snap(snapMu_);
    Connection& c = _second();
    std::uint64_t gen = 0;
    std::int64_t version = 0;
    c.transaction("BEGIN", [&] {
        {
            // The read transaction takes its snapshot at its first read; the store's own connection
            // commits nothing meanwhile, so the snapshot is the state of gen and version.
            std::lock_guard lock(mu_);
            gen = itemsGen_;
            version = _dataVersion();
            c.scalar("SELECT COUNT(*) FROM settings");
        }
        fn(c, gen, version);
    });
}

// ---- schema

void Db::_migrate() {
    Connection& c = _conn();
    const int version = static_cast<int>(toInt(c.scalar("PRAGMA user_version")));
    if (version == kSchemaVersion) {
        _indexes();
        return;
    }
    c.transaction("BEGIN EXCLUSIVE", [&] {
        if (version == 0) {
            _v1();
            _v2();
            _v3();
        } else if (version < kSchemaVersion) {
            if (version < 2) _v2();
            _v3();
        }
        // A file of a newer program keeps its tables; only its version is set back.
        c.exec("PRAGMA user_version = 3");
        _indexes();
    });
}

void Db::_v1() {
    _conn().exec(R"sql(
CREATE TABLE settings (k TEXT PRIMARY KEY, v TEXT);
CREATE TABLE items (id INTEGER PRIMARY KEY, num INTEGER, nm TEXT, barcode TEXT, price1 REAL, price2 REAL,
  tax_deal TEXT, quantity_digits INTEGER, max_quantity REAL, vendor_id INTEGER, blocked INTEGER);
CREATE INDEX items_num ON items (num);
CREATE INDEX items_barcode ON items (barcode);
CREATE TABLE vendors (id INTEGER PRIMARY KEY, nm TEXT);
CREATE TABLE cashiers (id INTEGER PRIMARY KEY, user TEXT, first_name TEXT, last_name TEXT, full_name TEXT,
  section TEXT);
CREATE TABLE receipts (id INTEGER PRIMARY KEY AUTOINCREMENT, cashier_id INTEGER, created_at TEXT, total REAL,
  paid REAL, status TEXT, sync_velm INTEGER DEFAULT 0);
CREATE TABLE receipt_rows (receipt_id INTEGER REFERENCES receipts (id) ON DELETE CASCADE, pos INTEGER,
  item_id INTEGER, num INTEGER, nm TEXT, qty REAL, price REAL, sum REAL, tax_deal TEXT, price2 INTEGER);
)sql");
}

void Db::_v2() {
    _conn().exec(R"sql(
ALTER TABLE receipts ADD COLUMN fiscal_num TEXT;
ALTER TABLE receipts ADD COLUMN fiscal_serial TEXT;
ALTER TABLE receipts ADD COLUMN fiscal_date TEXT;
ALTER TABLE receipts ADD COLUMN sync_error TEXT;
ALTER TABLE receipt_rows ADD COLUMN barcode TEXT;
UPDATE receipts SET status = 'test', sync_velm = 1 WHERE status = 'closed' AND fiscal_num IS NULL;
)sql");
}

void Db::_v3() {
    _conn().exec(R"sql(
ALTER TABLE receipts ADD COLUMN is_annul INTEGER DEFAULT 0;
ALTER TABLE receipts ADD COLUMN before_num TEXT;
ALTER TABLE receipts ADD COLUMN fiscal_fm TEXT;
ALTER TABLE receipts ADD COLUMN storno_reason INTEGER;
CREATE INDEX receipts_num ON receipts (fiscal_num, fiscal_serial);
CREATE TABLE requests (id INTEGER PRIMARY KEY AUTOINCREMENT, num INTEGER, for_date TEXT, curs INTEGER,
  deleted INTEGER DEFAULT 0, created_from INTEGER, createdon TEXT, trans_num TEXT, source TEXT DEFAULT 'local',
  sync_velm INTEGER DEFAULT 0, sync_error TEXT, UNIQUE (for_date, curs));
CREATE TABLE request_rows (request_id INTEGER REFERENCES requests (id) ON DELETE CASCADE, item_id INTEGER,
  barcode TEXT, nm TEXT, qty REAL, single_price_with_vat REAL DEFAULT 0, total_price_with_vat REAL DEFAULT 0,
  single_price REAL DEFAULT 0, single_vat REAL DEFAULT 0, total_price REAL DEFAULT 0, total_vat REAL DEFAULT 0);
CREATE TABLE docs (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT, num TEXT, for_date TEXT,
  vendor_id INTEGER DEFAULT 0, created_from INTEGER, createdon TEXT, sync_velm INTEGER DEFAULT 0, sync_error TEXT);
CREATE INDEX docs_kind ON docs (kind, for_date);
CREATE TABLE doc_rows (doc_id INTEGER REFERENCES docs (id) ON DELETE CASCADE, item_id INTEGER, barcode TEXT,
  nm TEXT, qty REAL);
CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, serial_num TEXT, num TEXT, z_num TEXT, total REAL,
  a REAL, b REAL, c REAL, d REAL, e REAL, f REAL, g REAL, h REAL, created_from INTEGER, createdon TEXT,
  sync_velm INTEGER DEFAULT 0, sync_error TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, message TEXT, createdon TEXT, created_from INTEGER, user TEXT,
  full_name TEXT);
CREATE TABLE messages_read (message_id INTEGER, cashier_id INTEGER, PRIMARY KEY (message_id, cashier_id));
CREATE TABLE service_sums (id INTEGER PRIMARY KEY AUTOINCREMENT, cashier_id INTEGER, amount REAL, cash REAL,
  createdon TEXT);
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT, level TEXT, text TEXT);
)sql");
}

void Db::_indexes() {
    // The indexes of the hot paths: a receipt's rows (the push, the day's figures, line-by-line
    // printing), a document's rows, the queue of receipts still to be sent, and the receipts of a day
    // (by the same expression the day's figures select with, so that they read one day, not the
    // whole history). They change no result,
    // so a file of any version gets them; a file that has them already costs nothing here.
    _conn().exec(R"sql(
CREATE INDEX IF NOT EXISTS receipt_rows_receipt ON receipt_rows (receipt_id, pos);
CREATE INDEX IF NOT EXISTS request_rows_request ON request_rows (request_id);
CREATE INDEX IF NOT EXISTS doc_rows_doc ON doc_rows (doc_id);
CREATE INDEX IF NOT EXISTS receipts_unsent ON receipts (id) WHERE status = 'closed' AND IFNULL(sync_velm, 0) = 0;
CREATE INDEX IF NOT EXISTS receipts_day ON receipts (substr(COALESCE(NULLIF(fiscal_date, ''), created_at), 1, 10));
)sql");
}

// ---- settings

SecretUnreadable::SecretUnreadable(std::string key)
    : DbError(
          "Защитената настройка " + key +
              " не може да се прочете: ключът ѝ липсва или е повреден. Задай я отново с tavrikctl settings "
              "set " +
              key + " …",
          SQLITE_AUTH)
    , key_(std::move(key)) {}

bool Db::isBaselineSetting(std::string_view key) {
    return key == "fiscal_serial" || key == "fiscal_fm" || key == "fiscal_model" || key == "fiscal_seen" ||
           key == "last_push";
}

bool Db::isSecretSetting(std::string_view key) {
    return key == "token" || key == "fiscal_password" || key == "settings_password";
}

std::string Db::_protectIfSecret(std::string_view key, std::string_view value) {
    if (!isSecretSetting(key)) return std::string(value);
    try {
        return secrets_->protect(value, key);
    } catch (const std::runtime_error& e) {
        throw DbError(e.what(), SQLITE_ERROR);
    }
}

std::optional<std::string> Db::_readSetting(std::string_view key, const Value& stored) {
    auto text = toText(stored);
    if (!text || !isSecretSetting(key)) return text;
    auto plain = secrets_->unprotect(*text, key);
    if (!plain) throw SecretUnreadable(std::string(key));
    return plain;
}

std::optional<std::string> Db::setting(std::string_view key) {
    std::lock_guard lock(mu_);
    const Value v = _conn().scalar("SELECT v FROM settings WHERE k = ?", {std::string(key)});
    return _readSetting(key, v);
}

std::string Db::settingOr(std::string_view key, std::string_view fallback) {
    auto v = setting(key);
    if (!v || v->empty()) return std::string(fallback);
    return *v;
}

void Db::setSetting(std::string_view key, std::string_view value) {
    setSettings({{std::string(key), std::string(value)}});
}

void Db::setSettings(const std::vector<std::pair<std::string, std::string>>& values) {
    bool baseline = false;
    transaction([&] {
        for (const auto& [k, v] : values) {
            if (isBaselineSetting(k)) {
                // The identity whenever it changes; the numbers and the first push when they first appear
                // (they move with every receipt, and a later checkpoint of SQLite's own carries those).
                const auto old = _conn().query("SELECT v FROM settings WHERE k = ?", {k});
                const bool identity = k == "fiscal_serial" || k == "fiscal_fm" || k == "fiscal_model";
                if (old.empty() || (identity && toTextOr(field(old.front(), "v")) != v)) baseline = true;
            }
            // Another port or protocol may be another printer: the identity read from the old one must not
            // be stored with the next receipts, so it is read afresh. Every way of changing the device
            // (settings screen, tavrikctl, the demo script) comes through here.
            if (k == "fiscal_port" || k == "fiscal_protocol") {
                const auto old = _conn().query("SELECT v FROM settings WHERE k = ?", {k});
                const std::string before = old.empty() ? "" : toTextOr(field(old.front(), "v"));
                if (before != v)
                    _conn().run(
                        "DELETE FROM settings WHERE k IN ('fiscal_serial', 'fiscal_fm', 'fiscal_model', "
                        "'fiscal_seen')");
            }
            _conn().run("INSERT OR REPLACE INTO settings (k, v) VALUES (?, ?)", {k, _protectIfSecret(k, v)});
        }
    });
    // Inside a caller's transaction the baseline waits for that transaction's own commit.
    if (baseline) _checkpoint();
}

void Db::_checkpoint() {
    std::lock_guard lock(mu_);
    if (txDepth_ > 0) return;
    try {
        _conn().query("PRAGMA wal_checkpoint(FULL)");
    } catch (const DbError&) {
        // SQLite's own checkpoints carry it later; the setting itself is committed.
    }
}

std::map<std::string, std::string> Db::allSettings() {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> out;
    for (const Row& r : _conn().query("SELECT k, v FROM settings")) {
        const std::string k = toTextOr(field(r, "k"));
        try {
            out[k] = _readSetting(k, field(r, "v")).value_or("");
        } catch (const SecretUnreadable&) {
            out[k] = "";
        }
    }
    return out;
}

// ---- damage told at start

bool Db::keyChanged() {
    std::lock_guard lock(mu_);
    const std::string prefix = login_digest::keyedPrefix(_loginKey());
    const std::string kind = "hmac-sha256$";
    if (toInt(_conn().scalar("SELECT EXISTS (SELECT 1 FROM cashiers WHERE substr(section, 1, ?) = ? AND "
                             "substr(section, 1, ?) <> ?)",
                             {static_cast<std::int64_t>(kind.size()), kind,
                              static_cast<std::int64_t>(prefix.size()), prefix})) != 0)
        return true;
    for (const Row& r : _conn().query("SELECT k, v FROM settings WHERE k IN ('token', 'fiscal_password', "
                                      "'settings_password')")) {
        try {
            _readSetting(toTextOr(field(r, "k")), field(r, "v"));
        } catch (const SecretUnreadable&) {
            return true;
        }
    }
    return false;
}

bool Db::headOfficeHasReceipts() {
    std::lock_guard lock(mu_);
    return toInt(
               _conn().scalar("SELECT EXISTS (SELECT 1 FROM settings WHERE k = 'last_push' AND IFNULL(v, '') "
                              "<> '') OR EXISTS (SELECT 1 FROM receipts WHERE sync_velm = 1 AND status = "
                              "'closed')")) != 0;
}

std::vector<std::string> Db::startNotices() {
    std::vector<std::string> out;
    try {
        if (keyChanged()) out.emplace_back(kKeyChanged);
    } catch (const DbError& e) {
        out.emplace_back(e.what()); // a key that cannot be read at all is told as it is
    }
    return out;
}

// ---- events log

void Db::log(std::string_view text, std::string_view level) {
    transaction([&] {
        _conn().run("INSERT INTO events (at, level, text) VALUES (?, ?, ?)",
                    {now(), std::string(level), std::string(text)});
        _conn().run("DELETE FROM events WHERE id <= (SELECT MAX(id) - 500 FROM events)");
    });
}

Rows Db::events() {
    std::lock_guard lock(mu_);
    return _conn().query("SELECT * FROM events ORDER BY id DESC LIMIT 60");
}

std::int64_t Db::count(Table table) {
    std::lock_guard lock(mu_);
    // The table name is one of the schema's own names, never input.
    return toInt(_conn().scalar("SELECT COUNT(*) FROM " + std::string(tableName(table))));
}

} // namespace tavrik
