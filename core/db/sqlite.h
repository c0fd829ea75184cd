#pragma once
// A small RAII layer over the SQLite C API: one connection, prepared statements bound only with
// parameters, rows read as maps of column name to value.

#include "base/value.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavrik {

// A failure of the store, with a Bulgarian message for the user and SQLite's result code.
class DbError : public std::runtime_error {
public:
    DbError(const std::string& message, int code)
        : std::runtime_error(message)
        , code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

using Params = std::vector<Value>;

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(const Params& params);
    // Binds the values to the first parameters, their texts where they lie: the values must stay as they
    // are until the statement is reset. For a statement run for many rows.
    void bindInPlace(std::span<const Value> values);
    bool step();  // true while a row is ready
    void reset(); // ready to bind and run again
    Row row() const;
    Value column(int i) const;

private:
    void _bind(std::span<const Value> values, bool inPlace);

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
    explicit Connection(const std::filesystem::path& file);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs SQL without parameters (schema, pragmas, transaction control); several statements allowed.
    void exec(std::string_view sql);
    // Runs fn inside a transaction opened with `begin` ("BEGIN", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"):
    // committed when fn returns, rolled back when it throws (what fn threw goes through).
    void transaction(std::string_view begin, const std::function<void()>& fn);
    void run(std::string_view sql, const Params& params = {});
    Rows query(std::string_view sql, const Params& params = {});
    std::optional<Row> queryOne(std::string_view sql, const Params& params = {});
    Value scalar(std::string_view sql, const Params& params = {});
    std::int64_t lastInsertId() const;
    int changes() const;
    // SQLite fell back to reading only (the file or its disk cannot be written).
    bool readOnly() const;
    // The prepared statement for sql, kept for reuse.
    Statement& prepare(std::string_view sql);

    // Throws DbError with a Bulgarian text for the result code.
    [[noreturn]] void fail(int rc) const;

private:
    // Looked up by the text as given: a statement run once per row makes no copy of its text.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
};

// The Bulgarian text for a failed SQLite call.
std::string dbErrorText(int rc, const char* detail);

} // namespace tavrik
