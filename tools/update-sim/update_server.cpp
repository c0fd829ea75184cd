/*
 * Serves stored content and disk files over HTTP on the loopback, bending the answers as each
 * path's Behaviour asks. The constructor binds the port and runs the listener on its own thread;
 * every GET or HEAD then goes through _serve, which logs the request, copies the entry and
 * behaviour for its path, and hands httplib a callback producing the body chunk by chunk. Entries,
 * behaviours and the request log are shared between the callers and the server's threads, so each
 * access takes mu_. The digest helpers stand apart from the server.
 */
#include "update_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace updatesim {

namespace {

// The caller's feed supplies the data, so memory and file input share the set-up and the hex
// conversion.
std::string hexDigest(const EVP_MD* md, const std::function<void(EVP_MD_CTX*)>& feed) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    feed(ctx);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
    EVP_MD_CTX_free(ctx);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        // High half first: the byte 0xAF becomes "af".
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

} // namespace

std::string md5Hex(const std::string& bytes) {
    return hexDigest(EVP_md5(), [&](EVP_MD_CTX* c) { EVP_DigestUpdate(c, bytes.data(), bytes.size()); });
}

std::string sha256Hex(const std::string& bytes) {
    return hexDigest(EVP_sha256(), [&](EVP_MD_CTX* c) { EVP_DigestUpdate(c, bytes.data(), bytes.size()); });
}

std::string md5HexOfFile(const std::filesystem::path& file) {
    return hexDigest(EVP_md5(), [&](EVP_MD_CTX* c) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> buffer(1 << 16);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // The last, short read puts the stream in a failed state but still delivers bytes, so
            // gcount decides: a file of 100000 bytes is hashed as 65536 and then 34464.
            if (in.gcount() > 0) EVP_DigestUpdate(c, buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
    });
}

UpdateServer::UpdateServer(int port)
    : server_(std::make_unique<httplib::Server>()) {
    // One route takes every path; httplib sends HEAD requests to Get handlers too.
    server_->Get(R"(/.*)",
                 [this](const httplib::Request& req, httplib::Response& res) { _serve(&req, &res); });
    // Both ways of binding end in one value: the port in use, or a number that is not positive on
    // failure. Binding comes before the thread starts, so the real port is known and a failure can
    // throw with no thread to join.
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                      : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("update-sim: cannot listen on port " + std::to_string(port));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Returns only once the listener runs, so a client can connect, and stop() take effect,
    // straight away.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The thread uses server_, so it has to end before the members are destroyed. It may already have
// been joined by wait().
UpdateServer::~UpdateServer() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void UpdateServer::stop() {
    server_->stop();
}

void UpdateServer::wait() {
    if (thread_.joinable()) thread_.join();
}

std::string UpdateServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::put(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    // A replaced entry does not disturb a download in progress, which holds its own pointer to the
    // old content.
    entries_[path] = Entry{std::make_shared<const std::string>(std::move(content)), {}};
}

void UpdateServer::putFile(const std::string& path, const std::filesystem::path& file) {
    std::lock_guard lock(mu_);
    // A null content marks the entry as a file; the path is opened anew for each request.
    entries_[path] = Entry{nullptr, file};
}

void UpdateServer::remove(const std::string& path) {
    std::lock_guard lock(mu_);
    entries_.erase(path);
}

void UpdateServer::behave(const std::string& path, Behaviour behaviour) {
    std::lock_guard lock(mu_);
    // Kept apart from the entries: a behaviour may be set before its content, or for a path
    // without any, and survives put() and remove().
    behaviours_[path] = behaviour;
}

void UpdateServer::clearBehaviours() {
    std::lock_guard lock(mu_);
    behaviours_.clear();
}

std::vector<Request> UpdateServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void UpdateServer::clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

// The order of the checks decides: a set status wins over everything, then a generated body, then
// 404 for an unknown path. The request is logged in all cases.
void UpdateServer::_serve(const void* request, void* response) {
    const auto& req = *static_cast<const httplib::Request*>(request);
    auto& res = *static_cast<httplib::Response*>(response);
    Entry entry;
    Behaviour b;
    bool found = false;
    {
        // Held only for the log and the copies. The body is sent without it, so a slow or stalled
        // download does not block other requests.
        std::lock_guard lock(mu_);
        Request r{req.method, req.target, {}};
        for (const auto& [k, v] : req.headers)
            r.headers.emplace(k, v);
        requests_.push_back(std::move(r));
        // The lookup uses the path without its query, while the log keeps the whole target.
        if (auto it = entries_.find(req.path); it != entries_.end()) {
            entry = it->second;
            found = true;
        }
        if (auto it = behaviours_.find(req.path); it != behaviours_.end()) b = it->second;
    }
    if (b.status != 200) {
        res.status = b.status;
        return;
    }
    if (b.generated != 0) {
        _generate(b, &res);
        return;
    }
    if (!found) {
        res.status = 404;
        return;
    }

    // The bytes of the body: the content (or the file) with one byte taken away or added at the end.
    std::uint64_t fileSize = 0;
    if (entry.content) {
        fileSize = entry.content->size();
    } else {
        // A file that has gone missing gives a 404 instead of an exception.
        std::error_code ec;
        fileSize = std::filesystem::file_size(entry.file, ec);
        if (ec) {
            res.status = 404;
            return;
        }
    }
    const bool head = req.method == "HEAD";
    std::uint64_t length = fileSize;
    // Only the sign of delta counts. For 10 bytes a GET announces 9 or 11, while a HEAD still
    // reports 10; an empty body is not shortened, as the unsigned length would wrap.
    if (!head && b.delta < 0 && length > 0) length -= 1;
    if (!head && b.delta > 0) length += 1;

    struct Reader {
        std::shared_ptr<const std::string> content;
        std::ifstream file;
        std::uint64_t fileSize = 0;
        bool stalled = false;
    };
    // Shared because the callback outlives this method and must be copyable, which an ifstream is
    // not; it also carries the stalled flag from one chunk to the next.
    auto reader = std::make_shared<Reader>();
    reader->content = entry.content;
    reader->fileSize = fileSize;
    if (!entry.content) reader->file.open(entry.file, std::ios::binary);

    auto produce = [reader, b, length](std::size_t offset, httplib::DataSink& sink) -> bool {
        if (offset >= length) {
            sink.done();
            return true;
        }
        if (b.chunkDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.chunkDelayMs));
        // The pause comes before the first chunk at or past the middle: with 200000 bytes in
        // chunks of 65536, before the one at offset 131072.
        if (b.stallMs > 0 && !reader->stalled && offset >= length / 2) {
            reader->stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(b.stallMs));
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b.chunkSize, length - offset));
        std::string chunk(n, 'X'); // beyond the file: the extra byte
        // How much of the chunk the file can fill. For 10 bytes with delta +1, n is 11 and
        // fromFile 10, so the last byte stays 'X'.
        const std::size_t fromFile =
            offset >= reader->fileSize
                ? 0
                : static_cast<std::size_t>(std::min<std::uint64_t>(n, reader->fileSize - offset));
        if (fromFile > 0) {
            if (reader->content) {
                chunk.replace(0, fromFile, *reader->content, offset, fromFile);
            } else {
                reader->file.seekg(static_cast<std::streamoff>(offset));
                reader->file.read(chunk.data(), static_cast<std::streamsize>(fromFile));
            }
        }
        return sink.write(chunk.data(), chunk.size());
    };
    const char* type = "application/octet-stream";
    if (b.noLength) {
        res.set_chunked_content_provider(
            type, [produce](std::size_t offset, httplib::DataSink& sink) { return produce(offset, sink); });
    } else {
        res.set_content_provider(static_cast<std::size_t>(length), type,
                                 [produce](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return produce(offset, sink);
                                 });
    }
}

void UpdateServer::_generate(const Behaviour& b, void* response) {
    auto& res = *static_cast<httplib::Response*>(response);
    // Static, so the callback can still read it after this method has returned.
    static const std::string head = R"({"platforms": {"windows": {"build": 999, "pad": ")";
    const long long length = b.generated;
    auto produce = [b, length](std::size_t offset, httplib::DataSink& sink) -> bool {
        // A negative length never gets here, so that body goes on until the client or the server
        // closes the connection.
        if (length > 0 && offset >= static_cast<std::size_t>(length)) {
            sink.done();
            return true;
        }
        if (b.chunkDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.chunkDelayMs));
        std::size_t n = b.chunkSize;
        if (length > 0)
            n = static_cast<std::size_t>(
                std::min<long long>(static_cast<long long>(n), length - static_cast<long long>(offset)));
        std::string chunk(n, 'x');
        // The opening text may span several chunks; each takes the piece at its offset. The count
        // removed equals the count put in, so the chunk stays n bytes long.
        if (offset < head.size()) chunk.replace(0, std::min(n, head.size() - offset), head, offset, n);
        return sink.write(chunk.data(), chunk.size());
    };
    const char* type = "application/json";
    if (length < 0)
        res.set_chunked_content_provider(
            type, [produce](std::size_t offset, httplib::DataSink& sink) { return produce(offset, sink); });
    else
        res.set_content_provider(static_cast<std::size_t>(length), type,
                                 [produce](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return produce(offset, sink);
                                 });
}

} // namespace updatesim
