#pragma once
// The head office as velm-sim plays it: the catalogue, suppliers, cashiers, requests and messages it
// serves, everything the tills sent it, and the faults it is told to inject. Free of HTTP so that the
// server in main.cpp stays a thin layer; every method is safe from several threads.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace velmsim {

using nlohmann::json;
using Query = std::map<std::string, std::string>;

struct Reply {
    int status = 200;
    std::string body;
    // The body when it is kept by the office and shared by many answers (the catalogue): sent from
    // there, never copied per answer.
    std::shared_ptr<const std::string> shared;
    std::string contentType = "application/json; charset=utf-8";
    std::chrono::milliseconds delay{0};                       // wait this long before answering
    std::vector<std::pair<std::string, std::string>> headers; // besides the content type
    bool endless = false; // the body never ends: it streams until the client gives up
};

// One injected fault. "kind" is one of: "status" (an HTTP status, 500 unless given), "notjson" (a body
// that is not JSON), "badutf8" (a JSON body with bytes that are not UTF-8), "refuse" (the envelope of
// a refusal with "message"), "slow" (answers after "delay_ms"), "wrongtoken" (every token is wrong),
// "raw" (answers "status" with "body" as given), and the hostile ones: "deep" (an envelope whose data
// is nested "depth" arrays deep, 100000 unless given; a refusal unless "ok" is true), "endless" (a
// body that never ends), "gzipbomb" (a gzip body that inflates to "megabytes" MB, 100 unless given),
// "encoding" (an answer in the content encoding "encoding", "br" unless given), "large" (a valid answer
// of about "megabytes" MB in the form "form": "items" a plain catalogue of items with a description of
// 1 MiB each, "items_twice" the same with "items" given twice, "refusal" a refusal with a message that
// long). "method" limits it to
// one remote procedure; "times" to that many answers (absent = until the faults are cleared).
struct Fault {
    std::string kind;
    std::optional<std::string> method;
    std::optional<int> times;
    int status = 500;
    std::chrono::milliseconds delay{0};
    std::string message = "Отказано от централата";
    std::string body;
    int depth = 100000;
    bool okEnvelope = false;
    int megabytes = 100;
    std::string encoding = "br";
    std::string form = "items";

    static Fault fromJson(const json& j);           // throws std::invalid_argument on an unknown kind
    static Fault fromSpec(const std::string& spec); // "kind[:key=value,...]" from the command line
    json toJson() const;
};

class HeadOffice {
public:
    // state: the JSON state (see README.md); file: where the changes are saved (none = memory only).
    // Changes reach the file at most a second after they happen (a large push would otherwise rewrite
    // the whole file for every document), and at once on flush() and when the office goes away.
    HeadOffice(json state, std::string token, std::optional<std::filesystem::path> file);
    ~HeadOffice();
    HeadOffice(const HeadOffice&) = delete;
    HeadOffice& operator=(const HeadOffice&) = delete;

    // Writes the changes not saved yet.
    void flush();

    // A remote procedure under /EXECUTE/api/. verb is "GET" or "POST"; body is the raw request body.
    Reply api(const std::string& verb, const std::string& method, const Query& query,
              const std::string& body);

    // The control endpoint.
    json state() const;
    void mergeState(const json& patch); // each top-level key of patch replaces the state's
    void addRequests(const json& requests);
    void addMessages(const json& messages);
    json received(const std::optional<std::string>& method) const;
    void clearReceived();
    // Every remote call that passed the token check, oldest first: verb, method and query (no token).
    json calls() const;
    void clearCalls();
    void addFault(const Fault& f);
    json faults() const;
    void clearFaults();
    void generateItems(std::size_t count);

private:
    // The checksum of the catalogue a cash register gets, and of the cashiers.
    std::string _itemsChecksum(const std::string& cashId) const;
    std::string _cashiersChecksum() const;
    std::optional<Fault> _takeFault(const std::string& method);
    // The whole answer of getAllItems for a register, and the checksum of its payload: made once per
    // state of the catalogue and kept until it changes, since a big catalogue takes long to write out.
    struct CatalogueAnswer {
        std::shared_ptr<const std::string> body;
        std::string checksum;
    };
    const CatalogueAnswer& _catalogueAnswer(const std::string& cashId) const;
    // Whether the register gets the catalogue ("cashes" lists the registers that do, when given).
    bool _served(const std::string& cashId) const;
    json _pending(const char* list, const std::string& cashId) const;
    void _acknowledge(const char* list, const char* key, const std::string& cashId, const json& ids);
    void _record(const std::string& method, const json& body, bool duplicate);
    // Notes a change for the saver; _write() writes the file (mu_ held).
    void _save();
    void _write() const;
    void _saver();
    void _indexReceived();
    // The result of a remote procedure; an answer written already (the catalogue's) goes to answer.
    json _handle(const std::string& verb, const std::string& method, const Query& query, const json& body,
                 bool& refused, std::shared_ptr<const std::string>& answer);

    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool dirty_ = false;
    bool closing_ = false;
    std::thread saver_;
    json state_;
    // The keys of the documents accepted so far, to tell a document sent again at once.
    std::set<std::string> acceptedKeys_;
    std::string token_;
    std::optional<std::filesystem::path> file_;
    std::vector<Fault> faults_;
    json calls_ = json::array();
    // The catalogue's answers, for a register served the catalogue and for one that is not (index:
    // served), and the cashiers' checksum; emptied whenever the state changes from outside.
    mutable std::optional<CatalogueAnswer> catalogueAnswers_[2];
    mutable std::optional<std::string> cashierSum_;
};

// An envelope: {"status": "ok", "data": data}.
std::string ok(const json& data);
// A refusal: {"status": "error", "message": message}.
std::string refusal(const std::string& message);

// Today's date and the current time as the till writes them.
std::string today(int plusDays = 0);
std::string nowText();

} // namespace velmsim
