#include "velm/sync.h"

#include "base/models.h"
#include "base/money.h"
#include "base/text.h"
#include "velm/catalogue_reader.h"
#include "velm/json_limits.h"
#include "velm/master_check.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tavrik {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const char* const kGetAllItems = "RPC.cash.CashApi.getAllItems";
const char* const kGetAllCashiers = "RPC.tavrik.Cashiers.getAllCashiers";
const char* const kGetRequests = "RPC.cash.CashApi.getRequests";
const char* const kRequestsResp = "RPC.cash.CashApi.getRequestsResp";
const char* const kGetMessages = "RPC.cash.CashApi.getAllMessages";
const char* const kMessagesResp = "RPC.cash.CashApi.getAllMessagesResp";
const char* const kSetRetail = "RPC.tavrik.TavrikRetails.setRetail";
const char* const kSetReport = "RPC.tavrik.RetailsReport.setReport";
const char* const kCashRequests = "RPC.tavrik.Requests.createCashRequests";
const char* const kStoreIn = "RPC.tavrik.Requests.createStoreInForPo";

const char* const kNoSettings = "Няма настройки за сървъра (Настройки › Сървър)";

// A stored value as it stands: none, a whole number, a real or a text.
ordered_json asIs(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* r = std::get_if<double>(&v)) return *r;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return nullptr;
}

// The text form of a JSON value: a text as it is, anything else written as JSON.
std::string textForm(const json& j) {
    return j.is_string() ? j.get<std::string>() : j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The fiscal date-time of a receipt: the device's, else the creation time cut to the second.
std::string fiscalWhen(const Row& r) {
    if (auto fd = toText(field(r, "fiscal_date")); fd && !fd->empty()) return *fd;
    std::string at = toTextOr(field(r, "created_at"));
    if (auto t = at.find('T'); t != std::string::npos) at[t] = ' ';
    return at.substr(0, 19);
}

[[noreturn]] void unexpected(const std::string& what) {
    throw VelmError("VELM върна неочакван отговор: " + what);
}

// A list of objects, as the pull needs it; none counts as empty.
const json& objectList(const json& j, const std::string& what) {
    static const json empty = json::array();
    if (j.is_null()) return empty;
    if (!j.is_array()) unexpected(what + " не е списък");
    for (const json& e : j)
        if (!e.is_object()) unexpected("елемент на " + what + " не е обект");
    return j;
}

// The warnings of a checked list, into the events log: the first ones each on its own line, the rest
// counted, so a catalogue of bad rows does not push everything else out of the log.
void logWarnings(Db& db, const std::vector<std::string>& warnings) {
    constexpr std::size_t shown = 20;
    for (std::size_t i = 0; i < warnings.size() && i < shown; ++i)
        db.log(warnings[i], "warn");
    if (warnings.size() > shown)
        db.log("… и още " + std::to_string(warnings.size() - shown) + " предупреждения за данните от VELM",
               "warn");
}

// A list that may not replace the stored one (master_check::mayReplace): the failure of the pull, with
// the count and the first reasons; the warnings are in the events log already.
[[noreturn]] void notReplaced(const std::string& what, const char* unit, std::int64_t refused,
                              std::int64_t kept, std::int64_t stored, std::int64_t minPercent,
                              const std::vector<std::string>& warnings) {
    std::string text = what + " от VELM не е приет: " + std::to_string(refused) + " отхвърлени реда";
    if (kept == 0)
        text += " и не остава нито един";
    else
        text += ", а остават " + std::to_string(kept) + " " + unit + " — под " + std::to_string(minPercent) +
                " % от " + std::to_string(stored) + " в касата";
    text += ". Касата пази досегашния.";
    constexpr std::size_t shown = 3;
    for (std::size_t i = 0; i < warnings.size() && i < shown; ++i)
        text += (i == 0 ? " " : "; ") + warnings[i];
    if (warnings.size() > shown) text += "; … (виж дневника)";
    throw VelmError(text);
}

} // namespace

std::int64_t SyncService::minKeptPercent(const std::optional<std::string>& setting) {
    const auto n = setting ? parseWholeNumber(trim(*setting)) : std::nullopt;
    if (!n) return kMinKeptPercent;
    return std::clamp<std::int64_t>(*n, 0, 100);
}

SyncService::SyncService(Db& db, Loop& loop)
    : SyncService(db, loop, Options{}) {}

SyncService::SyncService(Db& db, Loop& loop, Options options)
    : db_(db)
    , loop_(loop)
    , options_(options)
    , tester_(options_.jobLoop, {}, options_.priority)
    , worker_(options_.jobLoop, {}, options_.priority) {
    options_.api.cancel = &cancel_;
}

SyncService::~SyncService() {
    *alive_ = false;
    cancel_ = true;
    timer_.cancel();
    // The workers (declared last) join here: the call in progress is abandoned at once.
}

int SyncService::addListener(std::function<void()> listener) {
    const int id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void SyncService::removeListener(int id) {
    listeners_.erase(id);
}

void SyncService::_notify() {
    // A listener may remove itself (or another) while it is called.
    auto copy = listeners_;
    for (auto& [id, fn] : copy)
        if (listeners_.count(id)) fn();
}

void SyncService::_post(std::function<void()> task) {
    loop_.post([alive = alive_, task = std::move(task)] {
        if (*alive) task();
    });
}

void SyncService::_setLastError(std::optional<std::string> text) {
    lastError_ = std::move(text);
}

template <class T> Future<T> SyncService::_exclusive(std::function<T()> job) {
    ++pending_;
    _notify();
    Future<T> future;
    worker_.push([this, job = std::move(job), future]() mutable {
        // The result moves to the loop's thread; the worker keeps no share of it.
        _post([this, settle = std::move(future).settler(Result<T>::from(job))] {
            --pending_;
            _notify();
            settle();
        });
    });
    return future;
}

// ---- settings

SyncService::Conf SyncService::_conf() {
    const std::string server = db_.setting("server").value_or("");
    std::string token;
    try {
        token = db_.setting("token").value_or("");
    } catch (const SecretUnreadable&) {
        throw VelmError(
            "Токенът на API-то не може да се прочете (ключът на защитените настройки липсва или е "
            "повреден) — въведи го отново в Настройки › Сървър или с tavrikctl settings set token");
    }
    const std::string cashId = db_.setting("cash_id").value_or("");
    if (server.empty() || token.empty() || cashId.empty()) throw VelmError(kNoSettings);
    return Conf{VelmApi(server, token, options_.api), cashId};
}

// ---- push

Future<SyncService::PushResult> SyncService::push() {
    return _exclusive<PushResult>([this] { return _push(); });
}

SyncService::PushResult SyncService::_push() {
    Conf conf = _conf();
    const VelmApi& api = conf.api;
    const std::string& cashId = conf.cashId;
    PushResult result;

    // readAt: when the record was read; a record changed meanwhile stays queued with its new state.
    auto send = [&](Table table, std::int64_t id, std::optional<std::uint64_t> readAt,
                    const std::function<void()>& fn) {
        // The service is going away: the documents left keep their state for the next start.
        if (cancel_) throw VelmError("Синхронизацията е прекъсната");
        try {
            try {
                fn();
                unreachable_ = false;
            } catch (const VelmUnreachable&) {
                unreachable_ = true;
                throw;
            } catch (const VelmError&) {
                unreachable_ = false; // the server answered
                throw;
            }
            db_.markSent(table, id, std::nullopt, readAt);
            ++result.sent;
        } catch (const std::exception& e) {
            ++result.failed;
            result.error = e.what();
            try {
                db_.markSent(table, id, *result.error, readAt);
            } catch (const std::exception&) {
                // The document stays unsent all the same; its error text is only a hint.
            }
        }
    };
    // Each queue is read a page at a time, so the store is never held for the whole backlog; a page
    // begins after the last document of the one before, so a document that failed is not met twice.
    auto eachPage = [](auto readPage, auto idOf, auto handle) {
        std::int64_t after = 0;
        for (;;) {
            auto page = readPage(after);
            for (const auto& doc : page) {
                after = idOf(doc);
                handle(doc);
            }
            if (page.size() < static_cast<std::size_t>(kUnsentPage)) break;
        }
    };
    const auto recordId = [](const Record& r) { return toInt(field(r.fields, "id")); };

    eachPage([&](std::int64_t after) { return db_.unsentReceipts(after, kUnsentPage); }, recordId,
             [&](const Record& r) {
                 send(Table::receipts, recordId(r), r.readAt, [&] {
                     json answer = api.post(kSetRetail, retailPayload(r, cashId));
                     json verdict = answer.is_object() ? answer.value("data", json()) : answer;
                     if (!(verdict.is_string() && verdict.get<std::string>() == "OK"))
                         throw VelmError("VELM не прие бона: " + api.redact(json_limits::brief(answer)));
                 });
             });
    eachPage([&](std::int64_t after) { return db_.unsentReports(after, kUnsentPage); },
             [](const Row& r) { return toInt(field(r, "id")); },
             [&](const Row& r) {
                 send(Table::reports, toInt(field(r, "id")), std::nullopt, [&] {
                     json answer = api.post(kSetReport, reportPayload(r, cashId));
                     if (answer.is_object() && answer.value("status", json()) != json("ok"))
                         throw VelmError("VELM не прие отчета: " + api.redact(json_limits::brief(answer)));
                 });
             });
    eachPage([&](std::int64_t after) { return db_.unsentRequests(after, kUnsentPage); }, recordId,
             [&](const Record& r) {
                 send(Table::requests, recordId(r), r.readAt,
                      [&] { api.post(kCashRequests, requestPayload(r, cashId)); });
             });
    eachPage([&](std::int64_t after) { return db_.unsentDocs(after, kUnsentPage); }, recordId,
             [&](const Record& r) {
                 const std::int64_t id = recordId(r);
                 const std::string kindKey = toTextOr(field(r.fields, "kind"));
                 DocKind kind;
                 try {
                     kind = docKindFromKey(kindKey);
                 } catch (const std::invalid_argument&) {
                     throw VelmError("Документ " + std::to_string(id) + " е от непознат вид \"" + kindKey +
                                     "\"");
                 }
                 send(Table::docs, id, r.readAt, [&] {
                     if (kind == DocKind::delivery) {
                         if (r.rows.empty()) return; // nothing to deliver: accepted as it is
                         api.post(kStoreIn, deliveryPayload(r, cashId));
                     } else {
                         api.post(kCashRequests, docPayload(r, kind, cashId));
                     }
                 });
             });

    if (result.sent > 0) db_.setSetting("last_push", db_.now());
    std::optional<std::string> lastError;
    if (result.failed > 0) lastError = result.error;
    if (result.failed > 0)
        db_.log("Не минаха " + std::to_string(result.failed) + " документа: " + *result.error, "error");
    const std::int64_t unsent = db_.unsentCount();
    _post([this, lastError, unsent] {
        lastError_ = lastError;
        unsent_ = unsent;
    });
    return result;
}

// ---- payloads

ordered_json SyncService::retailPayload(const Record& receipt, const std::string& cashId) {
    const Row& f = receipt.fields;
    ordered_json rows = ordered_json::array();
    // Worked in whole cents and thousandths: the totals are the decimals the device printed, and each
    // figure is sent as the double nearest to its decimal (282.0, never 281.99999999999983).
    Cents total = 0;
    Milli vat = 0;
    for (const Row& row : receipt.rows) {
        const Value& taxValue = field(row, "tax_deal");
        const auto* tax = std::get_if<std::string>(&taxValue);
        const bool groupA = tax && *tax == "А";
        const std::int64_t hundredPlusRate = groupA ? 100 : 120;
        const double price = d(field(row, "price"));
        const double qty = d(field(row, "qty"));
        const Milli priceMilli = toThousandths(price);
        const Milli noVat = divRound(priceMilli * 100, hundredPlusRate);
        const Cents lineTotal = lineCents(toCents(price), toThousandths(qty));
        const Milli lineNet = divRound(lineTotal * 10 * 100, hundredPlusRate);
        total += lineTotal;
        vat += lineTotal * 10 - lineNet;

        const Value& barcode = field(row, "barcode");
        ordered_json r;
        r["item_num"] = toTextOr(isNull(barcode) ? field(row, "num") : barcode);
        r["quantity"] = qty;
        r["single_price"] = price;
        r["single_price_no_vat"] = fromThousandths(noVat);
        r["single_vat"] = fromThousandths(priceMilli - noVat);
        r["row_tax_deal"] = groupA ? "А" : "Б";
        rows.push_back(std::move(r));
    }
    const double withVat = fromCents(total);
    const double totalVat = fromThousandths(vat);
    const double net = fromThousandths(total * 10 - vat);
    const std::string when = fiscalWhen(f);

    ordered_json p;
    p["num"] = asIs(field(f, "fiscal_num"));
    p["serial_num"] = asIs(field(f, "fiscal_serial"));
    p["pos_num"] = asIs(field(f, "fiscal_serial"));
    p["pos_code"] = cashId;
    p["user"] = asIs(field(f, "user"));
    p["created_from"] = asIs(field(f, "cashier_id"));
    p["for_date"] = when;
    p["createdon"] = when;
    p["currency"] = "EUR";
    p["pay_type"] = "cash";
    p["total_price_with_vat"] = withVat;
    p["total_vat"] = totalVat;
    p["total_price"] = net;
    const Value& paid = field(f, "paid");
    p["total_price_paid"] = isNull(paid) ? withVat : roundCents(d(paid));
    p["is_annul"] = toInt(field(f, "is_annul"), 0);
    p["rows"] = std::move(rows);
    return p;
}

ordered_json SyncService::reportPayload(const Row& report, const std::string& cashId) {
    ordered_json p;
    for (const char* k : {"serial_num", "num", "z_num", "total", "a", "b", "c", "d", "e", "f", "g", "h",
                          "created_from", "createdon", "user"})
        p[k] = asIs(field(report, k));
    p["pos_code"] = cashId;
    return p;
}

ordered_json SyncService::requestPayload(const Record& request, const std::string& cashId) {
    ordered_json p;
    for (const char* k : {"id", "num", "for_date", "curs", "deleted", "created_from", "createdon", "user"})
        p[k] = asIs(field(request.fields, k));
    p["cash_id"] = cashId;
    p["tp"] = "tavrik_request";
    p["items"] = _items(request.rows);
    return p;
}

ordered_json SyncService::deliveryPayload(const Record& doc, const std::string& cashId) {
    ordered_json p;
    for (const char* k : {"id", "num", "for_date", "vendor_id", "created_from", "createdon", "user"})
        p[k] = asIs(field(doc.fields, k));
    p["cash_id"] = cashId;
    p["items"] = _items(doc.rows);
    return p;
}

ordered_json SyncService::docPayload(const Record& doc, DocKind kind, const std::string& cashId) {
    ordered_json p;
    for (const char* k : {"id", "num", "for_date", "created_from", "createdon", "user"})
        p[k] = asIs(field(doc.fields, k));
    p["cash_id"] = cashId;
    p["tp"] = std::string(tp(kind));
    p["items"] = _items(doc.rows);
    return p;
}

ordered_json SyncService::_items(const Rows& rows) {
    ordered_json items = ordered_json::object();
    for (const Row& row : rows)
        items[toTextOr(field(row, "barcode"))] = d(field(row, "qty")); // a later row replaces the value
    return items;
}

// ---- pull

Future<SyncService::PullResult> SyncService::pull(bool force) {
    return _exclusive<PullResult>([this, force] {
        try {
            PullResult r = _pull(force);
            unreachable_ = false;
            return r;
        } catch (const VelmUnreachable&) {
            unreachable_ = true;
            throw;
        }
    });
}

std::optional<std::string> SyncService::_checksum(const VelmApi& api, const std::string& method,
                                                  VelmApi::Query query) {
    query.emplace_back("checksum", "1");
    try {
        json payload = api.get(method, query);
        if (!payload.is_object()) return std::nullopt;
        auto data = payload.find("data");
        if (data == payload.end() || data->is_null()) return std::nullopt;
        return textForm(*data);
    } catch (const std::exception&) {
        return std::nullopt; // the full list is downloaded instead
    }
}

SyncService::PullResult SyncService::_pull(bool force) {
    Conf conf = _conf();
    const VelmApi& api = conf.api;
    const VelmApi::Query cash{{"cash_id", conf.cashId}};
    PullResult result;
    result.items = db_.count(Table::items);
    result.cashiers = db_.count(Table::cashiers);

    auto differs = [&](const std::optional<std::string>& sum, const char* key) {
        if (!sum) return true;
        auto stored = db_.setting(key);
        return !stored || *stored != *sum;
    };

    const std::int64_t minPercent = minKeptPercent(db_.setting("pull_min_percent"));
    const auto itemsSum = _checksum(api, kGetAllItems, cash);
    if (force || differs(itemsSum, "items_checksum") || result.items == 0) {
        // The catalogue alone may be larger than any other answer. It is read as it arrives, straight into
        // the new catalogue beside the stored one: each item is checked and written on its own, and for an
        // answer of the plain form neither its text nor a copy of the whole catalogue is ever held.
        std::unique_ptr<Db::NewCatalogue> next;
        std::optional<master_check::ListCheck> itemCheck;
        json vendorList;
        Item item; // the values of the last item read, its storage reused for the next
        // A forced pull of the catalogue whose checksum is stored most likely brings the same catalogue.
        const bool sameExpected = result.items > 0 && !differs(itemsSum, "items_checksum");
        const auto begin = [&] {
            next.reset();
            next = db_.newCatalogue(sameExpected);
            itemCheck.emplace(master_check::ListCheck::Kind::items);
            vendorList = json::array();
        };
        const catalogue_reader::ItemRow onItem = [&](const master_check::ItemFields& row) {
            if (itemCheck->add(row, item)) next->put(item);
        };
        const catalogue_reader::Row onVendor = [&](json& row) { vendorList.push_back(std::move(row)); };
        begin();
        std::optional<std::string> whole = api.getStream(
            kGetAllItems, cash, VelmApi::defaultGetLimit, json_limits::kMaxCatalogueBytes,
            [&](BodyStream& answer) { return catalogue_reader::read(answer, onItem, onVendor); });
        if (whole) {
            // Given whole after all (an answer of another form, or a transfer that broke half-way and
            // was made again): read from its text, as a stream still if it is of the plain form.
            std::string text = std::move(*whole);
            whole.reset();
            begin();
            if (!catalogue_reader::read(text, onItem, onVendor)) {
                next.reset();
                itemCheck.reset();
                // Any other form of answer is read whole, which gives its error, or stores the catalogue
                // of an unusual but valid answer (a key given twice, say) as a document. Only an answer
                // of the size every other answer is held to: a whole document is many times the size of
                // its text.
                if (text.size() > json_limits::kMaxAnswerBytes)
                    throw VelmError("VELM върна отговор над " +
                                    std::to_string(json_limits::kMaxAnswerBytes / (1024 * 1024)) +
                                    " MB, който не е каталог в обичайния вид, и той не е приет");
                json catalogue = api._unwrap(200, text);
                std::string().swap(text);
                if (!catalogue.is_object()) unexpected("каталогът не е обект");
                auto items = catalogue.find("items");
                if (items == catalogue.end() || !items->is_array())
                    unexpected("каталогът няма списък \"items\"");
                objectList(*items, "артикулите");
                auto vendors = catalogue.find("vendors");
                begin();
                vendorList =
                    vendors == catalogue.end() ? json::array() : objectList(*vendors, "доставчиците");
                for (const json& row : *items)
                    onItem(master_check::ItemFields::of(row));
            }
        }
        // Numbers and barcodes are settled on the final rows, once every row is known.
        for (std::int64_t id : itemCheck->finish())
            next->drop(id);
        const std::int64_t kept = itemCheck->kept();
        const std::int64_t refused = itemCheck->refused();
        const std::vector<std::string> warnings = itemCheck->takeWarnings();
        itemCheck.reset(); // its keys of every item are not needed any more
        objectList(vendorList, "доставчиците");
        auto goodVendors = master_check::vendors(vendorList);
        logWarnings(db_, goodVendors.warnings);
        logWarnings(db_, warnings);
        // A broken export must not empty the till: the new catalogue is thrown away with `next`.
        if (!master_check::mayReplace(refused, kept, result.items, minPercent))
            notReplaced("Каталогът", "артикула", refused, kept, result.items, minPercent, warnings);
        next->commit(goodVendors.rows);
        db_.setSetting("items_checksum", itemsSum.value_or(""));
        result.items = kept;
        result.refused += refused + goodVendors.refused;
    }

    const auto cashiersSum = _checksum(api, kGetAllCashiers, {});
    // Codes stored before the keyed digests (or under a key made anew) are replaced by a fresh download.
    if (force || differs(cashiersSum, "cashiers_checksum") || result.cashiers == 0 ||
        db_.cashierCodesStale()) {
        json cashiers = api.get(kGetAllCashiers);
        if (!cashiers.is_array()) unexpected("касиерите не са списък");
        objectList(cashiers, "касиерите");
        auto good = master_check::cashiers(cashiers);
        logWarnings(db_, good.warnings);
        const auto kept = static_cast<std::int64_t>(good.rows.size());
        if (!master_check::mayReplace(good.refused, kept, result.cashiers, minPercent))
            notReplaced("Списъкът на касиерите", "касиери", good.refused, kept, result.cashiers, minPercent,
                        good.warnings);
        db_.replaceCashiers(good.rows);
        db_.setSetting("cashiers_checksum", cashiersSum.value_or(""));
        result.cashiers = kept;
        result.refused += good.refused;
    }

    // Every request and message is checked before the first is stored; a refused one is neither stored
    // nor acknowledged, so the office offers it again (and the log names it again) until it is mended.
    json requests = api.get(kGetRequests, cash);
    if (requests.is_object()) requests = requests.value("result", json());
    auto goodRequests = master_check::requests(objectList(requests, "заявките"));
    logWarnings(db_, goodRequests.warnings);
    result.refused += goodRequests.refused;
    std::vector<std::string> transNums;
    for (const json& r : goodRequests.rows) {
        db_.putVelmRequest(r);
        transNums.push_back(textForm(r.value("trans_num", json())));
    }
    result.requests = static_cast<std::int64_t>(transNums.size());
    if (!transNums.empty()) {
        ordered_json ack;
        ack["cash_id"] = conf.cashId;
        ack["trans_nums"] = transNums;
        api.post(kRequestsResp, ack);
    }

    json messages = api.get(kGetMessages, cash);
    auto goodMessages = master_check::messages(objectList(messages, "съобщенията"));
    logWarnings(db_, goodMessages.warnings);
    result.refused += goodMessages.refused;
    const json& list = goodMessages.rows;
    if (!list.empty()) {
        db_.putMessages(list);
        ordered_json ack;
        ack["cash_id"] = conf.cashId;
        ack["msg_ids"] = ordered_json::array();
        for (const json& m : list)
            ack["msg_ids"].push_back(ordered_json(m.value("id", json())));
        api.post(kMessagesResp, ack);
    }
    result.messages = static_cast<std::int64_t>(list.size());

    db_.setSetting("last_sync", db_.now());
    return result;
}

// ---- one-key synchronisation

std::string SyncService::summary(const PushResult& push, const PullResult& pull) {
    std::vector<std::string> parts;
    if (push.sent > 0) parts.push_back("изпратени " + std::to_string(push.sent) + " документа");
    if (push.failed > 0) parts.push_back(std::to_string(push.failed) + " чакат");
    parts.push_back(std::to_string(pull.items) + " артикула, " + std::to_string(pull.cashiers) + " касиери");
    if (pull.requests > 0) parts.push_back(std::to_string(pull.requests) + " заявки от VELM");
    if (pull.messages > 0) parts.push_back(std::to_string(pull.messages) + " нови съобщения");
    if (pull.refused > 0) parts.push_back(std::to_string(pull.refused) + " отхвърлени реда (виж дневника)");
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += " · ";
        out += p;
    }
    return out;
}

Future<std::string> SyncService::syncAll() {
    Future<std::string> done;
    push().then([this, done](const Result<PushResult>& pushed) {
        if (!pushed.ok()) {
            done.settle(Result<std::string>::failure(pushed.error()));
            return;
        }
        pull(true).then([p = pushed.value(), done](const Result<PullResult>& pulled) {
            done.settle(pulled.ok() ? Result<std::string>::success(summary(p, pulled.value()))
                                    : Result<std::string>::failure(pulled.error()));
        });
    });
    return done;
}

// ---- background runs and the schedule

SyncService::Action SyncService::pushAction() {
    return [this](std::function<void(std::exception_ptr)> finished) {
        // The server did not answer the last call: a push after every sale would only fail again. The
        // schedule's next run tries it; until then the last error stays shown.
        if (unreachable_) {
            finished(nullptr);
            return;
        }
        push().then([finished](const Result<PushResult>& o) { finished(o.error()); });
    };
}

SyncService::Action SyncService::pushPullAction() {
    return [this](std::function<void(std::exception_ptr)> finished) {
        push().then([this, finished](const Result<PushResult>& o) {
            if (!o.ok()) {
                finished(o.error());
                return;
            }
            pull(false).then([finished](const Result<PullResult>& p) { finished(p.error()); });
        });
    };
}

void SyncService::quiet(Action action, std::function<void()> done) {
    action([this, done](std::exception_ptr error) {
        if (error) {
            const std::string text = errorText(error);
            lastError_ = text;
            try {
                db_.log("Синхронизация: " + text, "error");
            } catch (const std::exception&) {
                // The failure is still shown through lastError.
            }
        }
        refreshCount();
        if (done) done();
    });
}

void SyncService::refreshCount() {
    try {
        unsent_ = db_.unsentCount();
    } catch (const std::exception&) {
        // The previous count stays; the next refresh tries again.
    }
    _notify();
}

std::int64_t SyncService::periodMinutes(const std::optional<std::string>& setting) {
    const std::string text = setting && !setting->empty() ? *setting : "30";
    auto n = parseWholeNumber(trim(text));
    if (!n) return 30;
    if (*n < 1) return 1;
    return std::min<std::int64_t>(*n, 366 * 24 * 60); // a year at most keeps the timer's arithmetic sane
}

void SyncService::start() {
    stop();
    std::optional<std::string> minutes;
    try {
        minutes = db_.setting("sync_minutes");
    } catch (const std::exception&) {
        // The default period.
    }
    period_ = std::chrono::minutes(periodMinutes(minutes));
    timer_ = loop_.postDelayed(period_, [this, alive = alive_] {
        if (*alive) _tick();
    });
    refreshCount();
}

void SyncService::_tick() {
    timer_ = loop_.postDelayed(period_, [this, alive = alive_] {
        if (*alive) _tick();
    });
    quiet(pushPullAction());
}

void SyncService::stop() {
    timer_.cancel();
    timer_ = TimerHandle();
}

// ---- connection test

Future<std::string> SyncService::test(const std::string& server, const std::string& token,
                                      const std::string& cashId) {
    Future<std::string> future;
    tester_.push([this, server, token, cashId, future]() mutable {
        _post(std::move(future).settler(
            Result<std::string>::from([&] { return _test(server, token, cashId); })));
    });
    return future;
}

std::string SyncService::_test(const std::string& server, const std::string& token,
                               const std::string& cashId) {
    VelmApi api(server, token, options_.api);
    json payload = api.get(kGetAllItems, {{"cash_id", cashId}}, std::chrono::seconds(20));
    if (!payload.is_object()) unexpected("каталогът не е обект");
    auto items = payload.find("items");
    if (items == payload.end() || !items->is_array()) unexpected("каталогът няма списък \"items\"");
    if (!items->empty())
        return "Връзката е наред: каса " + cashId + " има " + std::to_string(items->size()) + " артикула";
    throw VelmError("Сървърът отговаря, но за каса " + cashId +
                    " няма нито един артикул — провери номера на касата");
}

} // namespace tavrik
