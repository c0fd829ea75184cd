/*
 * Builds request frames for both protocols and takes answer frames apart, using plain strings and
 * no state. A request goes from cp through classic or mx, which add the length, the 0x05 mark and
 * the checksum made by sum and quad. The answer comes back through read, which reports a bad
 * layout as a test failure and fills an Answer for bit and split to look into. The same layout
 * rules stand in defect, which returns the reason as text and fails no test.
 */
#pragma once
// Frames of the two Datecs protocols built and read byte by byte here, apart from the simulator's own
// code, so that a fault in its codec shows up.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wire {

// UTF-8 text with Cyrillic letters to CP1251 (ASCII and А..я only; enough for the tests).
inline std::string cp(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            // Joins a two-byte UTF-8 letter and shifts it to its place in CP1251: D0 A5 is U+0425,
            // minus 0x350 is 0xD5. The shift holds only for А..я, U+0410 to U+044F, which land on
            // 0xC0 to 0xFF.
            unsigned c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3Fu);
            out += static_cast<char>(c - 0x350);
        }
    }
    return out;
}

// CP1251 (ASCII and А..я) back to UTF-8.
inline std::string utf8(const std::string& bytes) {
    std::string out;
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += ch;
        } else if (b >= 0xC0) {
            unsigned c = b + 0x350u;
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Bytes 0x80 to 0xBF lie outside the letters handled here, so each shows as one
            // question mark.
            out += '?';
        }
    }
    return out;
}

// Writes the low 16 bits as four bytes, highest digit first, each 0x30 plus its value. Digits
// above 9 become 0x3A to 0x3F and not letters, so 0x00ED gives 30 30 3E 3D.
inline std::string quad(unsigned v) {
    std::string s;
    for (int shift = 12; shift >= 0; shift -= 4)
        s += static_cast<char>(0x30 + ((v >> shift) & 0xF));
    return s;
}

inline unsigned sum(const std::string& s) {
    unsigned v = 0;
    // Where char is signed, Cyrillic bytes would be subtracted without the cast.
    for (char c : s)
        v += static_cast<unsigned char>(c);
    return v;
}

// Request frames; `data` is CP1251.
inline std::string classic(int seq, int cmd, const std::string& data) {
    std::string body;
    // 0x24 is 0x20 plus the four bytes for length, number, command and 0x05. The length is a
    // single byte, so it holds at most 219 bytes of data.
    body += static_cast<char>(0x24 + data.size());
    body += static_cast<char>(seq);
    body += static_cast<char>(cmd);
    body += data;
    body += '\x05';
    // The sum runs from the length through 0x05 and leaves out 0x01, the checksum itself and 0x03.
    return "\x01" + body + quad(sum(body) & 0xFFFF) + "\x03";
}

inline std::string mx(int seq, int cmd, const std::string& data) {
    // 0x2A is 0x20 plus ten fixed bytes: four of length, one of number, four of command and 0x05.
    std::string body = quad(static_cast<unsigned>(data.size() + 0x2A));
    body += static_cast<char>(seq);
    body += quad(static_cast<unsigned>(cmd));
    body += data;
    body += '\x05';
    return "\x01" + body + quad(sum(body) & 0xFFFF) + "\x03";
}

// What read found; seq and cmd stay -1 when no frame could be taken apart.
struct Answer {
    bool nak = false;
    int syn = 0;         // SYN bytes before the answer
    std::string garbage; // other bytes before the answer
    std::string frame;   // 0x01 .. 0x03
    int seq = -1;
    int cmd = -1;
    std::string data; // UTF-8
    std::vector<int> status;
};

// What is wrong with an answer frame (0x01 .. 0x03): "" when its length, separators and checksum agree.
inline std::string defect(const std::string& f, bool isMx) {
    const std::size_t ns = isMx ? 8 : 6;
    const std::size_t head = isMx ? 10 : 4;
    const std::size_t L = f.size();
    // The smallest frame is the head, 0x04, the status bytes, then 0x05, four checksum bytes and
    // 0x03. This check comes first because the positions below are counted back from the end.
    if (L < head + 1 + ns + 6 || f.front() != '\x01' || f.back() != '\x03') return "framing";
    unsigned length = 0;
    if (isMx) {
        for (std::size_t i = 1; i <= 4; ++i)
            length = length * 16 + (static_cast<unsigned char>(f[i]) - 0x30u);
    } else {
        length = static_cast<unsigned char>(f[1]);
    }
    // L - 6 is the part from the length field through 0x05, without 0x01, the checksum and 0x03.
    if (length != 0x20 + (L - 6)) return "length";
    if (f[L - 6 - ns - 1] != '\x04' || f[L - 6] != '\x05') return "separators";
    if (f.substr(L - 5, 4) != quad(sum(f.substr(1, L - 6)) & 0xFFFF)) return "checksum";
    return "";
}

// Splits what came from the device and checks the answer frame's own layout and checksum.
inline Answer read(const std::string& bytes, bool isMx) {
    Answer a;
    std::size_t start = bytes.find('\x01');
    for (std::size_t i = 0; i < (start == std::string::npos ? bytes.size() : start); ++i) {
        if (bytes[i] == '\x16')
            ++a.syn;
        else if (bytes[i] == '\x15')
            a.nak = true;
        else
            a.garbage += bytes[i];
    }
    // An answer of only SYN or NAK bytes is no failure here; the caller sees it in syn and nak.
    if (start == std::string::npos) return a;
    std::size_t end = bytes.find('\x03', start);
    EXPECT_NE(end, std::string::npos) << "unterminated answer";
    if (end == std::string::npos) return a;
    a.frame = bytes.substr(start, end - start + 1);
    const std::string& f = a.frame;
    const std::size_t L = f.size();
    const std::size_t ns = isMx ? 8 : 6;
    const std::size_t head = isMx ? 10 : 4;
    EXPECT_GE(L, head + 1 + ns + 6);
    // EXPECT_GE does not stop the function, so this return keeps the unsigned subtractions below
    // from wrapping.
    if (L < head + 1 + ns + 6) return a;
    unsigned length = 0;
    if (isMx) {
        for (int i = 1; i <= 4; ++i)
            length = length * 16 + (static_cast<unsigned char>(f[static_cast<std::size_t>(i)]) - 0x30u);
        a.seq = static_cast<unsigned char>(f[5]);
        a.cmd = 0;
        for (int i = 6; i <= 9; ++i)
            a.cmd = a.cmd * 16 + (static_cast<unsigned char>(f[static_cast<std::size_t>(i)]) - 0x30);
    } else {
        length = static_cast<unsigned char>(f[1]);
        a.seq = static_cast<unsigned char>(f[2]);
        a.cmd = static_cast<unsigned char>(f[3]);
    }
    EXPECT_EQ(length, 0x20 + (L - 6)) << "length field";
    EXPECT_EQ(f[L - 6 - ns - 1], '\x04') << "separator";
    EXPECT_EQ(f[L - 6], '\x05') << "end of data";
    EXPECT_EQ(f.substr(L - 5, 4), quad(sum(f.substr(1, L - 6)) & 0xFFFF)) << "checksum";
    // The data lies between the head and 0x04, and may be empty.
    a.data = utf8(f.substr(head, L - 6 - ns - 1 - head));
    for (std::size_t i = L - 6 - ns; i < L - 6; ++i)
        a.status.push_back(static_cast<unsigned char>(f[i]));
    return a;
}

// Bits count from 0 at the lowest; a byte the answer does not have reads as clear.
inline bool bit(const Answer& a, int byte, int b) {
    return static_cast<std::size_t>(byte) < a.status.size() &&
           ((a.status[static_cast<std::size_t>(byte)] >> b) & 1);
}

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t pos; (pos = s.find(sep, start)) != std::string::npos; start = pos + 1)
        out.push_back(s.substr(start, pos - start));
    // The rest after the last separator is kept even when empty, so a text ending in a tab gives
    // one more, empty, field.
    out.push_back(s.substr(start));
    return out;
}

} // namespace wire
