/*
 * Implements the client socket on Winsock: connect starts the library, resolves the host and keeps
 * the first address that answers; sendAll sends in bounded pieces; receive waits with WSAPoll
 * before reading. handle_ carries the socket between them, and invalid means not connected. Error
 * codes come from WSAGetLastError, not errno, and are thrown with the system category.
 */
#include "platform/tcp_socket.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <system_error>

namespace tavrik::platform {

namespace {

// Winsock must be started before its other functions work. Only connect calls this, since the
// other methods return or throw before any socket call while there is no handle.
void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// The header stores the socket as a plain integer and so needs no Winsock include. INVALID_SOCKET
// has all bits set, which is -1 in that integer.
SOCKET sock(std::intptr_t h) {
    return static_cast<SOCKET>(h);
}

} // namespace

TcpSocket::~TcpSocket() {
    close();
}

void TcpSocket::connect(const std::string& host, int port) {
    startWinsock();
    close();
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc =
        getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // Resolver errors on Windows are ordinary Winsock codes, so the system category has their
    // texts and no category of its own is needed.
    if (rc != 0) throw std::system_error(rc, std::system_category(), "Няма връзка с апарата " + where);
    // Thrown as it stands only if the loop records no other error.
    int lastError = WSAECONNREFUSED;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            lastError = WSAGetLastError();
            continue;
        }
        if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            BOOL noDelay = TRUE;
            // Turns off the delay that would hold small messages back to join them with later
            // ones.
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
            handle_ = static_cast<std::intptr_t>(s);
            freeaddrinfo(found);
            return;
        }
        // Read before closesocket, which may replace the last error.
        lastError = WSAGetLastError();
        closesocket(s);
    }
    freeaddrinfo(found);
    throw std::system_error(lastError, std::system_category(), "Няма връзка с апарата " + where);
}

void TcpSocket::sendAll(const std::uint8_t* bytes, std::size_t size) {
    if (handle_ == invalid)
        throw std::system_error(WSAENOTCONN, std::system_category(), "Връзката с апарата е затворена");
    std::size_t sent = 0;
    while (sent < size) {
        // send takes an int length, so each call gets at most 1 MiB: 3,000,000 bytes go as
        // 1,048,576, 1,048,576 and 902,848 when each piece is accepted whole. The brackets round
        // std::min keep a min macro from expanding.
        const int chunk = static_cast<int>((std::min<std::size_t>)(size - sent, 1 << 20));
        const int n = ::send(sock(handle_), reinterpret_cast<const char*>(bytes + sent), chunk, 0);
        if (n == SOCKET_ERROR)
            throw std::system_error(WSAGetLastError(), std::system_category(),
                                    "Грешка при изпращане към апарата");
        sent += static_cast<std::size_t>(n);
    }
}

long TcpSocket::receive(std::uint8_t* buffer, std::size_t size, int timeoutMs) {
    if (handle_ == invalid) return ended;
    WSAPOLLFD p{};
    p.fd = sock(handle_);
    // Hang-ups and errors are reported without being asked for; they end the wait too and recv
    // below sorts them out.
    p.events = POLLRDNORM;
    const int rc = WSAPoll(&p, 1, timeoutMs);
    if (rc == 0) return timedOut;
    if (rc == SOCKET_ERROR) return ended;
    const int n = ::recv(sock(handle_), reinterpret_cast<char*>(buffer),
                         static_cast<int>((std::min<std::size_t>)(size, 1 << 20)), 0);
    // A count of 0 means the peer closed the connection and falls through to ended, so size must
    // be above 0.
    if (n > 0) return n;
    // The socket looked ready but had nothing to give: the connection is still good, so this is a
    // time-out.
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return timedOut;
    return ended;
}

void TcpSocket::close() {
    if (handle_ == invalid) return;
    ::shutdown(sock(handle_), SD_BOTH);
    closesocket(sock(handle_));
    // Later calls see no connection, and the destructor does not close the same socket twice.
    handle_ = invalid;
}

} // namespace tavrik::platform
