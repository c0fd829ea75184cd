#pragma once
// The client of the head office's server (Velm): remote procedures addressed by dotted method names
// under one path, the API token in every query, and one JSON envelope around every answer.
//
// A client is cheap: the synchronisation service makes a fresh one for each run from the settings in
// force, and the connection test makes one from the values typed on the settings screen.

#include "velm/json_limits.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrik {

// The failure of the server client and of the synchronisation: a Bulgarian text fit to show a cashier
// or to write to the events log, and nothing else.
class VelmError : public std::runtime_error {
public:
    explicit VelmError(const std::string& message)
        : std::runtime_error(message) {}
};

// The server could not be reached at all: no connection, no such host, or no answer in time.
class VelmUnreachable : public VelmError {
public:
    using VelmError::VelmError;
};

// The body of an answer as it arrives, for a reader that parses it as a stream (VelmApi::getStream): a
// stream buffer whose reading waits for the next bytes of the transfer when it has read all that came.
// Every byte from the start is kept until the reader lets go of them, so that a reader that gives up
// early can still have the answer read as a whole document.
class BodyStream : public std::streambuf {
public:
    // The bytes read so far are not needed any more: from now on each part goes once it is read.
    void letGo() { keep_ = false; }
    // The next bytes not read yet, all that are at hand, counted as read; waits for the transfer when
    // every byte that came was read. Empty at the end of the answer. The bytes stay valid until the
    // next read.
    std::string_view next();

protected:
    int_type underflow() override;

private:
    friend class VelmApi;
    std::string buffer_; // what arrived and is kept: from the start while kept, else the part being read
    bool keep_ = true;
    // Waits for more bytes of the transfer into buffer_ (which it empties first unless kept); false at
    // the end of the answer.
    std::function<bool(std::string&, bool keep)> fill_;
};

struct VelmTransfer;

class VelmApi {
public:
    // Query parameters in their order; a later parameter of the same name replaces an earlier one.
    using Query = std::vector<std::pair<std::string, std::string>>;

    struct Options {
        // The length of one second of the time limits. Tests shorten it so that the 20, 30 and 60
        // second limits run out in milliseconds; the till always uses a real second.
        std::chrono::milliseconds second{1000};
        // When given and set, a call in progress is abandoned (the owner is going away).
        const std::atomic<bool>* cancel = nullptr;
    };

    static constexpr std::chrono::seconds defaultGetLimit{60};
    static constexpr std::chrono::seconds postLimit{30};

    VelmApi(std::string_view baseAddress, std::string token);
    VelmApi(std::string_view baseAddress, std::string token, Options options);

    // The address as configured: blanks around it, any query or fragment and every trailing "/" removed.
    const std::string& base() const { return base_; }

    // base + "/EXECUTE/api/" + method, with a fresh query: "token" first, then the given parameters,
    // encoded as an HTML form encodes them (a blank becomes "+").
    std::string uri(std::string_view method, const Query& query = {}) const;

    // GET of the method; waits at most the time limit for the whole answer. The payload of the
    // envelope, or VelmError.
    nlohmann::json get(std::string_view method, const Query& query = {},
                       std::chrono::seconds timeLimit = defaultGetLimit) const;
    // The same GET, its answer's text given as it came, for a reader that parses it as a stream: only
    // a text that passed the envelope's checks of the text itself (strict UTF-8, nesting depth); the
    // payload is then read from it, or its error taken, by _unwrap. maxBytes is the largest answer
    // taken: above json_limits::kMaxAnswerBytes only for a caller that reads the answer as a stream and
    // refuses a large one it cannot so read.
    std::string getText(std::string_view method, const Query& query = {},
                        std::chrono::seconds timeLimit = defaultGetLimit,
                        std::size_t maxBytes = json_limits::kMaxAnswerBytes) const;
    // The same GET, its answer handed to read as it arrives, so that it is never held whole: the
    // transfer runs while read pulls the bytes (its time limit counts the time spent waiting for the
    // server, not the time read spends on what came). read gives true when it took the answer (it read
    // it to its end); then none is returned, or the transfer's failure thrown. False: the answer is
    // read whole after all and its text returned, checked as getText checks it; fetched again when read
    // let go of its beginning, or when the connection broke after that (a server may give up on a reader
    // that keeps it waiting). A status other than 200 fails as in getText.
    std::optional<std::string> getStream(std::string_view method, const Query& query,
                                         std::chrono::seconds timeLimit, std::size_t maxBytes,
                                         const std::function<bool(BodyStream&)>& read) const;
    // POST of the body as JSON to the method (token only in the query); at most 30 s. The body's keys
    // go in their order.
    nlohmann::json post(std::string_view method, const nlohmann::ordered_json& body) const;

    // The payload of an answer with this status and body, or VelmError. Only status 200 is success;
    // its body must be strict UTF-8 JSON in the envelope {"status": "ok", "data": payload}.
    nlohmann::json _unwrap(long status, std::string_view body) const;

    // A server-given text with the token blanked out, should the server ever echo it.
    std::string redact(std::string text) const;

private:
    // Throws the envelope's error for a text that is not strict UTF-8 or is nested too deep.
    static void _checkText(std::string_view body);
    struct Response {
        long status = 0;
        std::string body;
    };
    Response _send(const std::string& address, const std::string* jsonBody, std::chrono::seconds timeLimit,
                   std::size_t maxBytes = json_limits::kMaxAnswerBytes) const;
    // Sets up one transfer (its body written to the transfer's sink); the time limit is the library's
    // only when wholeLimit.
    void _prepare(VelmTransfer& t, const std::string& address, const std::string* jsonBody,
                  std::chrono::seconds timeLimit, bool wholeLimit) const;
    // The status of a transfer that ended with rc (a CURLcode), or the failure it was, thrown.
    long _settle(const VelmTransfer& t, int rc, std::chrono::seconds timeLimit) const;
    // The server's address as it may appear in an error text: scheme, host and port only.
    std::string _shownAddress() const;

    std::string base_;
    std::string token_;
    Options options_;
    // The connections kept open between the calls of this client (and its copies), so a push of many
    // documents talks over one connection.
    std::shared_ptr<struct VelmConnections> connections_;
};

// Application/x-www-form-urlencoded form of one key or value.
std::string formEncode(std::string_view text);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isStrictUtf8(std::string_view bytes);

} // namespace tavrik
