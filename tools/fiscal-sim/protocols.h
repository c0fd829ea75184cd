#pragma once
// The command sets of the two protocols over one device: each request's data is read, the device
// carries it out, and the answer's data is written in the protocol's own layout.

#include "device.h"
#include "frame_codec.h"

#include <string>

namespace fsim {

// Extra busy time of the slow operations (device milliseconds), on top of the printed lines.
struct Timing {
    int closeMs = 1500;
    int xReportMs = 8000;
    int zReportMs = 30000;
};

struct Reply {
    std::string data; // CP1251
    Err err = Err::none;
    int extraMs = 0;
};

Reply handleClassic(Device& device, const Request& request, const Timing& timing);
Reply handleMx(Device& device, const Request& request, const Timing& timing);

// The answer data of a command refused on purpose: classic shows only the status bits of `err`; mx
// puts `mxCode` in the first field.
Reply refusal(Protocol protocol, Err err, long mxCode);

// The MX error code of a refusal, and the refusal that a code stands for (notAllowed when unknown).
long mxErrorCode(Err err);
Err errForMxCode(long code);
// A status condition name (paper_out, cover_open, mechanism, fm_full, fm_error, not_allowed) or
// syntax / bad_command as a refusal; none when the name is unknown.
std::optional<Err> errForName(const std::string& name);

} // namespace fsim
