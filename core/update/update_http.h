#pragma once
// The HTTP requests of the self-update: the manifest, the HEAD check of the installer and the streamed
// download. Nothing of the till (token, till number, cashier) goes with them; every request carries
// "cache-control: no-cache"; HTTPS is verified against the system's certificates, and a redirect never
// leads from HTTPS to plain HTTP.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace tavrik {

// A request that failed before it had a status: no connection, a time-out, a broken transfer.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& message)
        : std::runtime_error(message) {}
};

// A body that did not end within the whole time it was given (Limits::body).
class HttpOverTime : public HttpError {
public:
    explicit HttpOverTime(const std::string& message)
        : HttpError(message) {}
};

// A body that grew past the limit it was read with; the transfer was abandoned there.
class HttpTooLarge : public HttpError {
public:
    explicit HttpTooLarge(std::size_t limit)
        : HttpError("the answer is larger than " + std::to_string(limit) + " bytes") {}
};

class UpdateHttp {
public:
    // The time limits of one request, in seconds of the client.
    struct Limits {
        int connect = 15;
        int open = 20;     // until the request is sent
        int response = 20; // then until the response starts
        // After the response has started: the whole body within `body` seconds (0: no bound), and
        // (when `gap` is set) at most `gap` seconds between two chunks.
        long long body = 20;
        int gap = 0;
        // The most bytes of a body kept in memory (get); a longer one fails with HttpTooLarge while it
        // is received. 0: no limit.
        std::size_t maxBody = 0;
    };
    struct Head {
        long status = 0;
        long long length = -1; // -1 when the response has no length
    };
    struct Got {
        long status = 0;
        std::string body; // only for status 200
    };
    using Sink = std::function<void(const char* data, std::size_t size)>;

    // second: the length of one second of the limits (tests shorten it). cancel: when set, a request in
    // progress is abandoned.
    explicit UpdateHttp(std::chrono::milliseconds second = std::chrono::milliseconds(1000),
                        const std::atomic<bool>* cancel = nullptr);

    Got get(const std::string& url, const Limits& limits) const;
    Head head(const std::string& url, const Limits& limits) const;
    // GET whose 200 body goes to sink chunk by chunk; the status. A failure of the sink passes through.
    // stop: when set, this request is abandoned (HttpError "abandoned").
    long stream(const std::string& url, const Limits& limits, const Sink& sink,
                const std::atomic<bool>* stop = nullptr) const;

    // The address resolved against a base (a relative address lands next to the base); "" when either
    // is not a usable http or https address.
    static std::string resolve(const std::string& base, const std::string& address);

    // One request's state, shared with the library's callbacks.
    struct Request;

private:
    long _perform(const std::string& url, const Limits& limits, bool headOnly, Request& request) const;

    std::chrono::milliseconds second_;
    const std::atomic<bool>* cancel_;
};

} // namespace tavrik
