#include "velm/velm_api.h"

#include "net/curl.h"

#include "base/text.h"
#include "velm/json_limits.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace tavrik {

// One transfer: its handle, where its body goes, and what stopped it.
struct VelmTransfer {
    net::EasyHandle curl;
    net::HeaderList headers;
    std::string body;
    std::string* sink = &body; // where the body's bytes go
    bool reserve = true;       // room for the whole answer is taken at once when its length is announced
    std::size_t received = 0;  // bytes of the body so far
    std::size_t limit = json_limits::kMaxAnswerBytes;
    bool notOk = false;      // the status is not 200: the body is not read
    bool tooLarge = false;   // the answer grew past the limit: the transfer was abandoned
    std::string badEncoding; // a content encoding the till does not take: the transfer was abandoned
    bool compressed = false; // the announced length is not that of the decoded body
};

namespace {

using Transfer = VelmTransfer;

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The only content encoding the till asks for and takes; the limit applies to the decoded bytes.
constexpr const char* kAcceptedEncoding = "gzip";

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    long status = 0;
    curl_easy_getinfo(t->curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        t->notOk = true;
        return 0; // abandons the transfer
    }
    // The library hands over decoded bytes, so a small compressed answer that inflates without end
    // is stopped here too.
    if (size * count > t->limit - t->received) {
        t->tooLarge = true;
        return 0;
    }
    if (t->received == 0 && t->reserve && !t->compressed) {
        // The whole answer at once when its length is announced: a long answer is then never copied
        // while it grows.
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0)
            t->sink->reserve(static_cast<std::size_t>(std::min(length, static_cast<curl_off_t>(t->limit))));
    }
    t->sink->append(data, size * count);
    t->received += size * count;
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    constexpr std::string_view name = "content-encoding:";
    if (line.size() >= name.size() && lowerAscii(line.substr(0, name.size())) == name) {
        const std::string value = lowerAscii(trim(line.substr(name.size())));
        if (value == kAcceptedEncoding) t->compressed = true;
        if (!value.empty() && value != kAcceptedEncoding && value != "identity") {
            t->badEncoding = value.substr(0, 40);
            return 0; // abandons the transfer before any body is decoded
        }
    }
    return size * count;
}

// One lock per kind of shared data: libcurl may take one while it holds another.
using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    (*static_cast<ShareLocks*>(user))[static_cast<std::size_t>(data)].lock();
}
void unlockShare(CURL*, curl_lock_data data, void* user) {
    (*static_cast<ShareLocks*>(user))[static_cast<std::size_t>(data)].unlock();
}

std::string decimal(long long n) {
    return std::to_string(n);
}

} // namespace

// libcurl's connection cache and name lookups shared by the transfers of one client.
struct VelmConnections {
    VelmConnections() {
        share = curl_share_init();
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
        curl_share_setopt(share, CURLSHOPT_USERDATA, &locks);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~VelmConnections() {
        if (share) curl_share_cleanup(share);
    }
    VelmConnections(const VelmConnections&) = delete;
    VelmConnections& operator=(const VelmConnections&) = delete;

    ShareLocks locks;
    CURLSH* share = nullptr;
};

std::string formEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool isStrictUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0; // overlong
            if (c == 0xED) hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90; // overlong
            if (c == 0xF4) hi = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= extra; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += extra + 1;
    }
    return true;
}

VelmApi::VelmApi(std::string_view baseAddress, std::string token)
    : VelmApi(baseAddress, std::move(token), Options{}) {}

VelmApi::VelmApi(std::string_view baseAddress, std::string token, Options options)
    : token_(std::move(token))
    , options_(options) {
    net::curlGlobalInit();
    connections_ = std::make_shared<VelmConnections>();
    std::string base = trim(baseAddress);
    // A query or fragment written into the address would swallow the method's path.
    if (auto cut = base.find_first_of("?#"); cut != std::string::npos) base.erase(cut);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    base_ = std::move(base);
}

std::string VelmApi::uri(std::string_view method, const Query& query) const {
    Query params{{"token", token_}};
    for (const auto& [k, v] : query) {
        bool replaced = false;
        for (auto& p : params)
            if (p.first == k) {
                p.second = v;
                replaced = true;
                break;
            }
        if (!replaced) params.emplace_back(k, v);
    }
    std::string out = base_ + "/EXECUTE/api/" + std::string(method) + "?";
    bool first = true;
    for (const auto& [k, v] : params) {
        if (!first) out += '&';
        first = false;
        out += formEncode(k) + "=" + formEncode(v);
    }
    return out;
}

nlohmann::json VelmApi::get(std::string_view method, const Query& query,
                            std::chrono::seconds timeLimit) const {
    auto r = _send(uri(method, query), nullptr, timeLimit);
    return _unwrap(r.status, r.body);
}

std::string VelmApi::getText(std::string_view method, const Query& query, std::chrono::seconds timeLimit,
                             std::size_t maxBytes) const {
    auto r = _send(uri(method, query), nullptr, timeLimit, maxBytes);
    if (r.status != 200) _unwrap(r.status, r.body); // throws
    _checkText(r.body);
    return std::move(r.body);
}

nlohmann::json VelmApi::post(std::string_view method, const nlohmann::ordered_json& body) const {
    std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto r = _send(uri(method), &text, postLimit);
    return _unwrap(r.status, r.body);
}

void VelmApi::_checkText(std::string_view body) {
    if (!isStrictUtf8(body)) throw VelmError("VELM върна нещо, което не е JSON");
    if (!json_limits::depthWithin(body))
        throw VelmError("VELM върна JSON, вложен на повече от " + decimal(json_limits::kMaxDepth) + " нива");
}

nlohmann::json VelmApi::_unwrap(long status, std::string_view body) const {
    if (status != 200) throw VelmError("VELM отговори с " + decimal(status));
    _checkText(body);
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) throw VelmError("VELM върна нещо, което не е JSON");
    if (value.is_object()) {
        auto st = value.find("status");
        if (st != value.end() && st->is_string() && st->get_ref<const std::string&>() == "ok") {
            auto data = value.find("data");
            return data == value.end() ? nlohmann::json() : *data;
        }
    }
    nlohmann::json detail = value;
    if (value.is_object()) {
        const nlohmann::json* taken = nullptr;
        if (auto data = value.find("data"); data != value.end() && !data->is_null())
            taken = &*data;
        else if (auto message = value.find("message"); message != value.end())
            taken = &*message;
        if (taken && !taken->is_null()) detail = *taken;
    }
    // Only the beginning of what the server said: an answer of many megabytes is not repeated whole.
    std::string text = redact(json_limits::brief(detail));
    // A token cut by the shortening cannot be found whole: any beginning of it left at the end goes too.
    if (!token_.empty() && !text.empty()) {
        std::string_view shown = text;
        const std::string_view ellipsis = "…";
        const bool cut =
            shown.size() >= ellipsis.size() && shown.substr(shown.size() - ellipsis.size()) == ellipsis;
        if (cut) shown.remove_suffix(ellipsis.size());
        for (std::size_t k = cut ? std::min(token_.size() - 1, shown.size()) : 0; k > 0; --k)
            if (shown.substr(shown.size() - k) == std::string_view(token_).substr(0, k)) {
                text = std::string(shown.substr(0, shown.size() - k)) + "***" + (cut ? "…" : "");
                break;
            }
    }
    throw VelmError("VELM: " + text);
}

BodyStream::int_type BodyStream::underflow() {
    if (gptr() && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t read = keep_ ? buffer_.size() : 0;
    if (!fill_ || !fill_(buffer_, keep_)) return traits_type::eof();
    setg(buffer_.data(), buffer_.data() + read, buffer_.data() + buffer_.size());
    return traits_type::to_int_type(*gptr());
}

std::string_view BodyStream::next() {
    if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof())) return {};
    const std::string_view part(gptr(), static_cast<std::size_t>(egptr() - gptr()));
    setg(eback(), egptr(), egptr());
    return part;
}

VelmApi::Response VelmApi::_send(const std::string& address, const std::string* jsonBody,
                                 std::chrono::seconds timeLimit, std::size_t maxBytes) const {
    Transfer t;
    t.limit = maxBytes;
    _prepare(t, address, jsonBody, timeLimit, true);
    const CURLcode rc = curl_easy_perform(t.curl.get());
    const long status = _settle(t, rc, timeLimit);
    if (status != 200) t.body.clear();
    return {status, std::move(t.body)};
}

std::optional<std::string> VelmApi::getStream(std::string_view method, const Query& query,
                                              std::chrono::seconds timeLimit, std::size_t maxBytes,
                                              const std::function<bool(BodyStream&)>& read) const {
    const std::string address = uri(method, query);
    BodyStream stream;
    Transfer t;
    t.limit = maxBytes;
    t.sink = &stream.buffer_;
    t.reserve = false;
    _prepare(t, address, nullptr, timeLimit, false);
    net::MultiHandle multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), t.curl.get()) != CURLM_OK)
        throw VelmError("Няма връзка със сървъра " + _shownAddress());
    // The transfer leaves the multi handle before either goes, however this ends.
    struct Added {
        CURLM* multi;
        CURL* curl;
        ~Added() { curl_multi_remove_handle(multi, curl); }
    } added{multi.get(), t.curl.get()};

    const auto limit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.second * timeLimit.count());
    std::chrono::steady_clock::duration waited{};
    bool finished = false;
    CURLcode rc = CURLE_OK;
    stream.fill_ = [&](std::string& buffer, bool keep) {
        if (!keep) buffer.clear();
        const std::size_t had = buffer.size();
        while (!finished && buffer.size() == had) {
            const auto t0 = std::chrono::steady_clock::now();
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK) {
                rc = CURLE_RECV_ERROR;
                finished = true;
            } else if (running == 0) {
                int left = 0;
                const CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
                rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
                finished = true;
            } else if (buffer.size() == had) {
                if (waited >= limit) {
                    rc = CURLE_OPERATION_TIMEDOUT;
                    finished = true;
                } else {
                    // Woken by the server's bytes; at least every 200 ms, so that a cancel is seen.
                    const auto wait = std::min<std::chrono::steady_clock::duration>(
                        limit - waited, std::chrono::milliseconds(200));
                    curl_multi_poll(
                        multi.get(), nullptr, 0,
                        static_cast<int>(std::max<long long>(
                            1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())),
                        nullptr);
                }
            }
            waited += std::chrono::steady_clock::now() - t0;
        }
        return buffer.size() > had;
    };

    const bool taken = read(stream);
    if (!taken && stream.keep_) {
        // Given up before anything was let go: the rest is read, and the answer is judged whole.
        while (stream.fill_(stream.buffer_, true)) {
        }
    }
    // A server may give up on a reader that keeps it waiting (while the store is busy, say): a connection
    // that broke after the reader let go of the beginning costs a second transfer, not the answer.
    const bool broke = rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_GOT_NOTHING ||
                       rc == CURLE_SEND_ERROR;
    if (finished && !(broke && !taken && !stream.keep_)) {
        const long status = _settle(t, rc, timeLimit);
        if (status != 200) _unwrap(status, {}); // throws
    }
    if (taken) return std::nullopt;
    if (stream.keep_) {
        _checkText(stream.buffer_);
        return std::move(stream.buffer_);
    }
    // The reader let go of the beginning and then gave up, or the connection broke after that: the
    // answer is fetched again and given whole.
    return getText(method, query, timeLimit, maxBytes);
}

void VelmApi::_prepare(Transfer& t, const std::string& address, const std::string* jsonBody,
                       std::chrono::seconds timeLimit, bool wholeLimit) const {
    t.curl.reset(curl_easy_init());
    if (!t.curl) throw VelmError("Няма връзка със сървъра " + _shownAddress());
    CURL* c = t.curl.get();
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    if (connections_->share) curl_easy_setopt(c, CURLOPT_SHARE, connections_->share);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The till talks to its server directly; proxy variables of the environment do not apply.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, kAcceptedEncoding);
    // An announced length past the limit is refused before the body is read.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
    if (wholeLimit) {
        const auto limit =
            std::chrono::duration_cast<std::chrono::milliseconds>(options_.second * timeLimit.count());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, limit.count())));
    }
    if (options_.cancel) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options_.cancel));
    }
    if (jsonBody) {
        curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
        list = curl_slist_append(list, "Expect:");
        t.headers.reset(list);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, jsonBody->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(jsonBody->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
}

long VelmApi::_settle(const Transfer& t, int code, std::chrono::seconds timeLimit) const {
    const auto rc = static_cast<CURLcode>(code);
    long status = 0;
    curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.notOk)) return status;
    // The library's own texts may quote the address with its query (and so the token): the texts
    // below are written here and name the server by scheme, host and port only.
    const std::string where = _shownAddress();
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        throw VelmError("Отговорът на сървъра " + where + " е твърде голям (над " +
                        decimal(static_cast<long long>(t.limit / (1024 * 1024))) + " MB) и не е приет");
    if (!t.badEncoding.empty())
        throw VelmError("Сървърът " + where + " върна отговор в кодиране, което касата не приема (" +
                        t.badEncoding + ")");
    switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
        throw VelmError("Връзката със сървъра " + where + " беше прекъсната");
    case CURLE_OPERATION_TIMEDOUT:
        throw VelmUnreachable("Сървърът " + where + " не отговори за " + decimal(timeLimit.count()) + " s");
    case CURLE_COULDNT_RESOLVE_HOST:
        throw VelmUnreachable("Не е намерен сървър с адрес " + where + " — провери адреса");
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        throw VelmUnreachable("Няма връзка със сървъра " + where);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        throw VelmError("Неправилен адрес на сървъра: " + where);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        throw VelmError("Неуспешна защитена връзка със сървъра " + where);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        throw VelmError("Връзката със сървъра " + where + " прекъсна");
    default:
        throw VelmError("Грешка при връзката със сървъра " + where + " (код " + decimal(rc) + ")");
    }
}

std::string VelmApi::_shownAddress() const {
    net::UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base_.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
        return "(неправилен адрес)";
    std::string out;
    auto part = [&](CURLUPart which) {
        char* s = nullptr;
        std::string v;
        if (curl_url_get(u.get(), which, &s, 0) == CURLUE_OK && s) v = s;
        curl_free(s);
        return v;
    };
    out = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
    if (auto port = part(CURLUPART_PORT); !port.empty()) out += ":" + port;
    return out;
}

std::string VelmApi::redact(std::string text) const {
    if (token_.empty()) return text;
    for (auto at = text.find(token_); at != std::string::npos; at = text.find(token_, at + 3))
        text.replace(at, token_.size(), "***");
    return text;
}

} // namespace tavrik
