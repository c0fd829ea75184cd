/*
 * Keeps the printed paper in memory and copies each line to an optional file and to stdout. One
 * mutex guards the roll's state, and print takes the stdout mutex while holding it, so code that
 * holds the stdout mutex must not call into the roll.
 */
#include "paper_roll.h"

namespace fsim {

std::mutex& stdoutMutex() {
    static std::mutex mu;
    return mu;
}

PaperRoll::~PaperRoll() {
    if (file_ != nullptr) std::fclose(file_);
}

bool PaperRoll::open(const std::string& path, bool echo, bool append) {
    std::lock_guard lock(mu_);
    echo_ = echo;
    // No path means no file, which counts as success.
    if (path.empty()) return true;
    file_ = std::fopen(path.c_str(), append ? "ab" : "wb");
    return file_ != nullptr;
}

void PaperRoll::print(const std::string& utf8Line) {
    std::lock_guard lock(mu_);
    text_ += utf8Line;
    text_ += '\n';
    ++lines_;
    if (file_ != nullptr) {
        std::fputs(utf8Line.c_str(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }
    if (echo_) {
        std::lock_guard out(stdoutMutex());
        std::fputs(utf8Line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

std::string PaperRoll::text() const {
    std::lock_guard lock(mu_);
    return text_;
}

void PaperRoll::clear() {
    std::lock_guard lock(mu_);
    // Only the text goes; the line count and the file carry on.
    text_.clear();
}

long PaperRoll::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

} // namespace fsim
