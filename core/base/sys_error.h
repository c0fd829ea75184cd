#pragma once
// Failures of the operating system and of the libraries under the till (sockets, serial ports, files,
// SQLite, libcurl) come as error codes or English texts ("Connection refused", "database or disk is
// full"). The cashier is told them in Bulgarian, with what to do next; the original text goes to the
// events log only, through the recorder the application sets.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrik {

enum class SystemFailure {
    refused,        // nothing accepts the connection
    timedOut,       // no answer in time
    hostUnknown,    // the name does not resolve
    unreachable,    // no network or route
    connectionLost, // reset, broken pipe, aborted
    diskFull,
    readOnly,
    denied,  // permission denied, access is denied
    missing, // no such file, port or device
    busy,    // in use by another program
};

// What failed, for the next step the cashier is given.
enum class FailureSubject { device, server, files };

// The failure an error code stands for (POSIX errno, Windows and Winsock codes); none for others.
std::optional<SystemFailure> systemFailureOf(const std::error_code& code);
// The failure a known English system text names anywhere in text; none when there is none.
std::optional<SystemFailure> systemFailureIn(std::string_view text);

// The Bulgarian of a failure: what happened, then what to do ("апаратът не отговаря — провери кабела и
// захранването на апарата, после опитай пак").
std::string systemFailureText(SystemFailure failure, FailureSubject subject);

// A message whose end is a system text ("Няма връзка с апарата 1.2.3.4:4999: Connection refused"): the
// system text is replaced by its Bulgarian after the message's own words, and the whole original goes to
// the recorder. A message without a known system text comes back unchanged. The subject is taken from
// the message's words when none is given ("апарат", "порт": the device; "VELM", "сървър": the server).
std::string inBulgarian(std::string_view message, std::optional<FailureSubject> subject = std::nullopt);
// As inBulgarian, for a failure with its code: prefix is the message's own words (the code wins over the
// text, which a Windows in another language would give in that language).
std::string inBulgarian(std::string_view prefix, const std::system_error& error, FailureSubject subject);

// Where original system texts go (the events log); none: nowhere. Safe to call from any thread; the
// recorder is called on the thread that met the failure. Gives an id for clearing it.
int setSystemTextRecorder(std::function<void(const std::string&)> recorder);
// Clears the recorder when it is still the one set under id.
void clearSystemTextRecorder(int id);

} // namespace tavrik
