#pragma once
// The one failure type of the device layer. Its message is Bulgarian and is shown to the cashier as it
// stands, so it never carries a prefix, a password or technical noise.

#include <stdexcept>
#include <string>

namespace tavrik {

class FiscalError : public std::runtime_error {
public:
    explicit FiscalError(const std::string& message)
        : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A receipt (or reversal) whose fate the device could not tell: the command failed and the device's state
// could not be read back either. The store keeps the receipt "open"; the next attempt on it, or the next
// start, settles it from the device.
class FiscalUncertain : public FiscalError {
public:
    using FiscalError::FiscalError;
};

} // namespace tavrik
