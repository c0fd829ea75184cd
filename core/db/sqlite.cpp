/*
 * Wraps the SQLite C API so that failures surface as DbError and handles are released by
 * destructors. Connection keeps prepared statements in a cache keyed by their SQL; run, query,
 * queryOne and scalar take one from it, bind, step and reset it. Resetting at the end matters
 * because the same Statement object serves the next call with that text.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

namespace tavrik {

std::string dbErrorText(int rc, const char* detail) {
    std::string text;
    // The low byte is the primary code, so extended codes share its text: 2067 (a unique
    // constraint) & 0xFF is 19, SQLITE_CONSTRAINT.
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        text = "Базата е заета от друга програма";
        break;
    case SQLITE_FULL:
        text = "Дискът е пълен — базата не може да запише";
        break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
        text = "Няма достъп до файла на базата";
        break;
    case SQLITE_IOERR:
        text = "Грешка при четене или запис на базата";
        break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        text = "Файлът на базата е повреден или не е база";
        break;
    case SQLITE_CONSTRAINT:
        text = "Записът нарушава правило на базата";
        break;
    default:
        text = "Грешка в базата";
        break;
    }
    if (detail != nullptr && *detail != '\0') text += std::string(" (") + detail + ")";
    return text;
}

Statement::Statement(sqlite3* db, std::string_view sql)
    : db_(db) {
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        throw DbError(dbErrorText(rc, sqlite3_errmsg(db)), rc);
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// SQLite refuses to bind a statement that is still being stepped, hence the reset first. Clearing
// makes parameters beyond the given list NULL instead of leaving values from an earlier run.
void Statement::bind(const Params& params) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    _bind(params, false);
}

// Bindings are not cleared here, so parameters past the end of values keep what they had.
void Statement::bindInPlace(std::span<const Value> values) {
    sqlite3_reset(stmt_);
    _bind(values, true);
}

// SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it copy the text at once, while
// SQLITE_STATIC keeps only the pointer.
void Statement::_bind(std::span<const Value> values, bool inPlace) {
    int i = 1;
    for (const Value& v : values) {
        int rc = SQLITE_OK;
        if (const auto* n = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt_, i, *n);
        } else if (const auto* r = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt_, i, *r);
        } else if (const auto* s = std::get_if<std::string>(&v)) {
            rc = sqlite3_bind_text(stmt_, i, s->data(), static_cast<int>(s->size()),
                                   inPlace ? SQLITE_STATIC : SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(stmt_, i);
        }
        if (rc != SQLITE_OK) throw DbError(dbErrorText(rc, sqlite3_errmsg(db_)), rc);
        ++i;
    }
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is copied before the reset because its buffer belongs to the connection.
    // Resetting here leaves a cached statement ready for reuse, since callers skip their own reset
    // when this throws.
    const std::string text = dbErrorText(rc, sqlite3_errmsg(db_));
    sqlite3_reset(stmt_);
    throw DbError(text, rc);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Value Statement::column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, i);
    case SQLITE_NULL:
        return std::monostate{};
    default: {
        // Text and blobs both come back as std::string. The explicit byte count keeps embedded
        // zeros, and an empty blob gives a null pointer, replaced by "".
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        return std::string(p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    }
}

// Columns sharing a name collapse into one entry holding the rightmost value, so joins need
// aliases.
Row Statement::row() const {
    Row r;
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i)
        r.insert_or_assign(sqlite3_column_name(stmt_, i), column(i));
    return r;
}

Connection::Connection(const std::filesystem::path& file) {
    // SQLite takes the name in UTF-8; on Windows the narrow form would be in the ANSI code page, which cannot
    // hold a folder under a Cyrillic user name on every system.
    const std::u8string name = file.u8string();
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
    // the same time.
    const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. The message is read from it
        // before it is closed, and the close is done here because the destructor does not run
        // after a throwing constructor.
        const std::string text = dbErrorText(rc, db_ != nullptr ? sqlite3_errmsg(db_) : nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError(text, rc);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Another process holding the write lock (a technician's tool) is waited for briefly, then
    // reported to the caller.
    sqlite3_busy_timeout(db_, 2000);
}

bool Connection::readOnly() const {
    return sqlite3_db_readonly(db_, "main") == 1;
}

Connection::~Connection() {
    // Statements must be finalized first: sqlite3_close refuses to close a connection that still
    // has them, and the member itself would be destroyed only after this body.
    cache_.clear();
    sqlite3_close(db_);
}

void Connection::fail(int rc) const {
    throw DbError(dbErrorText(rc, sqlite3_errmsg(db_)), rc);
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a zero-terminated text, which a string_view does not promise.
    const std::string s(sql);
    const int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
}

void Connection::transaction(std::string_view begin, const std::function<void()>& fn) {
    // Stays outside the try: if the transaction cannot be opened, there is nothing to roll back. A
    // failing COMMIT is inside, so it is rolled back too.
    exec(begin);
    try {
        fn();
        exec("COMMIT");
    } catch (...) {
        try {
            exec("ROLLBACK");
        } catch (const DbError&) {
            // SQLite may already have rolled back on its own (a full disk); nothing is left to undo.
        }
        throw;
    }
}

// The reference stays valid as the cache grows, since the map holds pointers. Asking for the same
// SQL while its rows are still being read gives the same object, and binding it again ends that
// reading.
Statement& Connection::prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end())
        it = cache_.emplace(std::string(sql), std::make_unique<Statement>(db_, sql)).first;
    return *it->second;
}

void Connection::run(std::string_view sql, const Params& params) {
    Statement& st = prepare(sql);
    st.bind(params);
    // Steps to the end even if rows come back, so the statement runs to completion; the rows are
    // dropped.
    while (st.step()) {
    }
    st.reset();
}

Rows Connection::query(std::string_view sql, const Params& params) {
    Statement& st = prepare(sql);
    st.bind(params);
    Rows rows;
    while (st.step())
        rows.push_back(st.row());
    st.reset();
    return rows;
}

std::optional<Row> Connection::queryOne(std::string_view sql, const Params& params) {
    Statement& st = prepare(sql);
    st.bind(params);
    std::optional<Row> row;
    if (st.step()) row = st.row();
    // Further rows are abandoned; without the reset the unfinished statement would keep its read
    // lock.
    st.reset();
    return row;
}

Value Connection::scalar(std::string_view sql, const Params& params) {
    Statement& st = prepare(sql);
    st.bind(params);
    Value v;
    if (st.step()) v = st.column(0);
    st.reset();
    return v;
}

// This and changes() reflect the connection's latest writes, so read them before running another
// one.
std::int64_t Connection::lastInsertId() const {
    return sqlite3_last_insert_rowid(db_);
}
int Connection::changes() const {
    return sqlite3_changes(db_);
}

} // namespace tavrik
