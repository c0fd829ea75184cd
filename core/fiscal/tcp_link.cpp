#include "base/sys_error.h"
#include "fiscal/error.h"
#include "fiscal/link.h"
#include "platform/tcp_socket.h"

#include <system_error>

namespace tavrik {

namespace {
// The platform's socket error as its callers know it (a std::system_error with the system's code), its
// text the cashier's: Bulgarian, with what to check. The system's own words go to the events log.
class LinkSystemError final : public std::system_error {
public:
    LinkSystemError(std::error_code code, std::string text)
        : std::system_error(code)
        , text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};
} // namespace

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
    try {
        socket->connect(host_, port_);
    } catch (const std::system_error& e) {
        throw LinkSystemError(e.code(),
                              inBulgarian("Няма връзка с апарата " + host_ + ":" + std::to_string(port_), e,
                                          FailureSubject::device));
    }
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
