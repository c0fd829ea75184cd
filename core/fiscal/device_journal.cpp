/*
 * Keeps a journal of fiscal device operations in memory and in one JSON file, so that a restart
 * can read back what was recorded of them. load() turns the file into entries through fromJson,
 * which checks the fields with Reader; an entry that fails is kept as text for a technician, and
 * entries from four older files are then taken over. After that add, put, remove and removeAside
 * change a copy, write the whole file through _save and only then replace the list in memory. The
 * mutex guards the lists and the next id. load() has to finish before other calls change the
 * journal, because it replaces the lists whole.
 */
#include "fiscal/device_journal.h"

#include "base/money.h"
#include "platform/durable_file.h"
#include "platform/local_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

namespace tavrik {

namespace {

// _save writes this number and load() demands the same one. A file without "format" counts as 0
// and is moved aside whole, so raising the number needs a way to read the files already on disk.
constexpr int kFormat = 1;
// A journal holds a handful of entries; a file much larger than this is not one.
constexpr std::uintmax_t kMaxFile = 4 * 1024 * 1024;
// The same limit as the 1e11 euro that Reader::euro accepts: 1e11 times 100 is 1e13 cents.
constexpr std::int64_t kMaxCents = 100'000'000'000'00; // a hundred billion euro
constexpr std::int64_t kMaxNumber = 9'999'999;         // seven digits
// Up to this value a double holds every whole number exactly, so an id survives a JSON tool that
// reads numbers as doubles.
constexpr std::int64_t kMaxId = (std::int64_t{1} << 53) - 1;

// `name` goes into the journal file and is matched when it is read back, so changing one makes
// entries already saved unreadable. `what` is only wording for messages and may change freely.
struct OpName {
    DeviceOp op;
    const char* name;
    const char* what;
};
// An operation without a row here is written as "?", which fromJson refuses, so a new DeviceOp
// needs its row before it is journalled.
constexpr OpName kOps[] = {
    {DeviceOp::receipt, "receipt", "бонът"},
    {DeviceOp::reversal, "reversal", "сторно бонът"},
    {DeviceOp::zReport, "z_report", "Z отчетът"},
    {DeviceOp::xReport, "x_report", "X отчетът"},
    {DeviceOp::serviceSum, "service_sum", "служебната сума"},
    {DeviceOp::slip, "slip", "служебният бон"},
    {DeviceOp::clock, "clock", "сверяването на часовника"},
};

// The key at index i belongs to tax group i, the order in which the groups array is filled.
constexpr const char* kGroupKeys[] = {"a", "b", "c", "d", "e", "f", "g", "h"};

bool allDigits(const std::string& s, std::size_t minLen, std::size_t maxLen) {
    // The lower bound matters because all_of is true for an empty string: without minLen 1 an
    // empty number would pass.
    if (s.size() < minLen || s.size() > maxLen) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text without control bytes, at most maxLen bytes.
bool plainText(const std::string& s, std::size_t maxLen) {
    // The limit counts bytes, not letters. A Cyrillic letter takes two bytes in UTF-8, so 300
    // bytes hold 150 of them.
    if (s.size() > maxLen) return false;
    return std::none_of(s.begin(), s.end(), [](char c) {
        // Where char is signed, the bytes of a Cyrillic letter are negative and would compare as
        // below 20h; the cast keeps such text acceptable.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// "YYYY-MM-DD HH:MM:SS".
bool dateTimeText(const std::string& s) {
    if (s.size() != 19) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool sep = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        if (sep) {
            // Positions 4 and 7 need a dash, 10 a space, 13 and 16 a colon. Only the shape is
            // checked, not the calendar: a month 13 passes.
            if (c != (i == 10 ? ' ' : (i < 10 ? '-' : ':'))) return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Reading of one object with every field checked; the first fault is kept in `why`.
class Reader {
public:
    // Both references are kept, so the object and `why` must outlive the reader. `why` must start
    // empty, since its emptiness is what ok() reports. Readers of nested objects share it, so a
    // fault inside "before" or "outcome" fails the whole entry.
    Reader(const nlohmann::json& j, std::string& why)
        : j_(j)
        , why_(why) {
        if (!j.is_object()) fail("не е обект");
    }
    bool ok() const { return why_.empty(); }
    // Later faults often follow from the first one, so only the first is kept. Reading goes on
    // after it with empty values, and the caller checks once at the end.
    void fail(const std::string& text) {
        if (why_.empty()) why_ = text;
    }
    // A null counts as absent. The test for an object and for the key come first because
    // operator[] on a constant JSON value must not be given a missing key.
    bool has(const char* key) const { return j_.is_object() && j_.contains(key) && !j_[key].is_null(); }

    // None means absent or faulty; the two are told apart by `why`. `max` must not be negative, as
    // it is compared as unsigned below.
    std::optional<std::int64_t> whole(const char* key, std::int64_t min, std::int64_t max, bool required) {
        if (!has(key)) {
            if (required) fail(std::string("липсва „") + key + "“");
            return std::nullopt;
        }
        const auto& v = j_[key];
        if (!v.is_number_integer()) {
            fail(std::string("„") + key + "“ не е цяло число");
            return std::nullopt;
        }
        // A number above the signed range would wrap when converted: 18446744073709551615 would
        // become -1 and pass as a sum in cents. Anything unsigned above `max` becomes max + 1
        // instead, which the range check then refuses.
        const std::int64_t n =
            v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(max)
                ? max + 1
                : v.get<std::int64_t>();
        if (n < min || n > max) {
            fail(std::string("„") + key + "“ е извън границите");
            return std::nullopt;
        }
        return n;
    }
    // An absent field comes back as an empty string without `good` being asked, so `good` judges
    // only a text that is there. Whether an empty text in the file is allowed is up to `good`.
    std::string text(const char* key, bool required, const std::function<bool(const std::string&)>& good) {
        if (!has(key)) {
            if (required) fail(std::string("липсва „") + key + "“");
            return {};
        }
        const auto& v = j_[key];
        if (!v.is_string() || !good(v.get<std::string>())) {
            fail(std::string("„") + key + "“ е неправилно");
            return {};
        }
        return v.get<std::string>();
    }
    // Absent means false, which matches toJson leaving out flags that are not set.
    bool flag(const char* key) {
        if (!has(key)) return false;
        if (!j_[key].is_boolean()) {
            fail(std::string("„") + key + "“ не е да/не");
            return false;
        }
        return j_[key].get<bool>();
    }
    // A sum in euro (as the older files wrote it) turned into cents.
    std::optional<std::int64_t> euro(const char* key, bool required) {
        if (!has(key)) {
            if (required) fail(std::string("липсва „") + key + "“");
            return std::nullopt;
        }
        const auto& v = j_[key];
        // The type is tested first because get<double>() throws on a value that is not a number.
        if (!v.is_number() || !std::isfinite(v.get<double>()) || std::fabs(v.get<double>()) > 1e11) {
            fail(std::string("„") + key + "“ не е сума");
            return std::nullopt;
        }
        return toCents(v.get<double>());
    }
    // All eight sums or none: one bad element refuses the whole array, so a partly read day is
    // never returned.
    std::optional<std::array<std::int64_t, 8>> groups(const char* key) {
        if (!has(key)) return std::nullopt;
        const auto& v = j_[key];
        if (!v.is_array() || v.size() != 8) {
            fail(std::string("„") + key + "“ не е осем суми");
            return std::nullopt;
        }
        std::array<std::int64_t, 8> out{};
        for (std::size_t i = 0; i < 8; ++i) {
            if (!v[i].is_number_integer() || std::llabs(v[i].get<std::int64_t>()) > kMaxCents) {
                fail(std::string("„") + key + "“ не е осем суми");
                return std::nullopt;
            }
            out[i] = v[i].get<std::int64_t>();
        }
        return out;
    }
    // Call only after has() was true for the key; the key is not checked here.
    const nlohmann::json& at(const char* key) const { return j_[key]; }

private:
    const nlohmann::json& j_;
    std::string& why_;
};

// At most seven digits, the same range as kMaxNumber. The value stays text, so leading zeros such
// as 0000123 are kept.
const auto kDigits7 = [](const std::string& s) { return allDigits(s, 1, 7); };
const auto kSerial = [](const std::string& s) { return !s.empty() && plainText(s, 32); };
const auto kShort = [](const std::string& s) { return plainText(s, 32); };
const auto kNote = [](const std::string& s) { return plainText(s, 300); };
const auto kDate = [](const std::string& s) { return dateTimeText(s); };

// None comes with the reason in `why`. The size is checked before anything is read, so a huge file
// is never loaded into memory.
std::optional<nlohmann::json> readJsonFile(const std::filesystem::path& p, std::string& why) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    if (ec) {
        why = "не се чете (" + ec.message() + ")";
        return std::nullopt;
    }
    if (size > kMaxFile) {
        why = "твърде голям";
        return std::nullopt;
    }
    std::ifstream in(p, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in && !in.eof()) {
        why = "не се чете";
        return std::nullopt;
    }
    // With the last argument false a syntax error gives a discarded value instead of an exception,
    // so a broken file is reported like the other faults.
    nlohmann::json j = nlohmann::json::parse(body.str(), nullptr, false);
    if (j.is_discarded()) {
        why = "не е JSON";
        return std::nullopt;
    }
    return j;
}

// Local time down to the second, for example 20300131-154502; it has no character that a file name
// could not hold.
std::string stamp() {
    const std::tm tm = platform::localTime(std::time(nullptr));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

} // namespace

const char* deviceOpName(DeviceOp op) {
    for (const auto& o : kOps)
        if (o.op == op) return o.name;
    return "?";
}

// Wording with the definite article, ready to be put into a sentence for the cashier.
const char* deviceOpWhat(DeviceOp op) {
    for (const auto& o : kOps)
        if (o.op == op) return o.what;
    return "операцията";
}

// Fields at their default are left out, and fromJson gives the same default back: cents 0 is not
// written and reads as 0. Nothing is checked here, so the caller must have filled in what fromJson
// requires of the operation, such as receipt_id for a receipt.
nlohmann::json DeviceJournal::toJson(const JournalEntry& e) {
    nlohmann::json j = {{"id", e.id}, {"op", deviceOpName(e.op)}, {"serial", e.serial}, {"begun", e.begun}};
    if (e.receiptId) j["receipt_id"] = *e.receiptId;
    if (e.cashierId) j["cashier_id"] = *e.cashierId;
    if (e.cents != 0) j["cents"] = e.cents;
    if (!e.fiscalNum.empty()) j["fiscal_num"] = e.fiscalNum;
    if (e.op == DeviceOp::reversal) j["reason"] = e.reason;
    if (e.live) j["live"] = true;
    if (e.unknown) j["unknown"] = true;
    if (e.annulling) j["annulling"] = true;
    if (e.storedBefore) j["stored_before"] = *e.storedBefore;
    nlohmann::json b = nlohmann::json::object();
    if (e.before.last) b["last"] = *e.before.last;
    if (e.before.zRecord) b["z_record"] = *e.before.zRecord;
    if (e.before.nextZ) b["next_z"] = *e.before.nextZ;
    if (e.before.day) b["day"] = *e.before.day;
    if (e.before.serviceIn) b["service_in"] = *e.before.serviceIn;
    if (e.before.serviceOut) b["service_out"] = *e.before.serviceOut;
    if (e.before.cash) b["cash"] = *e.before.cash;
    j["before"] = std::move(b);
    if (e.outcome) {
        const auto& o = *e.outcome;
        nlohmann::json out = nlohmann::json::object();
        if (!o.num.empty()) out["num"] = o.num;
        if (o.date) out["date"] = *o.date;
        if (!o.fm.empty()) out["fm"] = o.fm;
        if (o.note) out["note"] = *o.note;
        // These three are written for every Z report with an outcome, even when zero, because
        // fromJson requires them.
        if (e.op == DeviceOp::zReport) {
            out["z_num"] = o.zNum;
            out["groups"] = o.groups;
            out["total"] = o.total;
        }
        if (o.cash) out["cash"] = *o.cash;
        j["outcome"] = std::move(out);
    }
    return j;
}

// Either a whole valid entry or none with the first fault in `why`; a partly read entry never
// leaves this method.
std::optional<JournalEntry> DeviceJournal::fromJson(const nlohmann::json& j, std::string& why) {
    // load() passes the same string for entry after entry, and a fault left from the previous one
    // would fail this one.
    why.clear();
    Reader r(j, why);
    if (!r.ok()) return std::nullopt;
    JournalEntry e;
    e.id = r.whole("id", 1, kMaxId, true).value_or(0);
    const std::string op = r.text("op", true, [](const std::string& s) {
        return std::any_of(std::begin(kOps), std::end(kOps), [&](const OpName& o) { return s == o.name; });
    });
    // For an unknown name `op` is empty and e.op keeps its default. The checks below then run for
    // that default, which does no harm because `why` is already set and the entry is dropped.
    for (const auto& o : kOps)
        if (op == o.name) e.op = o.op;
    e.serial = r.text("serial", true, kSerial);
    e.begun = r.text("begun", false, [](const std::string& s) { return s.empty() || dateTimeText(s); });
    const bool onReceipt = e.op == DeviceOp::receipt || e.op == DeviceOp::reversal;
    e.receiptId = r.whole("receipt_id", 1, kMaxId, onReceipt);
    e.cashierId = r.whole("cashier_id", 0, kMaxId, false);
    e.cents = r.whole("cents", -kMaxCents, kMaxCents, false).value_or(0);
    e.fiscalNum = r.text("fiscal_num", e.op == DeviceOp::reversal, kDigits7);
    e.reason = static_cast<int>(r.whole("reason", 0, 1, false).value_or(0));
    e.live = r.flag("live");
    e.unknown = r.flag("unknown");
    e.annulling = r.flag("annulling");
    e.storedBefore = r.whole("stored_before", 0, kMaxId, false);
    // toJson leaves out a zero sum, so a missing sum and a zero one look alike here, and neither
    // says whether cash went in or out.
    if (e.op == DeviceOp::serviceSum && e.cents == 0) r.fail("служебна сума без сума");
    if (r.has("before")) {
        // These readings are optional, since the device may not have told them. One that is
        // present but faulty still fails the entry.
        Reader b(r.at("before"), why);
        e.before.last = b.whole("last", 0, kMaxNumber, false);
        e.before.zRecord = b.whole("z_record", 0, kMaxId, false);
        e.before.nextZ = b.whole("next_z", 0, kMaxId, false);
        e.before.day = b.groups("day");
        e.before.serviceIn = b.whole("service_in", 0, kMaxCents, false);
        e.before.serviceOut = b.whole("service_out", 0, kMaxCents, false);
        e.before.cash = b.whole("cash", -kMaxCents, kMaxCents, false);
    }
    if (r.has("outcome")) {
        Reader o(r.at("outcome"), why);
        JournalEntry::Outcome out;
        const bool numbered = onReceipt || e.op == DeviceOp::zReport;
        // A receipt or reversal must have its number, a Z report may have one, and any other
        // operation must not.
        out.num = o.text("num", onReceipt, kDigits7);
        if (!numbered && !out.num.empty()) o.fail("„num“ не се очаква");
        const std::string date = o.text("date", false, kDate);
        if (!date.empty()) out.date = date;
        out.fm = o.text("fm", false, kShort);
        const std::string note = o.text("note", false, kNote);
        if (!note.empty()) out.note = note;
        if (e.op == DeviceOp::zReport) {
            out.zNum = o.text("z_num", true, [](const std::string& s) { return allDigits(s, 1, 10); });
            if (auto g = o.groups("groups"))
                out.groups = *g;
            else
                o.fail("липсват сумите по групи");
            out.total = o.whole("total", -kMaxCents, kMaxCents, true).value_or(0);
        }
        // Only a service sum must carry the cash after it.
        out.cash = o.whole("cash", -kMaxCents, kMaxCents, e.op == DeviceOp::serviceSum);
        e.outcome = out;
    }
    if (!why.empty()) return std::nullopt;
    return e;
}

DeviceJournal::DeviceJournal(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

std::vector<std::string> DeviceJournal::load() {
    std::vector<std::string> problems;
    std::vector<JournalEntry> entries;
    std::vector<AsideEntry> aside;
    std::int64_t nextId = 1;
    std::error_code ec;
    if (std::filesystem::exists(path(), ec)) {
        // When the file could not be read `why` is already set; the check below adds the case of
        // valid JSON that is not a journal.
        std::string why;
        const auto j = readJsonFile(path(), why);
        if (j && (!j->is_object() || !j->contains("entries") || !(*j)["entries"].is_array() ||
                  j->value("format", 0) != kFormat))
            why = "не е дневник";
        if (!j || !why.empty()) {
            // Renamed rather than deleted, and the journal goes on empty with ids from 1.
            const auto moved = folder_ / (std::string("device-journal.damaged-") + stamp() + ".json");
            std::filesystem::rename(path(), moved, ec);
            problems.push_back("Дневникът на апарата " + why + " и е оставен настрана като " +
                               moved.filename().string() + " — извикай техник");
        } else {
            for (const auto& item : (*j)["entries"]) {
                if (auto e = fromJson(item, why)) {
                    // put and remove find an entry by its id, so two with one id could not be told
                    // apart. The first in the file stays, the later one is set aside.
                    const bool clash = std::any_of(entries.begin(), entries.end(),
                                                   [&](const JournalEntry& x) { return x.id == e->id; });
                    if (!clash) {
                        nextId = std::max(nextId, e->id + 1);
                        entries.push_back(std::move(*e));
                        continue;
                    }
                    why = "повторен номер на запис";
                }
                // Only memory changes here. The file still has the entry in its old place until
                // the next save writes it under "aside".
                aside.push_back({fileName, why, item.dump()});
                problems.push_back("Запис в дневника на апарата не се чете (" + why +
                                   ") и е оставен настрана за техник");
            }
            if (j->contains("aside") && (*j)["aside"].is_array()) {
                for (const auto& a : (*j)["aside"]) {
                    if (!a.is_object()) continue;
                    aside.push_back({a.value("from", std::string()), a.value("reason", std::string()),
                                     a.value("text", std::string())});
                }
            }
            // The higher of the two wins. Entries 3 and 7 with next_id 12 give 12, so ids of
            // removed entries are not given out again; with next_id 5 the result is 8.
            if (j->contains("next_id") && (*j)["next_id"].is_number_integer())
                nextId = std::max(nextId, (*j)["next_id"].get<std::int64_t>());
        }
    }
    {
        std::lock_guard lock(mu_);
        entries_ = std::move(entries);
        aside_ = std::move(aside);
        nextId_ = nextId;
    }
    // Called after the lock is released, because it takes mu_ itself.
    _importOld(problems);
    return problems;
}

void DeviceJournal::_importOld(std::vector<std::string>& problems) {
    struct Found {
        std::filesystem::path file;
        std::vector<JournalEntry> entries;
        std::vector<AsideEntry> aside;
    };
    std::vector<Found> found;
    std::error_code ec;
    // Keeps the faulty item as text with its file name and reason, and tells the caller; the other
    // items of the same file are still taken.
    const auto damaged = [&](Found& f, const std::string& why, const nlohmann::json& raw) {
        f.aside.push_back({f.file.filename().string(), why, raw.dump()});
        problems.push_back("Запис от " + f.file.filename().string() + " не се чете (" + why +
                           ") и е оставен настрана за техник");
    };

    const auto readOld = [&](const char* name,
                             const std::function<void(Found&, const nlohmann::json&)>& take) {
        const auto p = folder_ / name;
        if (!std::filesystem::exists(p, ec)) return;
        Found f{p, {}, {}};
        std::string why;
        if (const auto j = readJsonFile(p, why))
            take(f, *j);
        else
            damaged(f, why, nlohmann::json(name));
        // Added even when no entry came out of it, so that its set-aside records are saved too.
        found.push_back(std::move(f));
    };

    // A receipt that came out while the store could not take it.
    readOld("printed-pending.json", [&](Found& f, const nlohmann::json& j) {
        std::string why;
        Reader r(j, why);
        JournalEntry e;
        e.op = DeviceOp::receipt;
        e.receiptId = r.whole("id", 1, kMaxId, true);
        JournalEntry::Outcome o;
        o.num = r.text("num", true, kDigits7);
        const std::string date =
            r.text("date", false, [](const std::string& s) { return s.empty() || dateTimeText(s); });
        if (!date.empty()) o.date = date;
        o.fm = r.text("fm", false, kShort);
        const std::string note = r.text("note", false, kNote);
        if (!note.empty()) o.note = note;
        e.serial = r.text("serial", true, kSerial);
        // The outcome is known, so the entry has no "before" readings: the number of the printed
        // receipt says it all.
        e.outcome = o;
        if (r.ok())
            f.entries.push_back(e);
        else
            damaged(f, why, j);
    });
    // Reversals begun on the device and not yet recorded.
    readOld("reversals-pending.json", [&](Found& f, const nlohmann::json& j) {
        if (!j.is_array()) return damaged(f, "не е списък", j);
        for (const auto& item : j) {
            std::string why;
            Reader r(item, why);
            JournalEntry e;
            e.op = DeviceOp::reversal;
            e.receiptId = r.whole("receipt_id", 1, kMaxId, true);
            e.fiscalNum = r.text("fiscal_num", true, kDigits7);
            e.serial = r.text("serial", true, kSerial);
            // Required here, though optional in the journal: with no outcome in the old record,
            // this number is the only device reading the entry has.
            e.before.last = r.whole("before", 0, kMaxNumber, true);
            e.reason = static_cast<int>(r.whole("reason", 0, 1, false).value_or(0));
            e.unknown = r.flag("unknown");
            if (r.ok())
                f.entries.push_back(e);
            else
                damaged(f, why, item);
        }
    });
    // Z reports printed and not yet stored.
    readOld("reports-pending.json", [&](Found& f, const nlohmann::json& j) {
        if (!j.is_array()) return damaged(f, "не е списък", j);
        for (const auto& item : j) {
            std::string why;
            Reader r(item, why);
            JournalEntry e;
            e.op = DeviceOp::zReport;
            e.serial = r.text("serial_num", true, kSerial);
            e.cashierId = r.whole("created_from", 0, kMaxId, false);
            JournalEntry::Outcome o;
            o.num = r.text("num", true, kDigits7);
            o.zNum = r.text("z_num", true, [](const std::string& s) { return allDigits(s, 1, 10); });
            // The old files hold euro and the journal cents: 12.50 becomes 1250.
            o.total = r.euro("total", true).value_or(0);
            for (std::size_t g = 0; g < 8; ++g)
                o.groups[g] = r.euro(kGroupKeys[g], true).value_or(0);
            e.outcome = o;
            if (r.ok())
                f.entries.push_back(e);
            else
                damaged(f, why, item);
        }
    });
    // A Z report asked of the device and never answered.
    readOld("report-running.json", [&](Found& f, const nlohmann::json& j) {
        std::string why;
        Reader r(j, why);
        JournalEntry e;
        e.op = DeviceOp::zReport;
        // The entry gets no outcome, which sets it apart from the printed reports above.
        e.before.last = r.whole("before", 0, kMaxNumber, true);
        e.serial = r.text("serial", true, kSerial);
        if (r.ok())
            f.entries.push_back(e);
        else
            damaged(f, why, j);
    });
    // An ordinary start finds no old files and so does not rewrite the journal.
    if (found.empty()) return;

    std::vector<JournalEntry> entries;
    std::vector<AsideEntry> aside;
    std::int64_t nextId = 1;
    {
        std::lock_guard lock(mu_);
        entries = entries_;
        aside = aside_;
        nextId = nextId_;
    }
    for (Found& f : found) {
        for (JournalEntry& e : f.entries) {
            // Old records have no journal id of their own. With nextId 5 two of them get 5 and 6,
            // and 7 is saved as the next.
            e.id = nextId++;
            entries.push_back(std::move(e));
        }
        for (AsideEntry& a : f.aside)
            aside.push_back(std::move(a));
    }
    bool saved = true;
    try {
        _save(entries, aside, nextId);
    } catch (const std::exception& e) {
        // The old files stay and are read again at the next start; until then their entries are in memory.
        problems.push_back(std::string("Дневникът на апарата не може да се запише: ") + e.what());
        saved = false;
    }
    {
        std::lock_guard lock(mu_);
        entries_ = std::move(entries);
        aside_ = std::move(aside);
        nextId_ = nextId;
    }
    if (!saved) return;
    // Only after the journal is safely written: a stop between the two steps leaves the records in
    // both places rather than in neither. The error code keeps a failed removal from throwing.
    for (const Found& f : found)
        std::filesystem::remove(f.file, ec);
}

// A copy, so the caller can go through it without the lock while others change the journal.
std::vector<JournalEntry> DeviceJournal::entries() const {
    std::lock_guard lock(mu_);
    return entries_;
}

std::optional<JournalEntry> DeviceJournal::entry(std::int64_t id) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
        if (e.id == id) return e;
    return std::nullopt;
}

std::vector<AsideEntry> DeviceJournal::aside() const {
    std::lock_guard lock(mu_);
    return aside_;
}

// Records set aside count too: a journal with nothing but those still needs a technician.
bool DeviceJournal::empty() const {
    std::lock_guard lock(mu_);
    return entries_.empty() && aside_.empty();
}

// Any id in the given entry is replaced. An exception from the write passes to the caller with the
// list and nextId_ unchanged, so the operation is then not in the journal.
std::int64_t DeviceJournal::add(JournalEntry entry) {
    std::lock_guard lock(mu_);
    entry.id = nextId_;
    auto entries = entries_;
    entries.push_back(entry);
    // The file gets the number after this one, so a restart does not give out the same id even if
    // this entry is removed by then.
    _save(entries, aside_, nextId_ + 1);
    entries_ = std::move(entries);
    return nextId_++;
}

// Replaces the entry with the same id, or appends it when there is none. The id must come from
// add, because nextId_ is not moved on here.
void DeviceJournal::put(const JournalEntry& entry) {
    std::lock_guard lock(mu_);
    auto entries = entries_;
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const JournalEntry& e) { return e.id == entry.id; });
    if (it == entries.end())
        entries.push_back(entry);
    else
        *it = entry;
    _save(entries, aside_, nextId_);
    entries_ = std::move(entries);
}

void DeviceJournal::remove(std::int64_t id) {
    std::lock_guard lock(mu_);
    auto entries = entries_;
    std::erase_if(entries, [&](const JournalEntry& e) { return e.id == id; });
    // An unknown id changes nothing and costs no write, so removing twice is harmless.
    if (entries.size() == entries_.size()) return;
    _save(entries, aside_, nextId_);
    entries_ = std::move(entries);
}

// The index is a position in the list aside() returned, and it shifts after a removal: with 0
// removed, the old 1 becomes 0. To remove several, go from the highest down or read the list
// again.
void DeviceJournal::removeAside(std::size_t index) {
    std::lock_guard lock(mu_);
    if (index >= aside_.size()) return;
    auto aside = aside_;
    aside.erase(aside.begin() + static_cast<std::ptrdiff_t>(index));
    _save(entries_, aside, nextId_);
    aside_ = std::move(aside);
}

// Works only on its arguments and takes no lock, since add, put and the removals call it while
// holding mu_. Callers pass the new state before adopting it and rely on an exception when the
// write fails.
void DeviceJournal::_save(const std::vector<JournalEntry>& entries, const std::vector<AsideEntry>& aside,
                          std::int64_t nextId) {
    nlohmann::json j = {{"format", kFormat}, {"next_id", nextId}, {"entries", nlohmann::json::array()}};
    for (const auto& e : entries)
        j["entries"].push_back(toJson(e));
    if (!aside.empty()) {
        j["aside"] = nlohmann::json::array();
        for (const auto& a : aside)
            j["aside"].push_back({{"from", a.from}, {"reason", a.reason}, {"text", a.text}});
    }
    platform::writeFileDurably(path(), j.dump(1));
}

} // namespace tavrik
