// Feeds arbitrary text as the values of the settings the till parses: the device port ("COM3",
// "/dev/ttyS0", "tcp:host:port"), the serial speed and the minutes between synchronisations. A
// crash, a sanitizer report or an exception other than a refusal of the value is a finding.
//
// Input: byte 0 picks the setting; the rest is its value.

#include "base/text.h"
#include "fiscal/error.h"
#include "fiscal/link.h"
#include "velm/sync.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0:
        try {
            // Only parsed: nothing is opened.
            (void)FiscalLink::parse(value, 115200);
        } catch (const FiscalError&) {
        } catch (const std::invalid_argument&) {
        }
        break;
    case 1:
        (void)parseWholeNumber(trim(value));
        break;
    default: {
        const auto minutes = SyncService::periodMinutes(value);
        if (minutes < 1 || minutes > 366 * 24 * 60) __builtin_trap();
        break;
    }
    }
    return 0;
}
