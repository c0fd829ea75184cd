/*
 * Implements the client socket on POSIX calls: connect resolves the host and keeps the first
 * address that answers, sendAll loops until everything is handed over, and receive waits with poll
 * before reading. All share handle_, which is either an open descriptor or invalid. connect and
 * sendAll report failures as exceptions, receive through its return value.
 */
#include "platform/tcp_socket.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

namespace tavrik::platform {

namespace {

// getaddrinfo has error numbers of its own that are not errno values, so they need their own
// category to get the right text.
class ResolverCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "getaddrinfo"; }
    std::string message(int ev) const override { return gai_strerror(ev); }
};

const std::error_category& resolverCategory() {
    // Categories are compared by address and error codes keep a pointer to them, so there is one
    // static object.
    static const ResolverCategory category;
    return category;
}

#ifdef MSG_NOSIGNAL
// Without this flag, writing to a connection the peer has closed raises SIGPIPE, which ends the
// process by default. Where the flag is missing, connect sets SO_NOSIGPIPE if the system has it.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

} // namespace

TcpSocket::~TcpSocket() {
    close();
}

void TcpSocket::connect(const std::string& host, int port) {
    close();
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // An empty host is passed as null, which resolves to the loopback address.
    const int rc =
        getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        // For this code the real cause is in errno.
        if (rc == EAI_SYSTEM)
            throw std::system_error(errno, std::generic_category(), "Няма връзка с апарата " + where);
        throw std::system_error(rc, resolverCategory(), "Няма връзка с апарата " + where);
    }
    int lastError = ECONNREFUSED;
    // Addresses are tried in the resolver's order; if none connects, the last error is the one
    // thrown.
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
#ifdef SO_NOSIGPIPE
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
        int rcConnect = 0;
        do {
            rcConnect = ::connect(fd, a->ai_addr, a->ai_addrlen);
        } while (rcConnect != 0 && errno == EINTR);
        if (rcConnect == 0) {
            int noDelay = 1;
            // Small messages go out at once instead of waiting for earlier data to be
            // acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            handle_ = fd;
            freeaddrinfo(found);
            return;
        }
        // Taken before the close, which may overwrite errno.
        lastError = errno;
        ::close(fd);
    }
    freeaddrinfo(found);
    throw std::system_error(lastError, std::generic_category(), "Няма връзка с апарата " + where);
}

void TcpSocket::sendAll(const std::uint8_t* bytes, std::size_t size) {
    if (handle_ == invalid)
        throw std::system_error(ENOTCONN, std::generic_category(), "Връзката с апарата е затворена");
    std::size_t sent = 0;
    while (sent < size) {
        // send may accept only part: if 600 of 1000 bytes go, the next round sends 400 from offset
        // 600. When it throws, some bytes may already be on their way.
        const ssize_t n = ::send(static_cast<int>(handle_), bytes + sent, size - sent, sendFlags);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Грешка при изпращане към апарата");
        }
        sent += static_cast<std::size_t>(n);
    }
}

long TcpSocket::receive(std::uint8_t* buffer, std::size_t size, int timeoutMs) {
    if (handle_ == invalid) return ended;
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc == 0) return timedOut;
    // A signal ends the wait early and counts as a time-out, so timedOut can come before timeoutMs
    // has passed.
    if (rc < 0) return errno == EINTR ? timedOut : ended;
    // poll also wakes for a hang-up or an error, and recv tells them apart from data. Its 0 means
    // the peer closed, so size must be above 0.
    const ssize_t n = ::recv(static_cast<int>(handle_), buffer, size, 0);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return timedOut;
    return ended;
}

void TcpSocket::close() {
    if (handle_ == invalid) return;
    ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
    ::close(static_cast<int>(handle_));
    // Marks the socket closed, so a second call, such as the destructor's, does nothing.
    handle_ = invalid;
}

} // namespace tavrik::platform
