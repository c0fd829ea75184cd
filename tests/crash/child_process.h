#pragma once
// A child program for the crash tests (POSIX): its standard output comes back through a pipe and is read
// line by line, its standard error goes to a file for the failure report, and it is always killed and
// reaped when the object goes.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrik::test {

class ChildProcess {
public:
    // Starts program with args in the current environment; stderr goes to errFile.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 std::filesystem::path errFile)
        : errFile_(std::move(errFile)) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, out[1]);
        posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            pid_ = 0;
            throw std::runtime_error("cannot start " + program);
        }
        fd_ = out[0];
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    }

    ~ChildProcess() {
        kill();
        if (fd_ >= 0) ::close(fd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads what the child has written so far, without waiting.
    void pump() {
        if (fd_ < 0) return;
        char buf[4096];
        for (;;) {
            const auto n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            lines_.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
    }

    // The first line beginning with prefix, waiting for it up to timeout; none when the child ended or
    // the time ran out first.
    std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pump();
            for (const auto& l : lines_)
                if (l.rfind(prefix, 0) == 0) return l;
            if (!running() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 5);
        }
    }

    // Whether the child still runs (reaps it when it has ended).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            status_ = status;
            return false;
        }
        return true;
    }

    // SIGKILL and reap; the wait status (none when it had ended before).
    std::optional<int> kill() {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        status_ = status;
        pump();
        return status;
    }

    const std::vector<std::string>& lines() const { return lines_; }

    // Standard output and error so far, for a failure message.
    std::string transcript() {
        pump();
        std::ostringstream out;
        out << "--- stdout\n";
        for (const auto& l : lines_)
            out << l << '\n';
        out << pending_ << "--- stderr\n";
        std::ifstream err(errFile_);
        out << err.rdbuf();
        if (status_) out << "--- wait status " << *status_ << '\n';
        return out.str();
    }

private:
    pid_t pid_ = 0;
    int fd_ = -1;
    std::filesystem::path errFile_;
    std::string pending_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
};

} // namespace tavrik::test
