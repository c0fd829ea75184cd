/*
 * Runs blocking HTTP requests through libcurl and watches the clock over them itself. get, head
 * and stream each set up a Request on the stack and hand it to _perform, which configures a fresh
 * curl handle, points the callbacks at that Request and turns the outcome into a status or an
 * exception. The callbacks must not throw through libcurl, so they leave a reason in the Request
 * and abort; _perform reads those reasons in a fixed order afterwards.
 */
#include "update/update_http.h"

#include "net/curl.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrik {

namespace {

using Steady = std::chrono::steady_clock;

bool startsWithHttps(const std::string& url) {
    if (url.size() < 8) return false;
    std::string scheme = url.substr(0, 8);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "https://";
}

} // namespace

// Lives for one _perform call. At most one of sink and body is set (neither for HEAD). The
// callbacks run inside curl_easy_perform, on the calling thread, so the plain fields need no lock;
// cancel and stop are atomic because another thread may set them.
struct UpdateHttp::Request {
    CURL* curl = nullptr;
    const Sink* sink = nullptr;
    std::string* body = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* stop = nullptr;
    std::size_t maxBody = 0;
    bool tooLarge = false;
    // Watchdog
    Steady::time_point started;
    Steady::time_point lastData;
    // Empty until the first header line arrives; its presence switches the watchdog from
    // headerLimit to the two body bounds.
    std::optional<Steady::time_point> responseAt;
    std::chrono::milliseconds headerLimit{0};
    std::chrono::milliseconds bodyLimit{0};
    std::chrono::milliseconds gapLimit{0};
    // What went wrong inside a callback
    std::optional<std::string> timeout;
    bool overTime = false; // the whole body's bound ran out
    std::exception_ptr sinkError;
    bool notOk = false;
    long long length = -1; // of a HEAD response
};

namespace {

long statusOf(CURL* c) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Must return the full byte count, since libcurl takes any other number as a failure. Only the
// first header line starts the body clock; later ones, those after a redirect included, just renew
// lastData.
size_t onHeader(char*, size_t size, size_t count, void* user) {
    auto* r = static_cast<UpdateHttp::Request*>(user);
    const auto now = Steady::now();
    if (!r->responseAt) r->responseAt = now;
    r->lastData = now;
    return size * count;
}

} // namespace

namespace {

struct UpdateHttpCallbacks {
    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* r = static_cast<UpdateHttp::Request*>(user);
        const size_t n = size * count;
        // Returning 0 ends the transfer with CURLE_WRITE_ERROR; notOk lets _perform tell this from
        // a real write failure and return the status normally.
        if (statusOf(r->curl) != 200) {
            r->notOk = true;
            return 0; // the body of a failure is not read
        }
        r->lastData = Steady::now();
        // The body never exceeds maxBody, so the subtraction cannot wrap. With a limit of 100 and
        // 90 bytes held, a chunk of 10 is taken and one of 11 is refused.
        if (r->body && r->maxBody > 0 && n > r->maxBody - r->body->size()) {
            r->tooLarge = true;
            return 0; // received no further
        }
        // An exception must not unwind through the C library; it is kept here and rethrown by
        // _perform once libcurl has returned.
        try {
            if (r->sink)
                (*r->sink)(data, n);
            else if (r->body)
                r->body->append(data, n);
        } catch (...) {
            r->sinkError = std::current_exception();
            return 0;
        }
        return n;
    }

    // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. cancel covers the whole
    // client, stop just this request.
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* r = static_cast<UpdateHttp::Request*>(user);
        if ((r->cancel && r->cancel->load()) || (r->stop && r->stop->load())) return 1;
        const auto now = Steady::now();
        if (!r->responseAt) {
            if (now - r->started > r->headerLimit) {
                r->timeout = "no response";
                return 1;
            }
            return 0;
        }
        // Both bounds hold together: a trickle of bytes keeps the gap short but not the whole.
        if (r->gapLimit.count() > 0 && now - r->lastData > r->gapLimit) {
            r->timeout = "the transfer stalled";
            return 1;
        }
        if (r->bodyLimit.count() > 0 && now - *r->responseAt > r->bodyLimit) {
            r->timeout = "the response did not end in time";
            r->overTime = true;
            return 1;
        }
        return 0;
    }
};

} // namespace

UpdateHttp::UpdateHttp(std::chrono::milliseconds second, const std::atomic<bool>* cancel)
    : second_(second)
    , cancel_(cancel) {
    net::curlGlobalInit();
}

long UpdateHttp::_perform(const std::string& url, const Limits& limits, bool headOnly, Request& r) const {
    net::EasyHandle curl(curl_easy_init());
    if (!curl) throw HttpError("cannot make an HTTP client");
    CURL* c = curl.get();
    r.curl = c;
    r.cancel = cancel_;
    char errors[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // What came over HTTPS is only ever followed over HTTPS.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, startsWithHttps(url) ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "TavrikCash-update");
    net::HeaderList headers(curl_slist_append(nullptr, "cache-control: no-cache"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Never 0, which libcurl would read as its own default; with the usual second of 1000 ms, 15
    // becomes 15000 ms.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, second_.count() * limits.connect)));
    if (headOnly) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, UpdateHttpCallbacks::onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    // Progress reports are off by default; without this neither the watchdog's limits nor cancel
    // and stop would take effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, UpdateHttpCallbacks::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r);
    // One bound from the start of the request to the first header line: with the default limits 15
    // + 20 + 20 = 55 seconds.
    r.headerLimit = second_ * (limits.connect + limits.open + limits.response);
    r.bodyLimit = second_ * limits.body;
    r.gapLimit = second_ * limits.gap;
    r.maxBody = limits.maxBody;
    // A length announced past the limit is refused before the body is read.
    if (limits.maxBody > 0)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBody));
    r.started = r.lastData = Steady::now();

    const CURLcode rc = curl_easy_perform(c);
    const long status = statusOf(c);
    // The callbacks' reasons come before rc, which for them holds just a generic write error or
    // abort.
    if (r.sinkError) std::rethrow_exception(r.sinkError);
    if (r.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) throw HttpTooLarge(limits.maxBody);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && r.notOk)) {
        if (headOnly) {
            curl_off_t length = -1;
            curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            r.length = static_cast<long long>(length);
        }
        return status;
    }
    // Tested ahead of CURLE_ABORTED_BY_CALLBACK, since the watchdog aborts the same way and would
    // otherwise be reported as "abandoned".
    if (r.timeout && r.overTime) throw HttpOverTime("timed out: " + *r.timeout);
    if (r.timeout) throw HttpError("timed out: " + *r.timeout);
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw HttpError("abandoned");
    if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpError("timed out: " + std::string(errors));
    throw HttpError(errors[0] ? std::string(errors) : std::string(curl_easy_strerror(rc)));
}

UpdateHttp::Got UpdateHttp::get(const std::string& url, const Limits& limits) const {
    Request r;
    Got got;
    r.body = &got.body;
    got.status = _perform(url, limits, false, r);
    if (got.status != 200) got.body.clear();
    return got;
}

UpdateHttp::Head UpdateHttp::head(const std::string& url, const Limits& limits) const {
    Request r;
    Head h;
    h.status = _perform(url, limits, true, r);
    h.length = r.length;
    return h;
}

long UpdateHttp::stream(const std::string& url, const Limits& limits, const Sink& sink,
                        const std::atomic<bool>* stop) const {
    Request r;
    r.sink = &sink;
    r.stop = stop;
    return _perform(url, limits, false, r);
}

// Setting a second URL on a handle that holds one resolves it against the first: "Setup.exe"
// against a base path "/tavrik/latest.json" gives "/tavrik/Setup.exe", while an absolute address
// replaces the base.
std::string UpdateHttp::resolve(const std::string& base, const std::string& address) {
    net::curlGlobalInit();
    net::UrlHandle u(curl_url());
    if (!u) return {};
    if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
    if (curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
    char* scheme = nullptr;
    std::string s;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) s = scheme;
    curl_free(scheme);
    if (s != "http" && s != "https") return {};
    char* full = nullptr;
    std::string out;
    if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl_free(full);
    return out;
}

} // namespace tavrik
