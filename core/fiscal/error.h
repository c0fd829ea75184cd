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

} // namespace tavrik
