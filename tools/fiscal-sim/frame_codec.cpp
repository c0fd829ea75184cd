#include "frame_codec.h"

#include <algorithm>

namespace fsim {
namespace {

constexpr std::uint8_t kStart = 0x01;
constexpr std::uint8_t kEndData = 0x05;
constexpr std::uint8_t kEnd = 0x03;
constexpr std::uint8_t kSeparator = 0x04;

std::uint8_t u8(char c) {
    return static_cast<std::uint8_t>(c);
}

// Reads four nibble bytes; -1 when one of them is not 0x30..0x3F.
int readNibbles(std::string_view s) {
    int v = 0;
    for (char c : s) {
        auto b = u8(c);
        if (b < 0x30 || b > 0x3F) return -1;
        v = v * 16 + (b - 0x30);
    }
    return v;
}

unsigned sum(std::string_view s) {
    unsigned v = 0;
    for (char c : s)
        v += u8(c);
    return v;
}

} // namespace

std::string nibbles(unsigned value) {
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(0x30 + (value & 0xF));
        value >>= 4;
    }
    return out;
}

void FrameReader::reset() {
    started_ = false;
    buffer_.clear();
}

std::vector<FrameEvent> FrameReader::feed(std::string_view bytes) {
    std::vector<FrameEvent> events;
    for (char c : bytes) {
        auto b = u8(c);
        if (b == kStart) {
            // A start byte never occurs inside a frame: an unfinished frame is abandoned.
            started_ = true;
            buffer_.assign(1, c);
            continue;
        }
        if (!started_) continue;
        buffer_ += c;
        if (b == kEnd) {
            events.push_back(_check(buffer_));
            reset();
        } else if (buffer_.size() > 1024) {
            reset();
        }
    }
    return events;
}

FrameEvent FrameReader::_check(const std::string& frame) const {
    FrameEvent ev;
    ev.raw = frame;
    const std::size_t size = frame.size();
    std::size_t lengthEnd = protocol_ == Protocol::classic ? 2 : 5;
    if (size < lengthEnd) {
        ev.reason = "short frame";
        return ev;
    }
    int length =
        protocol_ == Protocol::classic ? u8(frame[1]) : readNibbles(std::string_view(frame).substr(1, 4));
    if (length < 0x20) {
        ev.reason = "bad length";
        return ev;
    }
    // From the length field up to and including 0x05 there are length - 0x20 bytes; then the
    // checksum (4) and 0x03.
    std::size_t expected = 1 + static_cast<std::size_t>(length - 0x20) + 5;
    std::size_t header = protocol_ == Protocol::classic ? 4 : 10; // 0x01, length, seq, command
    if (expected != size || size < header + 6) {
        ev.reason = "length does not match the frame";
        return ev;
    }
    if (u8(frame[size - 6]) != kEndData) {
        ev.reason = "no end of data";
        return ev;
    }
    int check = readNibbles(std::string_view(frame).substr(size - 5, 4));
    unsigned computed = sum(std::string_view(frame).substr(1, size - 6)) & 0xFFFF;
    if (check < 0 || static_cast<unsigned>(check) != computed) {
        ev.reason = "bad checksum";
        return ev;
    }
    if (protocol_ == Protocol::classic) {
        ev.request.seq = u8(frame[2]);
        ev.request.cmd = u8(frame[3]);
    } else {
        ev.request.seq = u8(frame[5]);
        ev.request.cmd = readNibbles(std::string_view(frame).substr(6, 4));
        if (ev.request.cmd < 0) {
            ev.reason = "bad command field";
            return ev;
        }
    }
    ev.request.data = frame.substr(header, size - 6 - header);
    ev.good = true;
    return ev;
}

std::string buildAnswer(Protocol protocol, int seq, int cmd, std::string_view data,
                        const StatusBytes& status) {
    const std::size_t ns = statusSize(protocol);
    std::string body; // from the length field up to and including 0x05
    if (protocol == Protocol::classic) {
        // length: 0x20 + length(1) + seq(1) + cmd(1) + data + 0x04 + status(6) + 0x05
        body += static_cast<char>(0x20 + 3 + data.size() + 1 + ns + 1);
        body += static_cast<char>(seq);
        body += static_cast<char>(cmd);
    } else {
        body += nibbles(static_cast<unsigned>(0x20 + 4 + 1 + 4 + data.size() + 1 + ns + 1));
        body += static_cast<char>(seq);
        body += nibbles(static_cast<unsigned>(cmd));
    }
    body += data;
    body += static_cast<char>(kSeparator);
    for (std::size_t i = 0; i < ns; ++i)
        body += static_cast<char>(status[i]);
    body += static_cast<char>(kEndData);
    std::string out;
    out += static_cast<char>(kStart);
    out += body;
    out += nibbles(sum(body) & 0xFFFF);
    out += static_cast<char>(kEnd);
    return out;
}

std::string garbleAnswer(Protocol protocol, const std::string& answer) {
    const std::size_t ns = statusSize(protocol);
    const std::size_t head = protocol == Protocol::classic ? 4 : 10;
    const std::size_t size = answer.size();
    if (size < head + ns + 7) return badChecksum(answer);
    // The data and the status bytes: [head, size - 6), without the 0x04 before the status bytes.
    const std::size_t separator = size - 6 - ns - 1;
    std::vector<std::size_t> inside;
    for (std::size_t i = head; i < size - 6; ++i)
        if (i != separator) inside.push_back(i);
    std::string out = answer;
    const std::size_t picks[] = {0, inside.size() / 2, inside.size() - 1};
    for (std::size_t k = 0; k < 3; ++k) {
        if (k > 0 && picks[k] == picks[k - 1]) continue;
        char& c = out[inside[picks[k]]];
        // Bits 1 and 3 flipped, bit 5 set: always another byte, never below 0x20.
        c = static_cast<char>((u8(c) ^ 0x2A) | 0x20);
    }
    // Changes that happen to keep the sum would pass as a good answer; this fault is a bad one.
    if ((sum(std::string_view(out).substr(1, size - 6)) & 0xFFFF) ==
        (sum(std::string_view(answer).substr(1, size - 6)) & 0xFFFF))
        out = badChecksum(out);
    return out;
}

std::string badChecksum(const std::string& answer) {
    std::string out = answer;
    if (out.size() < 2) return out;
    char& c = out[out.size() - 2];
    c = static_cast<char>(0x30 + ((u8(c) - 0x30 + 1) & 0xF));
    return out;
}

std::string truncateAnswer(const std::string& answer) {
    return answer.substr(0, std::max<std::size_t>(2, answer.size() / 2));
}

} // namespace fsim
