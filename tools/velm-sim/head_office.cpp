/*
 * Plays the server side of a cash register protocol out of one JSON document, state_. api() first
 * lets a queued fault replace or bend the answer, then checks the token, logs the call and hands
 * it to _handle(), which reads lists from the state or validates and records a posted document.
 * Its result goes back in the envelope made by ok() or refusal(), except the catalogue, whose
 * finished text is cached and shared. Public methods lock mu_, and the underscored helpers other
 * than _saver() rely on their caller holding it. Changes only set dirty_ through _save(), and a
 * background thread or flush() writes the file later.
 */
#include "head_office.h"

#include "demo.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <zlib.h>

namespace velmsim {

namespace {

// A gzip stream of that many blanks (JSON white space): a small answer that inflates without end.
std::string gzipOfBlanks(std::size_t size) {
    // In zlib, window bits of 15 plus 16 ask for the largest window and a gzip header and trailer
    // instead of the zlib ones.
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib cannot compress");
    // One block of 1 MiB is fed again and again, so the input takes the same memory however large
    // the size is.
    const std::string chunk(1 << 20, ' ');
    std::string out;
    char buf[1 << 16];
    std::size_t left = size;
    int flush = Z_NO_FLUSH;
    // The body runs at least once, so a size of 0 still reaches Z_FINISH and gives a complete,
    // empty gzip stream.
    do {
        const std::size_t n = std::min(left, chunk.size());
        left -= n;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        z.avail_in = static_cast<uInt>(n);
        // A full output buffer means deflate may hold more, so it is called again until it leaves
        // room. Only then is the input used up and next_in free to be set anew.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

// A valid answer of about megabytes MB (see Fault): written as text, so a big one costs little.
std::string largeAnswer(const std::string& form, std::size_t megabytes) {
    std::string out;
    // Room for the 1 MiB texts plus about 100 bytes of JSON around each, so the string need not
    // grow and copy itself on the way.
    out.reserve((megabytes << 20) + megabytes * 100 + 100);
    if (form == "refusal") {
        out += R"({"status":"error","message":")";
        out.append(megabytes << 20, 'y');
        return out += "\"}";
    }
    // "items_twice" opens with an empty "items" and then gives the filled one under the same key.
    // It is written by hand because a json object cannot hold a key twice.
    out += form == "items_twice" ? R"({"status":"ok","data":{"items":[],"items":[)"
                                 : R"({"status":"ok","data":{"vendors":[],"items":[)";
    // One item per megabyte: the first has id 1 and num 101, the third id 3 and num 103. The
    // description alone makes up the 1 MiB.
    for (std::size_t i = 1; i <= megabytes; ++i) {
        if (i > 1) out += ',';
        out += R"({"id":)";
        out += std::to_string(i);
        out += R"(,"num":)";
        out += std::to_string(100 + i);
        out += R"(,"nm":"Артикул","descr":")";
        out.append(std::size_t{1} << 20, 'x');
        out += "\"}";
    }
    return out += "]}}";
}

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

// Compact output. With the replace handler, bytes that are not UTF-8 become U+FFFD, where the
// default handler would throw in the middle of an answer.
std::string dumpSafe(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text form of a value: a text as it is, anything else as JSON.
std::string textOf(const json& j) {
    return j.is_string() ? j.get<std::string>() : dumpSafe(j);
}

// Each byte is mixed in by XOR and then a multiplication that wraps at 64 bits. The bytes are read
// as unsigned char, since a negative char would be sign-extended and change the upper bits.
// Padding to 16 hex digits keeps leading zeros, so the text has the same length for any input.
std::string fnv1a(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    std::ostringstream out;
    out << std::hex << std::setw(16) << std::setfill('0') << h;
    return out.str();
}

// A row's sum in cents as the fiscal device makes it: the price in cents times the quantity in thousandths,
// rounded half away from zero on the exact product. The product of the doubles would not do: 9.45 × 1.9 is
// 17.955 on paper (17.96) but 17.95499… in binary (17.95).
std::int64_t rowCents(double qty, double price) {
    // For 1.9 at 9.45 this is 1900 × 945 = 1795500. Adding 500 and dividing by 1000 gives 1796
    // cents. Integer division cuts toward zero, so a negative row needs -500 instead to round the
    // same way: -1795500 becomes -1796.
    const std::int64_t exact = std::llround(qty * 1000) * std::llround(price * 100); // cents × 1000
    return (exact >= 0 ? exact + 500 : exact - 500) / 1000;
}

// Raised by a validation; its text is the server's explanation.
struct Rejected {
    // Thrown by need() and caught in _handle(), which stores it as the entry's "reason" and puts
    // it in the answer.
    std::string why;
};

// A missing key gives a shared null, so callers can test the type without asking first whether the
// key exists. The result refers into body and must not outlive it.
const json& member(const json& body, const char* key) {
    static const json none;
    auto it = body.find(key);
    return it == body.end() ? none : *it;
}

void need(bool ok, const std::string& why) {
    if (!ok) throw Rejected{why};
}

// Numbers pass as well as texts, since textOf() turns 17 into "17". A missing field, null and the
// empty text are refused.
std::string needText(const json& body, const char* key) {
    const json& v = member(body, key);
    need(!v.is_null() && !textOf(v).empty(), std::string("Липсва поле \"") + key + "\"");
    return textOf(v);
}

// Throws Rejected at the first rule broken, so the order of the checks decides which explanation
// the till gets.
void checkRetail(const json& r) {
    need(r.is_object(), "Бонът не е обект");
    needText(r, "pos_code");
    needText(r, "num");
    needText(r, "for_date");
    need(member(r, "currency") == "EUR", "Непозната валута");
    const json& rows = member(r, "rows");
    need(rows.is_array() && !rows.empty(), "Бонът няма редове");
    // Rows are rounded one by one and then added. Two rows of 17.955 make 1796 + 1796 = 3592
    // cents, not the 3591 that rounding their sum would give.
    std::int64_t total = 0; // cents
    for (const json& row : rows) {
        need(row.is_object(), "Ред на бона не е обект");
        need(member(row, "item_num").is_string(), "Ред без \"item_num\"");
        for (const char* k : {"quantity", "single_price", "single_price_no_vat", "single_vat"})
            need(member(row, k).is_number(), std::string("Ред без числово \"") + k + "\"");
        const json& tax = member(row, "row_tax_deal");
        need(tax == "А" || tax == "Б", "Непозната данъчна група");
        // Both keys were checked as numbers above. That matters, because operator[] on a const
        // json needs the key to exist.
        total += rowCents(row["quantity"].get<double>(), row["single_price"].get<double>());
    }
    for (const char* k : {"total_price_with_vat", "total_vat", "total_price", "total_price_paid"})
        need(member(r, k).is_number(), std::string("Липсва числово \"") + k + "\"");
    // Both sides are whole cents, so the comparison is exact and a difference of one cent refuses
    // the receipt.
    need(total == std::llround(r["total_price_with_vat"].get<double>() * 100),
         "Сумата на бона не отговаря на редовете");
}

void checkReport(const json& r) {
    need(r.is_object(), "Отчетът не е обект");
    needText(r, "pos_code");
    needText(r, "z_num");
    needText(r, "serial_num");
}

// An empty object passes here. checkStoreIn() refuses it on its own, while checkCashRequest() lets
// it through.
void checkItems(const json& items) {
    need(items.is_object(), "\"items\" не е обект");
    for (const auto& [code, qty] : items.items())
        need(qty.is_number(), "Количеството на " + code + " не е число");
}

void checkCashRequest(const json& r) {
    need(r.is_object(), "Документът не е обект");
    needText(r, "cash_id");
    needText(r, "for_date");
    static const std::set<std::string> kinds{"tavrik_request", "revision", "waste", "return", "stay"};
    // A missing "tp" becomes the text "null", which is not in the set, so it is refused like an
    // unknown kind.
    need(kinds.count(textOf(member(r, "tp"))) == 1, "Непознат вид документ");
    checkItems(member(r, "items"));
}

void checkStoreIn(const json& r) {
    need(r.is_object(), "Доставката не е обект");
    needText(r, "cash_id");
    needText(r, "for_date");
    needText(r, "vendor_id");
    checkItems(member(r, "items"));
    need(!r["items"].empty(), "Доставката няма редове");
}

// A missing key and null both count as absent, but an empty text is a value and is returned.
std::optional<std::string> optionalText(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return textOf(*it);
}

} // namespace

// The keys come out sorted, "data" before "status". _catalogueAnswer() writes the same envelope by
// hand, so a change to the form here has to be made there too.
std::string ok(const json& data) {
    return dumpSafe(json{{"status", "ok"}, {"data", data}});
}

std::string refusal(const std::string& message) {
    return dumpSafe(json{{"status", "error"}, {"message", message}});
}

namespace {
// The local time t in a strftime format.
std::string localText(std::time_t t, const char* format) {
    // The _s and _r variants fill a tm of the caller's own. Plain localtime shares one buffer
    // between threads. Note that their arguments come in opposite order.
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    std::ostringstream out;
    out << std::put_time(&tm, format);
    return out.str();
}
} // namespace

std::string today(int plusDays) {
    // A day is counted as 86400 seconds, and a negative plusDays gives a date in the past.
    return localText(std::time(nullptr) + static_cast<std::time_t>(plusDays) * 86400, "%Y-%m-%d");
}

std::string nowText() {
    return localText(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
}

// Options left out keep the defaults of the Fault struct, apart from the status. The ranges at the
// end are checked for each kind, even one that does not use the value, so api() can cast depth and
// megabytes to unsigned sizes.
Fault Fault::fromJson(const json& j) {
    static const std::set<std::string> kinds{"status",  "notjson",    "badutf8",  "refuse",
                                             "slow",    "wrongtoken", "raw",      "deep",
                                             "endless", "gzipbomb",   "encoding", "large"};
    Fault f;
    // A missing kind becomes the empty text and is refused as unknown.
    f.kind = j.value("kind", "");
    if (kinds.count(f.kind) == 0) throw std::invalid_argument("unknown fault kind: " + f.kind);
    if (auto m = optionalText(j, "method")) f.method = *m;
    if (j.contains("times") && !j["times"].is_null()) f.times = j["times"].get<int>();
    // "raw" answers 200 unless told otherwise, so that a given body looks like a normal answer.
    // The other kinds take 500, which only "status" uses.
    f.status = j.value("status", f.kind == "raw" ? 200 : 500);
    f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    f.message = j.value("message", f.message);
    f.body = j.value("body", "");
    f.depth = j.value("depth", f.depth);
    f.okEnvelope = j.value("ok", false);
    f.megabytes = j.value("megabytes", f.megabytes);
    f.encoding = j.value("encoding", f.encoding);
    f.form = j.value("form", f.form);
    if (f.depth < 0 || f.depth > 100'000'000) throw std::invalid_argument("depth must be 0..100000000");
    if (f.megabytes < 1 || f.megabytes > 4096) throw std::invalid_argument("megabytes must be 1..4096");
    if (f.encoding.empty()) throw std::invalid_argument("encoding must not be empty");
    if (f.form != "items" && f.form != "items_twice" && f.form != "refusal")
        throw std::invalid_argument("form must be items, items_twice or refusal");
    return f;
}

// Turns the text into the JSON that fromJson() reads, so both ways in share its checks.
// "slow:delay_ms=2000,times=3" becomes kind "slow", delay_ms 2000 and times 3.
Fault Fault::fromSpec(const std::string& spec) {
    json j;
    auto colon = spec.find(':');
    // Without a colon find() returns npos, and substr() then takes the whole text as the kind.
    j["kind"] = spec.substr(0, colon);
    if (colon != std::string::npos) {
        std::istringstream rest(spec.substr(colon + 1));
        std::string pair;
        // Options are cut at each comma, so a value cannot contain one. Only the first '=' of an
        // option splits it, so a value may contain more of them.
        while (std::getline(rest, pair, ',')) {
            auto eq = pair.find('=');
            if (eq == std::string::npos) throw std::invalid_argument("fault option without '=': " + pair);
            std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
            // These are stored as numbers because fromJson() reads them as int, and the JSON
            // library throws when asked to read a text as a number. A new numeric option has to be
            // added here as well.
            if (key == "times" || key == "status" || key == "delay_ms" || key == "depth" ||
                key == "megabytes")
                j[key] = std::stoi(value);
            else if (key == "ok")
                j[key] = value == "true" || value == "1";
            else
                j[key] = value;
        }
    }
    return fromJson(j);
}

json Fault::toJson() const {
    json j{{"kind", kind}, {"status", status}, {"delay_ms", delay.count()}, {"message", message}};
    // An absent method or times is written as null, which fromJson() reads as absent again.
    j["method"] = method ? json(*method) : json();
    j["times"] = times ? json(*times) : json();
    if (!body.empty()) j["body"] = body;
    return j;
}

HeadOffice::HeadOffice(json state, std::string token, std::optional<std::filesystem::path> file)
    : state_(std::move(state))
    , token_(std::move(token))
    , file_(std::move(file)) {
    // Missing lists, and members of the wrong type, become empty arrays, so the other methods can
    // loop over them and append without checking.
    for (const char* list : {"items", "vendors", "cashiers", "requests", "messages", "received"})
        if (!state_.contains(list) || !state_[list].is_array()) state_[list] = json::array();
    if (!state_.contains("next_id")) state_["next_id"] = 1;
    _indexReceived();
    // Written before the thread starts: if the file cannot be written, the exception leaves the
    // constructor while there is no running thread yet. Destroying a joinable std::thread would
    // end the program.
    _write();
    if (file_) saver_ = std::thread([this] { _saver(); });
}

HeadOffice::~HeadOffice() {
    {
        // Set under the lock so that the saver cannot test closing_, miss the change and then go
        // to sleep after the notification has passed.
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    changed_.notify_all();
    if (saver_.joinable()) saver_.join();
    // The saver has ended by now, so changes it left are written here. An exception that escaped a
    // destructor would end the program.
    try {
        flush();
    } catch (const std::exception&) {
        // Nothing more can be done about a file that cannot be written at the end.
    }
}

// Rebuilds the set from the log, so documents accepted before a restart, or brought in by
// mergeState(), are still recognised when they are sent again. Refused entries carry no key and
// are passed over.
void HeadOffice::_indexReceived() {
    acceptedKeys_.clear();
    if (!state_["received"].is_array()) return;
    for (const json& seen : state_["received"])
        if (seen.is_object() && seen.value("accepted", false) && seen.contains("key") &&
            seen["key"].is_string())
            acceptedKeys_.insert(seen["key"].get<std::string>());
}

// If _write() throws, dirty_ stays true and the changes remain due for the next attempt.
void HeadOffice::flush() {
    std::lock_guard lock(mu_);
    if (!dirty_) return;
    _write();
    dirty_ = false;
}

// Holds mu_ except while waiting, so calls to the office pause during a write but not during the
// second of gathering.
void HeadOffice::_saver() {
    std::unique_lock lock(mu_);
    while (!closing_) {
        changed_.wait(lock, [&] { return dirty_ || closing_; });
        // Changes still unsaved at this point are left to the flush() in the destructor.
        if (closing_) break;
        // Changes that follow within a second are saved together.
        changed_.wait_for(lock, std::chrono::seconds(1), [&] { return closing_; });
        // flush() may have written the changes while the lock was released.
        if (!dirty_) continue;
        try {
            _write();
            dirty_ = false;
        } catch (const std::exception& e) {
            // dirty_ is still true, so the loop tries again after another second instead of giving
            // up on the file.
            std::cerr << "velm-sim: " << e.what() << std::endl;
        }
    }
}

// The first fault that fits, in the order they were added, is used. One without "times" stays in
// the list and so hides later faults for the same method.
std::optional<Fault> HeadOffice::_takeFault(const std::string& method) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->method && *it->method != method) continue;
        // Copied first, because erase() destroys the element. With times 2 the first call leaves
        // 1, and the second brings it to 0 and removes the fault after its last use.
        Fault f = *it;
        if (it->times && --*it->times <= 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

Reply HeadOffice::api(const std::string& verb, const std::string& method, const Query& query,
                      const std::string& rawBody) {
    // Held for the whole call. A delay is only noted in the reply and not waited for here, so a
    // slow answer does not hold up other calls.
    std::lock_guard lock(mu_);
    Reply reply;
    bool wrongToken = false;
    // Faults come before the token check, so a call with a wrong token uses one up too. Calls
    // answered by a fault that returns here do not appear in calls().
    if (auto fault = _takeFault(method)) {
        const Fault& f = *fault;
        if (f.kind == "status") {
            reply.status = f.status;
            reply.body = "Internal Server Error";
            reply.contentType = "text/plain";
            return reply;
        }
        if (f.kind == "notjson") {
            reply.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
            reply.contentType = "text/html";
            return reply;
        }
        if (f.kind == "badutf8") {
            // The bytes FF and FE occur nowhere in UTF-8. The text is written by hand because
            // dumpSafe() would replace them.
            reply.body = "{\"status\":\"ok\",\"data\":\"\xff\xfe\"}";
            return reply;
        }
        if (f.kind == "refuse") {
            reply.body = refusal(f.message);
            return reply;
        }
        if (f.kind == "raw") {
            reply.status = f.status;
            reply.body = f.body;
            return reply;
        }
        if (f.kind == "deep") {
            // Built as plain text, so the office never has to hold or walk a json value nested
            // this deep. With depth 3 the data is [[[]]].
            const auto n = static_cast<std::size_t>(f.depth);
            reply.body =
                std::string(f.okEnvelope ? R"({"status":"ok","data":)" : R"({"status":"error","data":)") +
                std::string(n, '[') + std::string(n, ']') + "}";
            return reply;
        }
        if (f.kind == "endless") {
            reply.endless = true;
            return reply;
        }
        if (f.kind == "gzipbomb") {
            reply.headers.emplace_back("Content-Encoding", "gzip");
            reply.body = gzipOfBlanks(static_cast<std::size_t>(f.megabytes) * 1024 * 1024);
            return reply;
        }
        if (f.kind == "large") {
            reply.body = largeAnswer(f.form, static_cast<std::size_t>(f.megabytes));
            return reply;
        }
        if (f.kind == "encoding") {
            // Only the header names the encoding. The body stays plain JSON, an envelope with an
            // empty list.
            reply.headers.emplace_back("Content-Encoding", f.encoding);
            reply.body = ok(json::array());
            return reply;
        }
        // "wrongtoken" and "slow" do not answer by themselves: the call goes on below, with the
        // token counted as wrong or with the delay set on the real answer.
        if (f.kind == "wrongtoken") wrongToken = true;
        if (f.kind == "slow") reply.delay = f.delay;
    }
    // The refusal goes out with HTTP status 200. Only the envelope tells the till that it failed.
    auto token = query.find("token");
    if (wrongToken || token == query.end() || token->second != token_) {
        reply.body = refusal("Невалиден API ключ на касата");
        return reply;
    }
    json shownQuery = json::object();
    for (const auto& [k, v] : query)
        if (k != "token") shownQuery[k] = v;
    // Logged before the body is parsed, so a POST whose body is not JSON is listed as well.
    calls_.push_back(json{{"verb", verb}, {"method", method}, {"query", shownQuery}});
    json body;
    if (verb == "POST") {
        // With exceptions turned off, bad JSON gives a discarded value, which has to be tested
        // before anything else uses it.
        body = json::parse(rawBody, nullptr, false);
        if (body.is_discarded()) {
            reply.body = refusal("Тялото на заявката не е JSON");
            return reply;
        }
    }
    bool refused = false;
    std::shared_ptr<const std::string> answer;
    // _handle() has three ways to answer: data for ok(), a text with refused set for refusal(), or
    // a finished answer in the shared pointer. In the last case result is null and ignored.
    json result = _handle(verb, method, query, body, refused, answer);
    if (answer)
        reply.shared = std::move(answer);
    else
        reply.body = refused ? refusal(result.get<std::string>()) : ok(result);
    return reply;
}

json HeadOffice::_handle(const std::string& verb, const std::string& method, const Query& query,
                         const json& body, bool& refused, std::shared_ptr<const std::string>& answer) {
    // Sets the flag and hands back the explanation, so a refusal can be a single return statement.
    // api() puts it in the envelope.
    auto refuse = [&](const std::string& why) {
        refused = true;
        return json(why);
    };
    auto param = [&](const char* key) -> std::optional<std::string> {
        auto it = query.find(key);
        if (it == query.end()) return std::nullopt;
        return it->second;
    };
    // An office whose system predates checksums ("checksums": false) ignores the flag.
    const bool checksum =
        param("checksum") == std::optional<std::string>("1") && state_.value("checksums", true);
    // The name is checked before the verb, so an unknown method is reported as unknown whichever
    // verb it came with. A new method must be in one of these sets to get past the checks.
    static const std::set<std::string> gets{kGetAllItems, kGetAllCashiers, kGetRequests, kGetMessages};
    static const std::set<std::string> posts{kRequestsResp, kMessagesResp, kSetRetail,
                                             kSetReport,    kCashRequests, kStoreIn};
    if (gets.count(method) == 0 && posts.count(method) == 0) return refuse("Непознат метод " + method);
    if (gets.count(method) == 1 && verb != "GET") return refuse("Методът " + method + " се вика с GET");
    if (posts.count(method) == 1 && verb != "POST") return refuse("Методът " + method + " се вика с POST");

    if (method == kGetAllCashiers) {
        // ok() wraps this once more, so the till receives
        // {"data":{"data":"<checksum>"},"status":"ok"}.
        if (checksum) return json{{"data", _cashiersChecksum()}};
        return state_["cashiers"];
    }

    if (method == kGetAllItems || method == kGetRequests || method == kGetMessages) {
        auto cash = param("cash_id");
        if (!cash || cash->empty()) return refuse("Липсва номер на каса (cash_id)");
        if (method == kGetAllItems) {
            if (checksum) return json{{"data", _itemsChecksum(*cash)}};
            answer = _catalogueAnswer(*cash).body;
            return json();
        }
        // Two switches in the state vary the form: "empty_as_null" sends null in place of an empty
        // list, and "requests_form" set to "result" puts the requests, or that null, inside
        // {"result": ...}.
        const bool asNull = state_.value("empty_as_null", false);
        json list = _pending(method == kGetRequests ? "requests" : "messages", *cash);
        json out = list.empty() && asNull ? json() : list;
        if (method == kGetRequests && state_.value("requests_form", "array") == "result")
            return json{{"result", out}};
        // Sending marks nothing. The same entries are served again until the till acknowledges
        // them.
        return out;
    }

    // Everything below is a document the till sends.
    if (method == kRequestsResp || method == kMessagesResp) {
        const bool requests = method == kRequestsResp;
        const char* key = requests ? "trans_nums" : "msg_ids";
        if (!body.is_object() || member(body, "cash_id").is_null() || !member(body, key).is_array()) {
            // _record() writes each entry as accepted, so the line below corrects the one just
            // added.
            _record(method, body, false);
            state_["received"].back()["accepted"] = false;
            _save();
            return refuse(std::string("Потвърждението няма \"cash_id\" или \"") + key + "\"");
        }
        _acknowledge(requests ? "requests" : "messages", requests ? "trans_num" : "id",
                     textOf(body["cash_id"]), body[key]);
        _record(method, body, false);
        _save();
        return "OK";
    }

    // Duplicates (the till did not hear the answer and sent again) are accepted once more and marked.
    auto keyOf = [&](std::initializer_list<const char*> keys) {
        // A receipt gives the method and its three fields joined by '|', such as
        // "...setRetail|1|A5|17". The bars keep 1 and 12 apart from 11 and 2, and a missing field
        // adds "null".
        std::string k = method;
        for (const char* name : keys)
            k += "|" + textOf(member(body, name));
        return k;
    };
    std::string docKey;
    try {
        if (method == kSetRetail) {
            checkRetail(body);
            docKey = keyOf({"pos_code", "serial_num", "num"});
        } else if (method == kSetReport) {
            checkReport(body);
            docKey = keyOf({"pos_code", "serial_num", "z_num"});
        } else if (method == kCashRequests) {
            checkCashRequest(body);
            docKey = keyOf({"cash_id", "tp", "id", "num"});
        } else {
            checkStoreIn(body);
            docKey = keyOf({"cash_id", "id", "num"});
        }
    } catch (const Rejected& r) {
        // The entry gets no key and nothing enters acceptedKeys_, so the same document sent again
        // after a correction counts as new and not as a duplicate.
        _record(method, body, false);
        json& entry = state_["received"].back();
        entry["accepted"] = false;
        entry["reason"] = r.why;
        _save();
        // A refused receipt or report is told in the payload, as the office's system does; other
        // documents are refused in the envelope.
        if (method == kSetRetail) return "Бонът е отхвърлен: " + r.why;
        if (method == kSetReport) return json{{"status", "error"}, {"message", r.why}};
        return refuse(r.why);
    }
    // insert() reports false in second when the key was already there, so one step both tests and
    // remembers it.
    const bool duplicate = !acceptedKeys_.insert(docKey).second;
    _record(method, body, duplicate);
    // Kept in the log so that _indexReceived() can restore the set from a saved state.
    state_["received"].back()["key"] = docKey;
    // A duplicate takes a new id as well: if the first sending got 7, the repeat gets 8 or higher.
    std::int64_t id = state_["next_id"].get<std::int64_t>();
    state_["next_id"] = id + 1;
    state_["received"].back()["id"] = id;
    _save();
    if (method == kSetRetail) return "OK";
    if (method == kSetReport) return json{{"status", "ok"}, {"id", id}};
    return json{{"id", id}};
}

bool HeadOffice::_served(const std::string& cashId) const {
    // Without a "cashes" list each register is served. An empty list serves none. Entries are
    // compared as text, so 1 and "1" name the same register.
    if (!state_.contains("cashes") || !state_["cashes"].is_array()) return true;
    for (const json& c : state_["cashes"])
        if (textOf(c) == cashId) return true;
    return false;
}

const HeadOffice::CatalogueAnswer& HeadOffice::_catalogueAnswer(const std::string& cashId) const {
    const bool served = _served(cashId);
    // Registers differ only in whether they are served, so two slots are enough. The reference
    // returned lasts until the slot is reset, whereas a Reply holding the shared pointer keeps its
    // text alive after that.
    auto& kept = catalogueAnswers_[served ? 1 : 0];
    if (!kept) {
        // Written as ok() writes {"items", "vendors"} in the envelope (keys in sorted order), without
        // copying the lists into a document of their own first.
        auto body = std::make_shared<std::string>(R"({"data":)");
        // Marks where the payload begins, behind {"data":. The checksum covers the payload alone,
        // not the envelope.
        const std::size_t from = body->size();
        if (served) {
            *body += R"({"items":)";
            *body += dumpSafe(state_["items"]);
            *body += R"(,"vendors":)";
            *body += dumpSafe(state_["vendors"]);
            *body += "}";
        } else
            *body += R"({"items":[],"vendors":[]})";
        // This view points into the string, and appending may move the text, so the checksum has
        // to be taken before the envelope is closed.
        const std::string_view payload = std::string_view(*body).substr(from);
        const std::string checksum = fnv1a(payload);
        *body += R"(,"status":"ok"})";
        kept = CatalogueAnswer{std::move(body), checksum};
    }
    return *kept;
}

json HeadOffice::_pending(const char* list, const std::string& cashId) const {
    json out = json::array();
    for (const json& entry : state_[list]) {
        if (!entry.is_object() || entry.value("acked", false)) continue;
        // An entry without "cash_id" is meant for all registers. One that has it goes only to the
        // register named.
        if (auto cash = optionalText(entry, "cash_id"); cash && *cash != cashId) continue;
        // The "acked" and "cash_id" bookkeeping is removed from a copy, and the state keeps both.
        json copy = entry;
        copy.erase("acked");
        copy.erase("cash_id");
        out.push_back(std::move(copy));
    }
    return out;
}

void HeadOffice::_acknowledge(const char* list, const char* key, const std::string& cashId, const json& ids) {
    // Ids are compared as text, so a till that sends "7" acknowledges an entry stored with 7. Ids
    // that match nothing are ignored.
    std::set<std::string> wanted;
    for (const json& id : ids)
        wanted.insert(textOf(id));
    for (json& entry : state_[list]) {
        if (!entry.is_object()) continue;
        if (auto cash = optionalText(entry, "cash_id"); cash && *cash != cashId) continue;
        // The entry stays in the state and is only hidden from _pending(). For one without
        // "cash_id", the first register to acknowledge it settles it for all of them.
        if (auto k = optionalText(entry, key); k && wanted.count(*k) == 1) entry["acked"] = true;
    }
}

void HeadOffice::_record(const std::string& method, const json& body, bool duplicate) {
    json& log = state_["received"];
    // Callers amend the new entry through back() and then call _save(). seq follows the length of
    // the log, so it starts at 1 again after clearReceived().
    json entry{{"seq", log.size() + 1}, {"at", nowText()},        {"method", method},
               {"accepted", true},      {"duplicate", duplicate}, {"body", body}};
    log.push_back(std::move(entry));
}

void HeadOffice::_save() {
    // Without a file nothing is ever marked dirty, so the saver and flush() have nothing to do.
    if (!file_) return;
    dirty_ = true;
    changed_.notify_all();
}

void HeadOffice::_write() const {
    if (!file_) return;
    // The state goes to a neighbouring file that then replaces the real one, so a write that fails
    // halfway leaves the previous state in place.
    auto tmp = *file_;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << state_.dump(1, ' ', false, json::error_handler_t::replace) << '\n';
        if (!out) throw std::runtime_error("cannot write the state file " + tmp.string());
    }
    // Done after the block above has closed the stream, since Windows does not rename a file that
    // is still open this way.
    std::filesystem::rename(tmp, *file_);
}

json HeadOffice::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

void HeadOffice::mergeState(const json& patch) {
    if (!patch.is_object()) throw std::invalid_argument("the state patch must be a JSON object");
    std::lock_guard lock(mu_);
    // A key's whole value is replaced, not merged: a patch with "items" drops all the old items,
    // and keys it does not name stay as they are.
    for (const auto& [k, v] : patch.items())
        state_[k] = v;
    // The patch may have changed items, vendors, cashes, cashiers or received, so whatever was
    // derived from them is dropped or rebuilt before the lock is released.
    for (auto& kept : catalogueAnswers_)
        kept.reset();
    cashierSum_.reset();
    _indexReceived();
    _save();
}

void HeadOffice::addRequests(const json& requests) {
    std::lock_guard lock(mu_);
    // A single request may be given without an array around it. New entries have no "acked" unless
    // given one, so they are pending at once.
    for (const json& r : requests.is_array() ? requests : json::array({requests}))
        state_["requests"].push_back(r);
    _save();
}

void HeadOffice::addMessages(const json& messages) {
    std::lock_guard lock(mu_);
    for (const json& m : messages.is_array() ? messages : json::array({messages}))
        state_["messages"].push_back(m);
    _save();
}

json HeadOffice::received(const std::optional<std::string>& method) const {
    std::lock_guard lock(mu_);
    if (!method) return state_["received"];
    json out = json::array();
    for (const json& r : state_["received"])
        if (r.value("method", "") == *method) out.push_back(r);
    return out;
}

void HeadOffice::clearReceived() {
    std::lock_guard lock(mu_);
    state_["received"] = json::array();
    // Emptied together with the log, so a document sent again afterwards counts as new. next_id
    // goes on from where it was.
    acceptedKeys_.clear();
    _save();
}

json HeadOffice::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void HeadOffice::clearCalls() {
    std::lock_guard lock(mu_);
    // The calls are held outside state_, so they are not saved and there is nothing to mark for
    // the saver.
    calls_ = json::array();
}

void HeadOffice::addFault(const Fault& f) {
    std::lock_guard lock(mu_);
    faults_.push_back(f);
}

json HeadOffice::faults() const {
    std::lock_guard lock(mu_);
    json out = json::array();
    // _takeFault() counts down in the stored fault, so "times" here shows how many answers are
    // left.
    for (const Fault& f : faults_)
        out.push_back(f.toJson());
    return out;
}

void HeadOffice::clearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

void HeadOffice::generateItems(std::size_t count) {
    std::lock_guard lock(mu_);
    // Replaces the items and keeps the suppliers, whose number bounds the vendor ids given out.
    // Only the catalogue's answers depend on the items, so the cashiers' checksum can stay.
    state_["items"] = largeCatalogue(count, state_["vendors"].size());
    for (auto& kept : catalogueAnswers_)
        kept.reset();
    _save();
}

std::string HeadOffice::_itemsChecksum(const std::string& cashId) const {
    // The first request builds the whole answer even though only the checksum is sent. A download
    // that follows reuses it, so both describe the same bytes.
    return _catalogueAnswer(cashId).checksum;
}

std::string HeadOffice::_cashiersChecksum() const {
    // Worked out on the first request and kept until mergeState(), the one method here that can
    // change the cashiers once the office exists.
    if (!cashierSum_) cashierSum_ = fnv1a(dumpSafe(state_["cashiers"]));
    return *cashierSum_;
}

} // namespace velmsim
