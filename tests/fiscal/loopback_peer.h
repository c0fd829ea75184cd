/*
 * Plays the device's end of a TCP connection for the link tests. A background thread polls the
 * listening socket and the current client, stores what arrives, and either cuts it into frames for
 * a handler or leaves it for the test to collect. The test's thread and the background thread
 * share the client descriptor, the buffers and the counters under one mutex, and a condition
 * variable reports new clients and new bytes. Handlers run on the background thread with the mutex
 * released, so they may answer or hang up from inside the call.
 */
#pragma once
// A one-connection-at-a-time TCP peer on the loopback interface, for link tests (POSIX only).

#include "fiscal/cp1251.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavrik::test {

// Owns both sockets and the thread. The thread captures this, so the object must stay where it was
// built.
class LoopbackPeer {
public:
    using OnFrame = std::function<void(LoopbackPeer&, const Bytes& frame)>;

    LoopbackPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still zero, so the system picks a free one. getsockname()
        // below reads back which, and parallel runs do not collide.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("loopback peer: bind");
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket is listening and port_ is set, because the loop uses the
        // listener at once.
        thread_ = std::thread([this] { _run(); });
    }
    ~LoopbackPeer() {
        // The loop has to end before the sockets are closed, or it could poll a descriptor that is
        // already gone. It sees stop_ after at most one 20 ms poll, unless a handler is running.
        stop_ = true;
        thread_.join();
        hangUp();
        ::close(listener_);
    }
    int port() const { return port_; }

    // With a frame handler the peer reads frames (0x01 .. 0x03) and calls it; without, bytes pile up
    // for receive().
    void onFrame(OnFrame fn) {
        std::lock_guard lock(mutex_);
        onFrame_ = std::move(fn);
    }
    // Each success consumes the connections accepted so far, so the next call waits for a newer
    // one. Two accepts before a single call count as one.
    bool waitForClient() {
        std::unique_lock lock(mutex_);
        const bool ok = cv_.wait_for(lock, std::chrono::seconds(5), [&] { return accepted_ > seen_; });
        seen_ = accepted_;
        return ok;
    }
    void send(const Bytes& b) {
        std::lock_guard lock(mutex_);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test program. Without a client the bytes are dropped.
        if (client_ >= 0) (void)::send(client_, b.data(), b.size(), MSG_NOSIGNAL);
    }
    Bytes receive(std::size_t n) {
        std::unique_lock lock(mutex_);
        // On a time-out the bytes that did arrive are returned, so a short result shows up in the
        // caller's comparison.
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return inbox_.size() >= n; });
        Bytes out(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(std::min(n, inbox_.size())));
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(out.size()));
        return out;
    }
    // May be called from the test, from a handler or by the loop itself; client_ set to -1 makes a
    // repeated call do nothing.
    void hangUp() {
        std::lock_guard lock(mutex_);
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
            ::close(client_);
            client_ = -1;
        }
    }

private:
    void _run() {
        while (!stop_) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {-1, POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                // poll() ignores a negative descriptor, so this entry can stay in place while
                // there is no client.
                fds[1].fd = client_;
            }
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int c = ::accept(listener_, nullptr, nullptr);
                std::lock_guard lock(mutex_);
                // A newer connection replaces the older one, and the unread bytes of the old one
                // are discarded below.
                if (client_ >= 0) ::close(client_);
                client_ = c;
                ++accepted_;
                inbox_.clear();
                cv_.notify_all();
                continue;
            }
            if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                std::uint8_t buf[1024];
                const ssize_t n = ::recv(fds[1].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    hangUp();
                    continue;
                }
                // The handler is copied and the frames are gathered under the lock, but called
                // after its release: handlers call send() and hangUp(), which take the same
                // non-recursive mutex and would deadlock.
                OnFrame handler;
                std::vector<Bytes> frames;
                {
                    std::lock_guard lock(mutex_);
                    // Bytes are kept here even when a handler is set.
                    inbox_.insert(inbox_.end(), buf, buf + n);
                    handler = onFrame_;
                    if (handler) {
                        for (std::uint8_t b : Bytes(buf, buf + n)) {
                            // A 0x01 restarts the frame, which drops any bytes before it. frame_
                            // lives across reads, so a frame split over two recv() calls is still
                            // put together.
                            if (b == 0x01) frame_.clear();
                            frame_.push_back(b);
                            if (b == 0x03) frames.push_back(std::exchange(frame_, {}));
                        }
                    }
                    cv_.notify_all();
                }
                for (const Bytes& f : frames)
                    handler(*this, f);
            }
        }
    }

    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    OnFrame onFrame_;
    Bytes inbox_;
    Bytes frame_;
    int accepted_ = 0;
    int seen_ = 0;
};

} // namespace tavrik::test
