#pragma once
// The wire form of the two Datecs protocols as the device sees it: request frames coming in, answer
// frames going out.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fsim {

enum class Protocol { classic, mx };

// One request frame as it came from the host; `data` is raw CP1251.
struct Request {
    int seq = 0;
    int cmd = 0;
    std::string data;
};

// What the stream of incoming bytes yields: a well-formed request or a frame to be refused with NAK.
struct FrameEvent {
    bool good = false;
    Request request;
    std::string raw;    // the frame's bytes, from 0x01 to 0x03
    std::string reason; // why a bad frame is bad
};

// Cuts the incoming byte stream into frames. Bytes outside a frame are ignored; a new 0x01 inside an
// unfinished frame starts over.
class FrameReader {
public:
    explicit FrameReader(Protocol protocol)
        : protocol_(protocol) {}
    std::vector<FrameEvent> feed(std::string_view bytes);
    // An unfinished frame is waiting for more bytes.
    bool partial() const { return started_; }
    void reset();

private:
    FrameEvent _check(const std::string& frame) const;

    Protocol protocol_;
    bool started_ = false;
    std::string buffer_;
};

constexpr std::size_t statusSize(Protocol p) {
    return p == Protocol::classic ? 6 : 8;
}

using StatusBytes = std::array<std::uint8_t, 8>;

// The answer frame for one request: data (CP1251), the status bytes (6 classic, 8 mx), checksum.
std::string buildAnswer(Protocol protocol, int seq, int cmd, std::string_view data,
                        const StatusBytes& status);

// An answer frame damaged on the way, for the faults: a few of its data and status bytes changed (never
// into a control byte; the 0x01, the 0x04, the 0x05 and the 0x03 kept, the checksum not recomputed, and
// it no longer matches); its last checksum nibble changed; or its first half only (no 0x03).
std::string garbleAnswer(Protocol protocol, const std::string& answer);
std::string badChecksum(const std::string& answer);
std::string truncateAnswer(const std::string& answer);

// The four checksum / length bytes 0x30 + nibble, most significant first.
std::string nibbles(unsigned value);

constexpr char kNak = 0x15;
constexpr char kSyn = 0x16;

} // namespace fsim
