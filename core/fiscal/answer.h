#pragma once
// The parsed answer of the printer to one command, and the collector that picks the answer frame out
// of the incoming byte stream.

#include "fiscal/cp1251.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavrik {

struct Answer {
    Bytes data;
    Bytes status; // 6 bytes (classic) or 8 (MX); empty when the answer was too short to parse

    // The data decoded from CP1251, ends trimmed.
    std::string text() const;
    // Bit `bitIndex` (0 = least significant) of status byte `byteIndex`; false beyond the status bytes.
    bool bit(std::size_t byteIndex, unsigned bitIndex) const;
};

// Control bytes of the link protocol.
namespace ctl {
inline constexpr std::uint8_t soh = 0x01; // start of message
inline constexpr std::uint8_t eot = 0x03; // end of message
inline constexpr std::uint8_t sep = 0x04; // between data and status
inline constexpr std::uint8_t enq = 0x05; // end of data
inline constexpr std::uint8_t nak = 0x15; // the device refuses the frame
inline constexpr std::uint8_t syn = 0x16; // the device is still working
} // namespace ctl

// Reads incoming bytes in order until the answer to the current command is settled: an answer frame
// (0x01 ... 0x03), a NAK, or an overflow. Before the 0x01 a SYN is counted and every other byte is
// ignored; once settled, further bytes are ignored. A frame the filter passes over (the answer to an
// earlier frame, arriving late) is set aside and collecting goes on as before its 0x01. Not thread-safe:
// its owner locks.
class ByteCollector {
public:
    enum class Result { pending, answer, nak, overflow };
    // True: the complete frame (0x01 ... 0x03) is not the awaited answer and is passed over.
    using Filter = std::function<bool(const Bytes& frame)>;

    void setFilter(Filter filter) { filter_ = std::move(filter); }
    // Back to the state before any byte, keeping the filter (a new frame is about to be sent).
    void restart();

    // Longer answers than this are never legitimate (the MX length field has four hexadecimal digits).
    static constexpr std::size_t maxAnswer = 0x10000 + 64;

    // Feeds one block; returns the number of SYN bytes seen in it before the result settled.
    std::size_t feed(const std::uint8_t* bytes, std::size_t size);

    Result result() const { return result_; }
    bool settled() const { return result_ != Result::pending; }
    // The answer frame from the 0x01 to the 0x03 (valid when result() is answer).
    const Bytes& frame() const { return buffer_; }
    // Bytes skipped before the frame started (garbage), for the trace.
    std::size_t skipped() const { return skipped_; }
    // The frames the filter passed over, in order of arrival, for the trace.
    const std::vector<Bytes>& passedOver() const { return passedOver_; }

private:
    Bytes buffer_;
    bool started_ = false;
    Result result_ = Result::pending;
    std::size_t skipped_ = 0;
    Filter filter_;
    std::vector<Bytes> passedOver_;
};

} // namespace tavrik
