#pragma once
// Reading a secret on the technician's console without showing it.

#include <optional>
#include <string>

namespace tavrik::platform {

// One line of standard input without its line end; none at the end of the input. When the input is a
// terminal, the prompt goes to standard error first and the typed characters are not echoed.
std::optional<std::string> readSecretLine(const std::string& prompt);

} // namespace tavrik::platform
