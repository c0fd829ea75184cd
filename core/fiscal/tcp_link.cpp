#include "fiscal/error.h"
#include "fiscal/link.h"
#include "platform/tcp_socket.h"

#include <system_error>

namespace tavrik {

TcpLink::TcpLink(std::string host, int port)
    : host_(std::move(host))
    , port_(port) {}

TcpLink::~TcpLink() {
    close();
}

std::string TcpLink::describe() const {
    return "tcp " + host_ + ":" + std::to_string(port_);
}

void TcpLink::open() {
    close();
    auto socket = std::make_unique<platform::TcpSocket>();
    socket->connect(host_, port_); // the platform's socket error propagates
    socket_ = std::move(socket);
    stop_ = false;
    reader_ = std::thread([this] { _read(); });
}

void TcpLink::_read() {
    std::uint8_t buffer[4096];
    while (!stop_.load()) {
        const long n = socket_->receive(buffer, sizeof buffer, 50);
        if (n > 0) {
            _deliver(buffer, static_cast<std::size_t>(n));
        } else if (n == platform::TcpSocket::ended) {
            // The peer closed or the read failed: nothing more will arrive; the waiting command ends by
            // its own time-out, and the next job opens a fresh connection.
            break;
        }
    }
}

void TcpLink::write(const Bytes& bytes) {
    const std::string broken = "Връзката с апарата " + host_ + ":" + std::to_string(port_) + " е прекъсната";
    if (!socket_) throw FiscalError(broken);
    try {
        socket_->sendAll(bytes.data(), bytes.size());
    } catch (const std::system_error&) {
        // The peer went away (reset, broken pipe): a device failure the cashier can read.
        throw FiscalError(broken);
    }
}

void TcpLink::close() {
    if (reader_.joinable()) {
        stop_ = true;
        reader_.join();
    }
    if (socket_) {
        socket_->close();
        socket_.reset();
    }
}

} // namespace tavrik
