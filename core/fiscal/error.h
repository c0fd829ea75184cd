#pragma once
// The one failure type of the device layer. Its message is Bulgarian and is shown to the cashier as it
// stands, so it never carries a prefix, a password or technical noise.

#include <stdexcept>
#include <string>

namespace tavrik {

class FiscalError : public std::runtime_error {
public:
    // `uncertain`: the device may have executed the command although it failed here (its answer was
    // lost, garbled or late, or the link broke while the frame was on its way); only the device's state
    // read back tells what happened. False for a refusal the device answered clearly.
    explicit FiscalError(const std::string& message, bool uncertain = false)
        : std::runtime_error(message)
        , uncertain_(uncertain) {}
    std::string message() const { return what(); }
    bool uncertain() const { return uncertain_; }

private:
    bool uncertain_;
};

// A receipt (or reversal) whose fate the device could not tell: the command failed and the device's state
// could not be read back either. The store keeps the receipt "open"; the next attempt on it, or the next
// start, settles it from the device.
class FiscalUncertain : public FiscalError {
public:
    using FiscalError::FiscalError;
};

// An operation whose outcome the device's state cannot tell even when it is read: left to the technician
// (tavrikctl journal), never guessed. The text says what to check and what not to repeat.
class FiscalUnknown : public FiscalError {
public:
    explicit FiscalUnknown(const std::string& message)
        : FiscalError(message, false) {}
};

// A device that kept telling it works (SYN) past the busy cap: it may be executing the command still. The
// operation takes the uncertain path; nothing more is asked of the device in that job.
class FiscalBusy : public FiscalError {
public:
    explicit FiscalBusy(const std::string& message)
        : FiscalError(message, true) {}
};

// A receipt the device has taken the full payment for but has not closed (the close was refused, paper
// out): the next attempt only closes it, it never pays again.
class FiscalPaidOpen : public FiscalError {
public:
    explicit FiscalPaidOpen(const std::string& message)
        : FiscalError(message, false) {}
};

} // namespace tavrik
