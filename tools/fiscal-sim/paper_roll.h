#pragma once
// The virtual paper roll: every printed line goes to a text file and, unless quiet, to standard output.

#include <cstdio>
#include <mutex>
#include <string>

namespace fsim {

// Standard output is shared by the announcements and the roll; writers hold this lock.
std::mutex& stdoutMutex();

class PaperRoll {
public:
    PaperRoll() = default;
    ~PaperRoll();
    PaperRoll(const PaperRoll&) = delete;
    PaperRoll& operator=(const PaperRoll&) = delete;

    // Starts the roll file afresh, or goes on at its end when `append`; false when it cannot be written.
    bool open(const std::string& path, bool echo, bool append = false);
    void setEcho(bool echo) { echo_ = echo; }

    void print(const std::string& utf8Line);
    std::string text() const;
    void clear();
    // Lines printed since start (also counts lines forgotten by clear).
    long lines() const;

private:
    mutable std::mutex mu_;
    std::FILE* file_ = nullptr;
    bool echo_ = true;
    std::string text_;
    long lines_ = 0;
};

} // namespace fsim
