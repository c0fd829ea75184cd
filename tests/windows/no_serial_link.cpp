// The Windows test program carries no serial-port library: it drives the printer over TCP only. A serial
// link in it refuses to open, the way a till without the port would.
#include "fiscal/error.h"
#include "fiscal/link.h"

namespace tavrik {

SerialLink::SerialLink(std::string portName, int baud)
    : portName_(std::move(portName))
    , baud_(baud) {}

SerialLink::~SerialLink() = default;

int SerialLink::writeTimeoutMs(std::size_t, int) {
    return 1000;
}

std::string SerialLink::describe() const {
    return portName_ + " @ " + std::to_string(baud_);
}

void SerialLink::open() {
    throw FiscalError("Портът " + portName_ + " не може да се отвори: няма серийни портове в този тест");
}

void SerialLink::_read() {}

void SerialLink::write(const Bytes&) {
    throw FiscalError("Портът " + portName_ + " не е отворен");
}

void SerialLink::close() {}

std::vector<std::string> FiscalLink::serialPorts() {
    return {};
}

} // namespace tavrik
