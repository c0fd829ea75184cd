/*
 * Drives a serial port through libserialport: 8 data bits, no parity, one stop bit, no flow
 * control. A reader thread started by open() polls the port and passes what arrives to the
 * listeners, while write() runs on the caller's thread. close() ends that thread before it frees
 * the port, and both open() and the destructor go through it.
 */
#include "base/sys_error.h"
#include "fiscal/error.h"
#include "fiscal/link.h"

#include <libserialport.h>

#include <chrono>

namespace tavrik {

namespace {

// libserialport's description of its last failure: its message and the operating system's code.
std::string lastSerialError(sp_return rc) {
    // Only SP_ERR_FAIL has an operating system error behind it; for the other codes the last
    // system error would be unrelated, so they get texts of their own.
    if (rc != SP_ERR_FAIL) {
        switch (rc) {
        case SP_ERR_ARG:
            return "невалиден порт (код " + std::to_string(static_cast<int>(rc)) + ")";
        case SP_ERR_MEM:
            return "няма памет (код " + std::to_string(static_cast<int>(rc)) + ")";
        case SP_ERR_SUPP:
            return "операцията не се поддържа (код " + std::to_string(static_cast<int>(rc)) + ")";
        default:
            return "грешка " + std::to_string(static_cast<int>(rc));
        }
    }
    // The library allocates the message, so it is copied and then given back.
    char* message = sp_last_error_message();
    std::string text = message ? message : "";
    sp_free_error_message(message);
    // System messages may end in a line break, which would split the text from the code added
    // after it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text + " (код " + std::to_string(sp_last_error_code()) + ")";
}

// A failure of the port said in Bulgarian with what to do; the system's words go to the events log.
FiscalError portError(const std::string& message) {
    return FiscalError(inBulgarian(message, FailureSubject::device));
}

} // namespace

SerialLink::SerialLink(std::string portName, int baud)
    : portName_(std::move(portName))
    , baud_(baud) {}

SerialLink::~SerialLink() {
    close();
}

int SerialLink::writeTimeoutMs(std::size_t size, int baud) {
    if (baud <= 0) return 1000;
    // 100 bytes at 9600 baud: 1000000 / 9600 rounds up to 105, plus 1000 gives 1105 ms. The added
    // second also keeps the result above 0, which libserialport takes as no time limit.
    const unsigned long long bits = static_cast<unsigned long long>(size) * 10ULL * 1000ULL;
    const auto b = static_cast<unsigned long long>(baud);
    return static_cast<int>((bits + b - 1) / b) + 1000;
}

std::string SerialLink::describe() const {
    return portName_ + " @ " + std::to_string(baud_);
}

void SerialLink::open() {
    // Also needed for the thread: assigning to reader_ while the earlier one is still joinable
    // would end the program.
    close();
    const std::string failure = "Портът " + portName_ + " не може да се отвори: ";
    sp_port* port = nullptr;
    sp_return rc = sp_get_port_by_name(portName_.c_str(), &port);
    if (rc != SP_OK) throw portError(failure + lastSerialError(rc));
    rc = sp_open(port, SP_MODE_READ_WRITE);
    if (rc != SP_OK) {
        const std::string why = lastSerialError(rc);
        sp_free_port(port);
        throw portError(failure + why);
    }
    sp_port_config* config = nullptr;
    // Each step runs only if those before it succeeded, so rc keeps the first failure for the
    // message.
    rc = sp_new_config(&config);
    if (rc == SP_OK) rc = sp_set_config_baudrate(config, baud_);
    if (rc == SP_OK) rc = sp_set_config_bits(config, 8);
    if (rc == SP_OK) rc = sp_set_config_parity(config, SP_PARITY_NONE);
    if (rc == SP_OK) rc = sp_set_config_stopbits(config, 1);
    if (rc == SP_OK) rc = sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE);
    if (rc == SP_OK) rc = sp_set_config(port, config);
    if (config) sp_free_config(config);
    if (rc != SP_OK) {
        // The error text is read before the clean-up, whose own system calls could replace the
        // last error.
        const std::string why = lastSerialError(rc);
        sp_close(port);
        sp_free_port(port);
        throw portError(failure + why);
    }
    // port_ and stop_ must be set before the thread starts, because _read() uses both at once;
    // stop_ may still be true from an earlier close().
    port_ = port;
    stop_ = false;
    reader_ = std::thread([this] { _read(); });
}

void SerialLink::_read() {
    std::uint8_t buffer[512];
    while (!stop_.load()) {
        // Returns as soon as some bytes are there, or 0 after 50 ms of silence, so a quiet port
        // still lets the loop notice stop_.
        const sp_return n = sp_blocking_read_next(port_, buffer, sizeof buffer, 50);
        if (n > 0) {
            _deliver(buffer, static_cast<std::size_t>(n));
        } else if (n < 0) {
            // A read error is not the waiting command's concern (it ends by its own time-out); do not
            // spin on a port that keeps failing.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

void SerialLink::write(const Bytes& bytes) {
    if (!port_) throw FiscalError("Портът " + portName_ + " не е отворен");
    const sp_return rc = sp_blocking_write(port_, bytes.data(), bytes.size(),
                                           static_cast<unsigned>(writeTimeoutMs(bytes.size(), baud_)));
    // A short write is not checked here: it shows up as a missing answer.
    if (rc < 0) throw portError("Грешка при запис към порта " + portName_ + ": " + lastSerialError(rc));
}

void SerialLink::close() {
    // The reader must be finished before port_ is freed, as it may be inside a read on it. For the
    // same reason a listener must not call this: the reader thread would be joining itself. A
    // repeated call finds nothing to do.
    if (reader_.joinable()) {
        stop_ = true;
        reader_.join();
    }
    if (port_) {
        sp_close(port_);
        sp_free_port(port_);
        port_ = nullptr;
    }
}

std::vector<std::string> FiscalLink::serialPorts() {
    std::vector<std::string> names;
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) return {};
    try {
        // The list ends with a null pointer and owns the names, so they are copied before it is
        // freed; the catch frees it too if a copy throws.
        for (sp_port** p = ports; p && *p; ++p) {
            const char* name = sp_get_port_name(*p);
            if (name) names.emplace_back(name);
        }
    } catch (...) {
        sp_free_port_list(ports);
        return {};
    }
    sp_free_port_list(ports);
    return withoutPseudoPorts(std::move(names));
}

} // namespace tavrik
