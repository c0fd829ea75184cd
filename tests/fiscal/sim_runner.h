/*
 * Ties a simulator process to the life of one object. The constructor connects the child's
 * standard output to a pipe and reads three announcement lines in a fixed order: device port,
 * control port, pseudo-terminal. A constructed object is therefore ready for use: spec() gives the
 * device address, and the JSON requests go to the control port. A start that goes wrong throws
 * std::runtime_error.
 */
#pragma once
// Starts fiscal-sim as a child process for device tests (POSIX): reads the ports it announces, talks
// to its control channel and stops it with SIGTERM at the end.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrik::test {

class SimRunner {
public:
    explicit SimRunner(std::vector<std::string> args) {
        const char* bin = std::getenv("TAVRIK_FISCAL_SIM_BIN");
        if (!bin) throw std::runtime_error("TAVRIK_FISCAL_SIM_BIN is not set");
        // Goes before the caller's arguments because the program path must be argv[0]. No fixed
        // port is asked for (0), so the real ones have to be read from the output.
        args.insert(args.begin(), {bin, "--port", "0", "--no-pty", "--quiet"});
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // posix_spawn needs a null pointer at the end; the other pointers point into `args`, which
        // must stay unchanged until the call.
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, bin, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Once the parent's write end is closed, read() can report the end of the pipe when the
        // child ends.
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("fiscal-sim cannot be started");
        port_ = _portOf(_line(), "fiscal-sim listening on ");
        controlPort_ = _portOf(_line(), "fiscal-sim control on ");
        _line(); // the pseudo-terminal line
        control_ = std::make_unique<httplib::Client>("127.0.0.1", controlPort_);
        control_->set_read_timeout(10, 0);
    }
    ~SimRunner() {
        control_.reset();
        kill(pid_, SIGTERM);
        int status = 0;
        // Waits for the child to end and reaps it, so that no zombie process is left.
        waitpid(pid_, &status, 0);
        close(out_);
    }
    SimRunner(const SimRunner&) = delete;
    SimRunner& operator=(const SimRunner&) = delete;

    int port() const { return port_; }
    std::string spec() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

    nlohmann::json post(const std::string& path, const std::string& body = "{}") {
        auto r = control_->Post(path, body, "application/json");
        if (!r) throw std::runtime_error("fiscal-sim control: no answer to " + path);
        if (r->status != 200) throw std::runtime_error("fiscal-sim control " + path + ": " + r->body);
        return r->body.empty() ? nlohmann::json() : nlohmann::json::parse(r->body);
    }
    nlohmann::json get(const std::string& path) {
        auto r = control_->Get(path);
        if (!r) throw std::runtime_error("fiscal-sim control: no answer to " + path);
        return nlohmann::json::parse(r->body);
    }
    nlohmann::json state() { return get("/state"); }
    // Unlike get() and post(), a request without an answer gives empty text here, not an
    // exception.
    std::string paper() {
        auto r = control_->Get("/paper");
        return r ? r->body : std::string();
    }

private:
    std::string _line() {
        std::string line;
        char c = 0;
        while (true) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) throw std::runtime_error("fiscal-sim did not announce its ports");
            // One byte at a time, so nothing of the next announcement is consumed; the 10-second
            // limit applies to each byte.
            if (read(out_, &c, 1) != 1) throw std::runtime_error("fiscal-sim ended early");
            if (c == '\n') return line;
            line += c;
        }
    }
    static int _portOf(const std::string& line, const std::string& prefix) {
        if (line.rfind(prefix, 0) != 0) throw std::runtime_error("fiscal-sim said: " + line);
        return std::stoi(line.substr(line.rfind(':') + 1));
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    int controlPort_ = 0;
    std::unique_ptr<httplib::Client> control_;
};

} // namespace tavrik::test
