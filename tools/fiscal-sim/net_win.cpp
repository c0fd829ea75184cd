/*
 * Implements the same channel and listener contract on Winsock, with WSAPoll providing the bounded
 * waits. netInit has to run before the other calls, because address lookup and sockets fail until
 * WSAStartup has been done. An accepted socket belongs to its channel, which closes it on
 * destruction, while shutdown merely ends the traffic. Pseudo-terminals are not offered here, so
 * openPty always fails with an explanation.
 */
#include "net.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>

namespace fsim {
namespace {

class SocketChannel : public Channel {
public:
    explicit SocketChannel(SOCKET s)
        : s_(s) {}
    ~SocketChannel() override { ::closesocket(s_); }

    int read(char* buffer, int size, int timeoutMs) override {
        if (down_) return -1;
        WSAPOLLFD p{s_, POLLRDNORM, 0};
        int r = ::WSAPoll(&p, 1, timeoutMs);
        if (r < 0) return -1;
        // A shutdown during the wait turns the time-out into "link gone".
        if (r == 0) return down_ ? -1 : 0;
        int n = ::recv(s_, buffer, size, 0);
        // Both an error and the peer's orderly close (a count of 0) end the link, since 0 would
        // tell the caller that it is still alive.
        return n <= 0 ? -1 : n;
    }

    bool write(std::string_view bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // send takes an int length and may accept fewer bytes than offered, so each round
            // continues from done.
            int n = ::send(s_, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void shutdown() override {
        // Set before the socket call, so that no new read starts waiting on a link being cut.
        down_ = true;
        ::shutdown(s_, SD_BOTH);
    }
    bool droppable() const override { return true; }

private:
    SOCKET s_;
    std::atomic<bool> down_{false};
};

class WinListener : public Listener {
public:
    WinListener(SOCKET s, int port)
        : s_(s)
        , port_(port) {}
    ~WinListener() override { ::closesocket(s_); }
    int port() const override { return port_; }

    std::unique_ptr<Channel> accept(int timeoutMs) override {
        WSAPOLLFD p{s_, POLLRDNORM, 0};
        if (::WSAPoll(&p, 1, timeoutMs) <= 0) return nullptr;
        SOCKET c = ::accept(s_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return nullptr;
        // Small writes leave immediately, without Nagle's delay.
        BOOL one = TRUE;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        return std::make_unique<SocketChannel>(c);
    }

private:
    SOCKET s_;
    int port_;
};

} // namespace

void netInit() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
}

std::unique_ptr<Listener> Listener::open(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
        error = "address not found";
        return nullptr;
    }
    SOCKET s = INVALID_SOCKET;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && ::listen(s, 8) == 0) break;
        // The error code is fetched before closesocket, which could replace it.
        error = "bind failed (" + std::to_string(::WSAGetLastError()) + ")";
        ::closesocket(s);
        // Resetting s keeps a closed handle from being taken for a listening one after the loop.
        s = INVALID_SOCKET;
    }
    ::freeaddrinfo(list);
    if (s == INVALID_SOCKET) return nullptr;
    // Asks the socket for its port, since a request for port 0 leaves the choice to the system.
    sockaddr_storage addr{};
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    int actual = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return std::make_unique<WinListener>(s, actual);
}

// Clears path as well, so the caller is not left with an old name.
std::unique_ptr<Channel> openPty(std::string& path, std::string& error) {
    path.clear();
    error = "no pseudo-terminals on Windows (use a virtual COM port pair)";
    return nullptr;
}

} // namespace fsim
