/*
 * Writes the traffic with the device as text, one line per frame or event: local time, direction,
 * the bytes in hexadecimal and the same bytes as characters. traceLine() builds the line and masks
 * the password in sent frames of certain commands; the stream and file classes write finished
 * lines as they get them, under a mutex.
 */
#include "fiscal/trace.h"

#include "platform/local_time.h"
#include "platform/owner_only.h"

#include <cstdio>
#include <stdexcept>

namespace tavrik {

namespace {

std::string stamp(std::chrono::system_clock::time_point when) {
    const auto t = std::chrono::system_clock::to_time_t(when);
    // For a time before 1970 the remainder is negative: -250 becomes 750 below, which keeps the
    // field at three digits.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    const std::tm tm = platform::localTime(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms < 0 ? ms + 1000 : ms));
    return buf;
}

const char* arrow(FrameTrace::Direction d) {
    return d == FrameTrace::Direction::sent ? ">" : "<";
}

// The commands whose second data field traceLine() hides; one that has its password in another
// field needs more than an entry here.
bool carriesPassword(unsigned command) {
    return command == 48 || command == 46 || command == 43;
}

} // namespace

void StreamTrace::line(const std::string& text) {
    std::lock_guard lock(mutex_);
    // Keeps lines from several threads whole; the flush after each line leaves none waiting in the
    // stream's buffer.
    out_ << text << '\n';
    out_.flush();
}

namespace {

// The trace holds every frame sent to the device: it is the user's own, like the store.
const std::string& ownerOnlyPath(const std::string& path) {
    // Called from the initializer of out_, so this runs before the stream opens the file.
    platform::ownerOnly(path);
    return path;
}

} // namespace

// Appending keeps earlier lines, and binary mode keeps '\n' a single byte on Windows.
FileTrace::FileTrace(const std::string& path)
    : out_(ownerOnlyPath(path), std::ios::app | std::ios::binary) {
    if (!out_) throw std::runtime_error("Файлът за следене " + path + " не може да се отвори");
}

void FileTrace::line(const std::string& text) {
    std::lock_guard lock(mutex_);
    out_ << text << '\n';
    out_.flush();
}

std::string traceLine(std::chrono::system_clock::time_point when, FrameTrace::Direction direction,
                      const Bytes& frame, unsigned command, bool classicLayout) {
    // Which bytes to hide: 'p' password (shown once as ***), 'x' length and checksum.
    std::string mask(frame.size(), ' ');
    // Length and checksum are hidden along with the password, since they depend on its size and
    // its bytes.
    if (direction == FrameTrace::Direction::sent && carriesPassword(command)) {
        const std::size_t dataStart = classicLayout ? 4 : 10;
        const std::size_t lengthEnd = classicLayout ? 2 : 5;
        // Request frames end with 0x05, four checksum bytes and 0x03.
        const std::size_t dataEnd = frame.size() >= dataStart + 6 ? frame.size() - 6 : frame.size();
        // lengthEnd is exclusive: byte 1 in the classic layout, bytes 1 to 4 in the other.
        for (std::size_t i = 1; i < lengthEnd && i < frame.size(); ++i)
            mask[i] = 'x';
        // In a 20-byte frame dataEnd is 14, the place of the 0x05, so this masks 15 to 18 and
        // leaves the closing 0x03 visible.
        for (std::size_t i = dataEnd + 1; i + 1 < frame.size(); ++i)
            mask[i] = 'x';
        // The password is the second field: after the first comma or tab, up to the next one of the same.
        for (std::size_t i = dataStart; i < dataEnd; ++i) {
            if (frame[i] == ',' || frame[i] == '\t') {
                const std::uint8_t separator = frame[i];
                for (std::size_t k = i + 1; k < dataEnd && frame[k] != separator; ++k)
                    mask[k] = 'p';
                break;
            }
        }
        if (dataEnd == frame.size()) // not a whole frame: hide everything after the command
            for (std::size_t i = dataStart; i < frame.size(); ++i)
                mask[i] = 'p';
    }
    std::string hexPart;
    std::string textPart;
    char buf[4];
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (mask[i] == 'p') {
            // A run of hidden bytes gives one "***", so its length does not show: data "1,0000,1"
            // reads "1,***,1", in hexadecimal "31 2C *** 2C 31".
            if (i == 0 || mask[i - 1] != 'p') {
                hexPart += hexPart.empty() ? "***" : " ***";
                textPart += "***";
            }
            continue;
        }
        if (!hexPart.empty()) hexPart += ' ';
        if (mask[i] == 'x') {
            hexPart += "..";
            textPart += '.';
            continue;
        }
        std::snprintf(buf, sizeof buf, "%02X", frame[i]);
        hexPart += buf;
        const std::uint8_t b = frame[i];
        if (b >= 0x20 && b < 0x7F) {
            textPart += static_cast<char>(b);
        } else if (b >= 0xC0) {
            // From 0xC0 up, CP1251 holds the Cyrillic letters А to я; the other bytes outside
            // printable ASCII become a dot.
            textPart += cp1251Decode(&frame[i], 1);
        } else {
            textPart += '.';
        }
    }
    return stamp(when) + " " + arrow(direction) + " " + hexPart + " |" + textPart + "|";
}

// Nothing is masked here: `what` goes into the line as given, so it must not contain a password.
std::string traceEvent(std::chrono::system_clock::time_point when, FrameTrace::Direction direction,
                       const std::string& what) {
    return stamp(when) + " " + arrow(direction) + " " + what;
}

} // namespace tavrik
