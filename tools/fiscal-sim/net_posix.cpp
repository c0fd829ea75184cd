/*
 * Implements the channels and the listener on POSIX descriptors. Listener::open turns a host and
 * port into a listening socket, its accept wraps each connection in a channel, and openPty builds
 * the pseudo-terminal counterpart. Reads wait in poll for a bounded time. In both channels an
 * atomic flag set by shutdown makes later reads return -1, while the descriptors are closed only
 * by the destructors, so a channel must outlive the threads that use it.
 */
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace fsim {
namespace {

class SocketChannel : public Channel {
public:
    explicit SocketChannel(int fd)
        : fd_(fd) {}
    ~SocketChannel() override { ::close(fd_); }

    int read(char* buffer, int size, int timeoutMs) override {
        if (down_) return -1;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        // A signal that interrupts the wait counts as "no bytes yet", so the caller can read again
        // and the connection is kept.
        if (r < 0) return errno == EINTR ? 0 : -1;
        // The flag is checked again because shutdown may have been called during the wait.
        if (r == 0) return down_ ? -1 : 0;
        ssize_t n = ::recv(fd_, buffer, static_cast<std::size_t>(size), 0);
        // Once poll has reported the socket ready, a count of 0 means that the peer closed its
        // side. It becomes -1, since 0 is reserved for a time-out.
        if (n <= 0) return n < 0 && errno == EINTR ? 0 : -1;
        return static_cast<int>(n);
    }

    bool write(std::string_view bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // send may accept only part of the bytes: if it takes 60 of 100, the next round offers
            // the remaining 40. MSG_NOSIGNAL makes a closed connection show up as an error return
            // and not as SIGPIPE.
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void shutdown() override {
        // The flag comes first, so a read that begins from now on is refused; shutting the socket
        // down then wakes one already waiting in poll.
        down_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }
    bool droppable() const override { return true; }

private:
    int fd_;
    std::atomic<bool> down_{false};
};

class PosixListener : public Listener {
public:
    PosixListener(int fd, int port)
        : fd_(fd)
        , port_(port) {}
    ~PosixListener() override { ::close(fd_); }
    int port() const override { return port_; }

    std::unique_ptr<Channel> accept(int timeoutMs) override {
        pollfd p{fd_, POLLIN, 0};
        // A time-out and a poll error look the same to the caller: no connection this time.
        if (::poll(&p, 1, timeoutMs) <= 0) return nullptr;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return nullptr;
        // Turns off Nagle's algorithm, so that short writes go out at once and do not wait for
        // earlier data to be acknowledged.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::make_unique<SocketChannel>(c);
    }

private:
    int fd_;
    int port_;
};

// The master side of a pseudo-terminal. The simulator keeps the slave side open itself so that the
// master never sees a hang-up between two clients.
class PtyChannel : public Channel {
public:
    PtyChannel(int master, int slave)
        : master_(master)
        , slave_(slave) {}
    ~PtyChannel() override {
        ::close(slave_);
        ::close(master_);
    }

    int read(char* buffer, int size, int timeoutMs) override {
        if (down_) return -1;
        pollfd p{master_, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r <= 0) return down_ ? -1 : 0;
        ssize_t n = ::read(master_, buffer, static_cast<std::size_t>(size));
        // EIO is what Linux reports on a master without an open slave. It counts as "no bytes", as
        // the link is meant to outlast its clients.
        if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EIO ? 0 : -1;
        return static_cast<int>(n);
    }

    bool write(std::string_view bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Nothing wakes a waiting poll here, so a quiet read notices the flag only when its time-out
    // ends.
    void shutdown() override { down_ = true; }
    bool droppable() const override { return false; }

private:
    int master_;
    int slave_;
    std::atomic<bool> down_{false};
};

} // namespace

void netInit() {
    std::signal(SIGPIPE, SIG_IGN);
}

std::unique_ptr<Listener> Listener::open(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        error = ::gai_strerror(rc);
        return nullptr;
    }
    int fd = -1;
    // Tries the resolved addresses in order and keeps the first that both binds and listens. After
    // a failure fd returns to -1, which is how the code below the loop recognises that no address
    // worked.
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        // Lets a restarted simulator bind its port again while old connections still linger in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 8) == 0) break;
        // The text is taken before close, which may change errno.
        error = std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0) return nullptr;
    // For port 0 the system picks the number, so the real one is read back from the socket and
    // converted from network byte order.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int actual = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return std::make_unique<PosixListener>(fd, actual);
}

std::unique_ptr<Channel> openPty(std::string& path, std::string& error) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        error = std::string("posix_openpt: ") + std::strerror(errno);
        return nullptr;
    }
    // The slave can be opened only after it has been granted and unlocked.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        error = std::string("grantpt/unlockpt: ") + std::strerror(errno);
        ::close(master);
        return nullptr;
    }
    const char* name = ::ptsname(master);
    if (name == nullptr) {
        error = "ptsname failed";
        ::close(master);
        return nullptr;
    }
    path = name;
    int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        error = std::string("open ") + path + ": " + std::strerror(errno);
        ::close(master);
        return nullptr;
    }
    // Raw bytes both ways: no echo, no line editing, no signal characters, no translation.
    termios tio{};
    // The settings belong to the terminal and not to this descriptor, so a client that opens the
    // path gets them too.
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    return std::make_unique<PtyChannel>(master, slave);
}

} // namespace fsim
