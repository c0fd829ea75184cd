#pragma once
// A local file server for the self-update: it serves a manifest and installer files over HTTP on the
// loopback and misbehaves on request (a status, a HEAD without a length, a file one byte short or
// long, a pause between chunks, a slow but steady transfer, a body of any size or without end). Used
// in-process by tests and benchmarks, and by the update-sim program for a developer's demo.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace updatesim {

// How the server treats one path.
struct Behaviour {
    int status = 200;      // anything else: that status with an empty body
    bool noLength = false; // sent without a Content-Length (chunked); a HEAD then has no length
    int delta = 0;         // the GET body is one byte shorter (-1) or longer (+1) than the file
    int stallMs = 0;       // a pause of this length once half the body has been sent
    int chunkDelayMs = 0;  // a pause before every chunk (a slow but steady transfer)
    std::size_t chunkSize = 64 * 1024;
    // Instead of the content: this many bytes of a JSON text that never closes ({"platforms": … "xxx…),
    // sent with their length and never held in memory; -1: sent without a length and without end.
    long long generated = 0;
};

struct Request {
    std::string method;
    std::string target; // path and query
    std::multimap<std::string, std::string> headers;
};

class UpdateServer {
public:
    // Listens on 127.0.0.1, on the port given or any free one (0).
    explicit UpdateServer(int port = 0);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:port" + path.
    std::string url(const std::string& path = "") const;

    // The content served at a path ("/tavrik/latest.json", "/tavrik/setup.exe").
    void put(const std::string& path, std::string content);
    // A file served from the disk in chunks (large files are never held in memory).
    void putFile(const std::string& path, const std::filesystem::path& file);
    void remove(const std::string& path);
    void behave(const std::string& path, Behaviour behaviour);
    void clearBehaviours();

    std::vector<Request> requests() const;
    void clearRequests();

    // Blocks until stop() is called from another thread (the program's main loop).
    void wait();
    void stop();

private:
    struct Entry {
        std::shared_ptr<const std::string> content;
        std::filesystem::path file;
    };
    void _serve(const void* request, void* response);
    static void _generate(const Behaviour& b, void* response);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, Behaviour> behaviours_;
    std::vector<Request> requests_;
};

// The MD5 of bytes in lower-case hexadecimal (for manifests written by tests and the demo).
std::string md5Hex(const std::string& bytes);
std::string md5HexOfFile(const std::filesystem::path& file);
std::string sha256Hex(const std::string& bytes);

} // namespace updatesim
