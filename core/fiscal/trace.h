#pragma once
// The frame trace for the field: one line per frame sent or received (time, direction, hex and the
// printable text), switched on by the technician's tools. Operator passwords never reach it.

#include "fiscal/cp1251.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>

namespace tavrik {

class FrameTrace {
public:
    enum class Direction { sent, received };
    virtual ~FrameTrace() = default;
    // One finished line without its line break.
    virtual void line(const std::string& text) = 0;
};

// Writes the lines to a stream (the technician's console); thread-safe.
class StreamTrace final : public FrameTrace {
public:
    explicit StreamTrace(std::ostream& out)
        : out_(out) {}
    void line(const std::string& text) override;

private:
    std::mutex mutex_;
    std::ostream& out_;
};

// Appends the lines to a file; thread-safe. Throws std::runtime_error when the file cannot be opened.
class FileTrace final : public FrameTrace {
public:
    explicit FileTrace(const std::string& path);
    void line(const std::string& text) override;

private:
    std::mutex mutex_;
    std::ofstream out_;
};

// The trace line of one frame: "HH:MM:SS.mmm > 01 25 21 4A ... |.%!JX....|". For commands whose data
// carry the operator password (48 open receipt, 46 and 43 open storno) the password is replaced by "***"
// in both the hex and the text, and the length and checksum, which would give it away, by "..".
// `command` is the command of the frame (sent) or of the request it answers (received).
std::string traceLine(std::chrono::system_clock::time_point when, FrameTrace::Direction direction,
                      const Bytes& frame, unsigned command, bool classicLayout);
// A line for a single control byte or event ("SYN", "NAK", "време изтече", "3 байта преди отговора").
std::string traceEvent(std::chrono::system_clock::time_point when, FrameTrace::Direction direction,
                       const std::string& what);

} // namespace tavrik
