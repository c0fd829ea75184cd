#pragma once
// The local store: the one SQLite connection of the till and every query of the system.
//
// Safe to call from several threads: statements run one at a time on the one connection, and while
// a transaction of one caller runs, the other callers wait for its end. Write transactions take the
// write lock at their start. Commits are durable (WAL with synchronous=FULL). The lookups a cashier
// waits for (an item by its code, the search) read the store as last committed on a connection of
// their own, so a write of another thread (and its sync to the disk) never holds them up.

#include "base/clock.h"
#include "base/models.h"
#include "db/sqlite.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavrik {

namespace platform {
class SecretBox;
}
namespace detail {
struct SearchCache;
class NewSearchCopy;
} // namespace detail

// The tables of the schema; the only table names that ever reach SQL from a caller.
enum class Table {
    settings,
    items,
    vendors,
    cashiers,
    receipts,
    receipt_rows,
    requests,
    request_rows,
    docs,
    doc_rows,
    reports,
    messages,
    messages_read,
    service_sums,
    events
};
std::string_view tableName(Table t);

// The file name of the store inside the data folder.
inline constexpr const char* kDbFileName = "cash.db";
inline constexpr int kSchemaVersion = 3;
// Documents read from a send queue at a time (a page of receipts is read in a few milliseconds).
inline constexpr int kUnsentPage = 64;

// Status texts of receipts.
namespace status {
inline constexpr const char* open = "open";
inline constexpr const char* closed = "closed";
inline constexpr const char* failed = "failed";
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* test = "test";
} // namespace status

// A protected setting that is stored but cannot be opened (its key is missing or damaged, or the value
// was copied from another user or machine). Never read as unset: that would open the settings without
// their password and send an empty token.
class SecretUnreadable : public DbError {
public:
    explicit SecretUnreadable(std::string key);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

class Db {
public:
    // Opens (creating when missing) cash.db in the per-user data folder.
    static std::unique_ptr<Db> open();
    // Opens cash.db in the given folder, created with its parents when missing.
    static std::unique_ptr<Db> openIn(const std::filesystem::path& dir);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void close();
    const std::filesystem::path& path() const { return path_; }
    int schemaVersion();

    // The clock behind now() and the unsent windows; the host clock unless a test sets another.
    void setClock(const Clock& clock);
    std::string now() const;

    // ---- settings and the events log
    // The settings the device's numbering is judged by after a crash (the device's identity, the last
    // number the till saw, that receipts reached the head office): a write that changes the identity,
    // or that gives the others their first value, is carried from the write-ahead log into the file
    // itself (a checkpoint) before setSettings returns, so a lost log cannot take the baseline with the
    // receipts it should reveal.
    static bool isBaselineSetting(std::string_view key);
    // SecretUnreadable for a protected value that cannot be opened.
    std::optional<std::string> setting(std::string_view key);
    std::string settingOr(std::string_view key, std::string_view fallback);
    void setSetting(std::string_view key, std::string_view value);
    // Several settings in one transaction (the settings screen's save).
    void setSettings(const std::vector<std::pair<std::string, std::string>>& values);
    // A protected value that cannot be opened shows as "" here, so the settings screen can take a new one.
    std::map<std::string, std::string> allSettings();
    static bool isSecretSetting(std::string_view key);

    void log(std::string_view text, std::string_view level = "info");
    Rows events();
    std::int64_t count(Table table);

    // ---- damage the store tells at start
    // The key of the login codes and the protected settings is not the one they were made with (its file
    // was lost or replaced): the codes no longer match until the cashiers are pulled again.
    static constexpr const char* kKeyChanged = "Кодовете трябва да се изтеглят отново — ключът е сменен";
    bool keyChanged();
    // The head office has had receipts from this store: a push sent some ("last_push"), or a stored
    // receipt is marked sent. With no receipt in the store and a device that has issued some, the
    // store has lost its receipts rather than being new.
    bool headOfficeHasReceipts();
    // What the login page tells of the store itself at start (kKeyChanged).
    std::vector<std::string> startNotices();

    // ---- receipts
    std::int64_t openReceipt(const Cashier& cashier, const std::vector<SaleLine>& lines, double paid);
    void setReceiptRows(std::int64_t id, const std::vector<SaleLine>& lines, std::optional<double> paid = {});
    void setReceiptBefore(std::int64_t id, std::string_view beforeNum);
    void closeReceipt(std::int64_t id, const std::optional<std::string>& fiscalDate,
                      std::string_view fiscalFm, std::string_view fiscalNum, std::string_view fiscalSerial,
                      const std::optional<std::string>& note = std::nullopt);
    void failReceipt(std::int64_t id, std::string_view text, std::string_view status = status::failed);
    void annulReceipt(std::int64_t id, int reason);
    std::optional<Row> receiptByNum(std::string_view num, std::string_view serial);
    std::optional<Row> receipt(std::int64_t id);
    Rows openReceipts();
    // The highest receipt number the store holds for the device with this serial number; none when it
    // holds none.
    std::optional<std::int64_t> lastReceiptNum(std::string_view serial);
    Rows receiptRows(std::int64_t id);

    // ---- stock documents and requests
    std::int64_t saveDoc(DocKind kind, std::string_view forDate, std::int64_t cashierId,
                         const std::vector<DocLine>& lines, std::string_view cashId,
                         std::optional<std::int64_t> id, std::int64_t vendorId);
    std::int64_t saveRequest(std::string_view forDate, std::int64_t curs, std::int64_t cashierId,
                             const std::vector<DocLine>& lines);
    std::optional<Row> doc(std::int64_t id);
    std::optional<std::int64_t> docIdFor(DocKind kind, std::string_view forDate);
    std::vector<DocLine> docLines(std::int64_t id);
    Rows docsFor(std::string_view forDate);
    std::optional<Row> request(std::string_view forDate, std::int64_t curs);
    std::vector<DocLine> requestLines(std::int64_t id);
    Rows requestsFor(std::string_view forDate);
    std::string vendorName(std::int64_t id);

    // ---- master data from the server and the lookups on it
    void replaceItems(const nlohmann::json& items, const nlohmann::json& vendors);
    // The same from rows already converted: per item the values of id, num, nm, barcode, price1, price2,
    // tax_deal, quantity_digits, max_quantity, vendor_id, blocked; per supplier id, nm. The store is held
    // only to write what differs from the stored catalogue.
    void replaceItems(const std::vector<Params>& items, const std::vector<Params>& vendors);
    // A new catalogue written beside the stored one a part at a time, without holding the store, and
    // put in its place whole by commit(): no caller of the store waits for more than one short part, and
    // until the commit (after a failure or a crash on the way too) the stored catalogue stays as it was.
    class NewCatalogue {
    public:
        ~NewCatalogue(); // a catalogue not committed is thrown away
        NewCatalogue(const NewCatalogue&) = delete;
        NewCatalogue& operator=(const NewCatalogue&) = delete;
        // The next item, converted as replaceItems takes it, or as the server sends it.
        void put(Params item);
        void put(const nlohmann::json& item);
        // The next item with its values as the store keeps them. While every item comes so, the
        // catalogue's search copy is made from the items as they come, not read back after the commit.
        void put(const Item& item);
        // An item put earlier is not part of the catalogue after all.
        void drop(std::int64_t id);
        // The catalogue replaces the stored one, with these suppliers (id, nm). The search copy is
        // rebuilt when the items changed.
        void commit(const std::vector<Params>& vendors);
        void commit(const nlohmann::json& vendors);

    private:
        friend class Db;
        NewCatalogue(Db& db, bool sameExpected);
        // The values of the next item, to be filled in: a row of kItemColumns values.
        std::span<Value> _row();
        void _flush();

        struct Change {
            bool drop = false;
            std::int64_t dropped = 0; // the id of a drop
        };
        Db& db_;
        bool inside_ = false; // made inside a transaction of the store: it all waits for the commit
        bool done_ = false;
        // The changes not written yet; the values of the items put among them one row after the other
        // in cells_, whose values keep their storage from one part to the next.
        std::vector<Change> pending_;
        std::vector<Value> cells_;
        std::size_t cellsUsed_ = 0;
        std::unique_ptr<detail::NewSearchCopy> copy_; // none once an item came in another form
    };
    // sameExpected: the caller expects the stored catalogue again (a forced pull whose checksum is the
    // stored one), so the search copy is not made from the items as they come only to be thrown away; it
    // is read from the store after the commit should the catalogue differ after all.
    std::unique_ptr<NewCatalogue> newCatalogue(bool sameExpected = false);
    void replaceCashiers(const nlohmann::json& cashiers);
    void putMessages(const nlohmann::json& messages);
    void putVelmRequest(const nlohmann::json& request);
    std::optional<Item> itemById(std::int64_t id);
    // The number, name and quantity digits of each item of ids that is in the catalogue, read under one
    // hold of the store (the day's enquiry names thousands of items).
    struct ItemLabel {
        std::int64_t num = 0;
        std::string nm;
        int quantityDigits = 0;
    };
    std::map<std::int64_t, ItemLabel> itemLabels(const std::vector<std::int64_t>& ids);
    std::optional<Item> findItem(std::string_view code, bool vendorOnly = false);
    std::vector<Item> searchItems(std::string_view query, bool vendorOnly);
    // Makes sure the search copy stands for the stored catalogue (builds it when it does not), so the
    // next search needs no building; for a thread other than the cashier's.
    void prepareSearch();
    std::optional<Cashier> login(std::string_view code);
    // Some stored login code is not a digest under the current key (a store of an earlier version, or
    // a key made anew): the next pull downloads the cashiers again.
    bool cashierCodesStale();
    Rows messages(std::int64_t cashierId);
    void markMessagesRead(std::int64_t cashierId);
    std::int64_t unreadMessages(std::int64_t cashierId);

    // ---- statistics and what is still to be sent
    Rows dailySales(std::string_view day);
    std::pair<std::int64_t, double> salesFor(std::string_view day,
                                             std::optional<std::int64_t> cashierId = {});
    std::map<std::int64_t, double> soldQty(std::string_view day);
    std::map<std::int64_t, std::map<std::int64_t, double>> requestedByCurs(std::string_view day);
    Rows serviceSums(std::string_view day);
    // The newest service sum's id (0: none), and the sums stored after the one with id `id`.
    std::int64_t lastServiceSumId();
    Rows serviceSumsAfter(std::int64_t id);
    void addServiceSum(std::int64_t cashierId, double amount, double cash);
    void addReport(const Row& report);
    // Whether a Z report of the device with this serial number and report number is stored.
    bool hasReport(std::string_view serial, std::string_view zNum);
    std::vector<std::pair<std::string, std::int64_t>> unsent();
    std::int64_t unsentCount();
    // Each queue whole, in id order (read a page at a time).
    std::vector<Record> unsentReceipts();
    Rows unsentReports();
    std::vector<Record> unsentRequests();
    std::vector<Record> unsentDocs();
    // One page of a queue: at most limit documents with an id above afterId, in id order. The store is
    // held only while the page is read, so a long queue never keeps the cashier waiting.
    std::vector<Record> unsentReceipts(std::int64_t afterId, int limit);
    Rows unsentReports(std::int64_t afterId, int limit);
    std::vector<Record> unsentRequests(std::int64_t afterId, int limit);
    std::vector<Record> unsentDocs(std::int64_t afterId, int limit);
    // table: receipts, reports, requests or docs. With readAt (the Record's), a row put back in the queue
    // after it was read (re-saved, annulled) is left as it is: its new state is still to be sent.
    void markSent(Table table, std::int64_t id, const std::optional<std::string>& error = std::nullopt,
                  std::optional<std::uint64_t> readAt = std::nullopt);

    // Runs fn in one write transaction (begun immediately); other callers wait until it ends.
    // Nested calls join the outer transaction.
    void transaction(const std::function<void()>& fn);

    // ---- seams of the search copy, for tests
    // How many search copies were built so far, wherever it happened.
    std::uint64_t _searchCopiesBuilt();
    // When set, called by a new catalogue's commit right after the swap, before its search copy is built
    // from the store (a copy made from the items as they came is in place by then).
    std::function<void()> _afterSwap;
    // When set, called right after a write on the second connection (a part of a new catalogue) has
    // committed, before the search copy is told that the write was the store's own.
    std::function<void()> _afterSecondWrite;

private:
    Db(std::filesystem::path path, std::unique_ptr<Connection> conn);
    static std::unique_ptr<Db> openFile(const std::filesystem::path& dir);
    void _migrate();
    void _v1();
    void _v2();
    void _v3();
    void _indexes();
    std::string _protectIfSecret(std::string_view key, std::string_view value);
    // Carries the write-ahead log into the file; best effort (a reader still on an older state leaves
    // the rest to SQLite's next checkpoint).
    void _checkpoint();
    std::optional<std::string> _readSetting(std::string_view key, const Value& stored);
    void _insertSaleRows(std::int64_t id, const std::vector<SaleLine>& lines);
    std::int64_t _nextNum(std::string_view maxSql);
    std::vector<DocLine> _lines(std::string_view sql, std::int64_t id, bool request);
    std::vector<Record> _withRows(Rows heads, std::string_view rowsSql);
    std::string _daysAgo(int days) const;
    // The search copy current for the store's items: the one kept, or one built now.
    std::shared_ptr<const detail::SearchCache> _searchCopy();
    // Builds the search copy from a snapshot of the items, without holding the store, and keeps it.
    void _buildSearchCopy();
    // The same with buildMu_ held by the caller.
    void _buildSearchCopyHeld();
    // Runs fn on the snapshot connection inside one read transaction that sees the store as it is at
    // the call (no write of this store's connection in between); gen and version tell that state.
    void _snapshot(const std::function<void(Connection&, std::uint64_t gen, std::int64_t version)>& fn);
    // Runs fn on the second connection, outside any transaction of it.
    void _onSecond(const std::function<void(Connection&)>& fn);
    Connection& _second();
    // Runs fn on the reader connection, which reads the store as last committed and waits for no
    // write of another thread; inside a transaction of this thread, on the store's own connection
    // (held), so that fn sees what the transaction wrote.
    void _read(const std::function<void(Connection&)>& fn);
    std::int64_t _dataVersion();
    const std::string& _loginKey();
    Connection& _conn();
    // Notes that a row went back into the send queue.
    void _requeued(Table table, std::int64_t id);

    std::filesystem::path path_;
    std::unique_ptr<Connection> conn_;
    std::unique_ptr<platform::SecretBox> secrets_;
    // The second connection, for reading snapshots while the store's own connection goes on serving.
    std::unique_ptr<Connection> snap_;
    std::mutex snapMu_;
    // The reader connection (made at its first use).
    std::unique_ptr<Connection> reader_;
    std::mutex readMu_;
    // The search copy and the state of the items it was built from. A search holds its own reference,
    // so a copy replaced meanwhile goes only when the last search on it ends.
    std::shared_ptr<const detail::SearchCache> search_;
    std::uint64_t searchGen_ = 0;
    // Held (inside mu_) by whoever changes search_ or searchGen_, so that a search can read them while
    // a write of another thread holds mu_.
    std::mutex copyMu_;
    std::string loginKey_;
    std::int64_t searchDataVersion_ = -1;
    std::mutex buildMu_;
    // Counts the changes of the items made through this store (changed with mu_ held).
    std::atomic<std::uint64_t> itemsGen_{1};
    std::uint64_t searchBuilds_ = 0;
    const Clock* clock_;
    mutable std::recursive_mutex mu_;
    int txDepth_ = 0;
    // The thread whose transaction holds the store, when one does.
    std::atomic<std::thread::id> txThread_{};
    std::uint64_t changeStamp_ = 0;
    // Writes on the second connection under way: the data version they move is the store's own.
    int secondWrites_ = 0;
    std::map<std::pair<Table, std::int64_t>, std::uint64_t> requeuedAt_;
};

// Login codes are kept as digests keyed with a key of the secret box (HMAC-SHA256), so a copied store
// alone gives no way to test codes, and a login is one digest and one index lookup. Salted PBKDF2
// digests and plain codes of earlier versions are still read until the next cashier pull replaces them.
namespace login_digest {
inline constexpr int kIterations = 200;
// The purpose under which the secret box gives the key.
inline constexpr const char* kKeyPurpose = "login-codes";
// "hmac-sha256$<key id>$<digest>": the same code and key give the same text.
std::string keyed(std::string_view code, std::string_view key);
// The beginning every digest made with this key shares.
std::string keyedPrefix(std::string_view key);
std::string make(std::string_view code);
// True when stored is a digest of code; a stored text that is no digest is compared as plain text.
bool matches(std::string_view stored, std::string_view code);
bool isDigest(std::string_view stored);
} // namespace login_digest

} // namespace tavrik
