/*
 * Lets a test run the simulator on a port picked by the system and steer it over HTTP.
 * Constructing a SimProcess spawns the binary with its standard output on a pipe and waits for its
 * first line, from which the URL and port are cut. control() then makes a client for that port,
 * whose calls block and throw on failure. The child lives no longer than its SimProcess, so such
 * clients are of use only until stop() or the destructor runs. Windows and POSIX have their own
 * process code behind the same private functions.
 */
#pragma once
// Starts velm-sim as a child process for a test and stops it again (SIGTERM, then waits), and talks
// to its control endpoint. Header-only; the control part needs cpp-httplib.
//
//   velmsim::SimProcess sim({"--token", "t"});     // binary from TAVRIK_VELM_SIM_BIN
//   VelmApi api(sim.url(), "t");
//   sim.control().fault({{"kind", "status"}, {"status", 500}, {"times", 1}});

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmsim {

// The control endpoint of a running simulator (see README.md).
class SimControl {
public:
    explicit SimControl(int port)
        : client_("127.0.0.1", port) {
        client_.set_read_timeout(30, 0);
    }

    nlohmann::json state() { return _json(client_.Get("/control/state")); }
    // Calls that return nothing still pass through _json, since that is where a refused request
    // becomes an exception.
    void patch(const nlohmann::json& state) { _json(client_.Put("/control/state", state.dump(), kJson)); }
    void addRequests(const nlohmann::json& r) { _json(client_.Post("/control/requests", r.dump(), kJson)); }
    void addMessages(const nlohmann::json& m) { _json(client_.Post("/control/messages", m.dump(), kJson)); }
    // An empty name means no filter, so the parameter is left out instead of being sent empty.
    nlohmann::json received(const std::string& method = "") {
        if (method.empty()) return _json(client_.Get("/control/received"));
        return _json(
            client_.Get("/control/received", httplib::Params{{"method", method}}, httplib::Headers{}));
    }
    void clearReceived() { _json(client_.Delete("/control/received")); }
    // The remote calls that passed the token check: [{"verb", "method", "query"}], oldest first.
    nlohmann::json calls() { return _json(client_.Get("/control/calls")); }
    void clearCalls() { _json(client_.Delete("/control/calls")); }
    void fault(const nlohmann::json& f) { _json(client_.Post("/control/faults", f.dump(), kJson)); }
    nlohmann::json faults() { return _json(client_.Get("/control/faults")); }
    void clearFaults() { _json(client_.Delete("/control/faults")); }
    void generateItems(std::size_t count) {
        _json(client_.Post("/control/items?count=" + std::to_string(count), "", kJson));
    }

private:
    static constexpr const char* kJson = "application/json";
    // The order of checks matters: without a response there is no status to read, and a 400
    // carries its reason as plain text, which would not parse as JSON.
    static nlohmann::json _json(const httplib::Result& r) {
        if (!r) throw std::runtime_error("velm-sim control: " + httplib::to_string(r.error()));
        if (r->status != 200) throw std::runtime_error("velm-sim control: " + r->body);
        return nlohmann::json::parse(r->body);
    }
    httplib::Client client_;
};

class SimProcess {
public:
    // The binary's path comes from TAVRIK_VELM_SIM_BIN unless given.
    explicit SimProcess(std::vector<std::string> args = {}, std::string binary = "") {
        if (binary.empty()) {
            const char* env = std::getenv("TAVRIK_VELM_SIM_BIN");
            if (!env || !*env) throw std::runtime_error("TAVRIK_VELM_SIM_BIN is not set");
            binary = env;
        }
        // Placed in front because velm-sim lets the last --port win, so a caller's own --port in
        // args still takes effect.
        args.insert(args.begin(), {"--port", "0"});
        _start(binary, args);
        const std::string line = _firstLine(std::chrono::seconds(20));
        const std::string prefix = "velm-sim listening on ";
        if (line.rfind(prefix, 0) != 0) {
            // The destructor does not run when a constructor throws, so the child and the pipe
            // must be released here. The line may be empty, as velm-sim writes its errors to
            // standard error.
            stop();
            throw std::runtime_error("velm-sim did not start: " + line);
        }
        url_ = line.substr(prefix.size());
        port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    }
    ~SimProcess() { stop(); }
    // A copy would own the same child and pipe and release them a second time.
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& url() const { return url_; }
    int port() const { return port_; }
    SimControl control() const { return SimControl(port_); }

    // Asks the simulator to stop (SIGTERM) and waits; gives its exit code (-1 when it was not running).
    int stop() {
#ifdef _WIN32
        // A repeated call, such as the destructor after an explicit stop(), just returns the
        // stored code.
        if (!process_) return exitCode_;
        // No SIGTERM on Windows: end it.
        TerminateProcess(process_, 0);
        // Termination is only requested above; before the process has really ended, its exit code
        // would read as still active.
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        CloseHandle(out_);
        process_ = nullptr;
        exitCode_ = static_cast<int>(code);
#else
        // Also keeps 0 and -1 away from kill, which would signal a whole group of processes
        // instead of one child.
        if (pid_ <= 0) return exitCode_;
        kill(pid_, SIGTERM);
        int status = 0;
        // Retries when a signal interrupts the wait; collecting the status also keeps the child
        // from staying behind as a zombie.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        close(out_);
        pid_ = -1;
        // A child ended by a signal is reported as 128 plus its number: SIGKILL (9) gives 137.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
        return exitCode_;
    }

private:
#ifdef _WIN32
    void _start(const std::string& binary, const std::vector<std::string>& args) {
        std::string cmd = "\"" + binary + "\"";
        for (const auto& a : args)
            cmd += " \"" + a + "\"";
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&out_, &writeEnd, &sa, 0)) throw std::runtime_error("cannot make a pipe");
        // Both ends were created inheritable; the child should get only the writing one.
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = writeEnd;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION pi{};
        BOOL ok = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        // The parent must drop its copy of the writing end, or reading would never see the pipe
        // close when the child dies.
        CloseHandle(writeEnd);
        if (!ok) throw std::runtime_error("cannot start " + binary);
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
    }
    std::string _firstLine(std::chrono::seconds) {
        std::string line;
        char c = 0;
        DWORD n = 0;
        // Stops at the newline or when the pipe closes, and drops the carriage return that Windows
        // text output puts before the newline.
        while (ReadFile(out_, &c, 1, &n, nullptr) && n == 1 && c != '\n')
            if (c != '\r') line += c;
        return line;
    }
    HANDLE process_ = nullptr;
    HANDLE out_ = nullptr;
#else
    void _start(const std::string& binary, const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("cannot make a pipe");
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers lead into the strings of argv, which must stay unchanged until execv. The
        // list is built before the fork, so the child has little left to do but set up its output
        // and execute.
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("cannot start " + binary);
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execv(binary.c_str(), cargv.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffered output
            // copied from the parent; the closed pipe then gives the constructor an empty line.
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    // Returns whatever has arrived when the line ends, the pipe closes or the time runs out, so
    // the caller has to check the text.
    std::string _firstLine(std::chrono::seconds limit) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return line;
            pollfd p{out_, POLLIN, 0};
            // A timeout and an interrupted poll both go back to the deadline test, so
            // interruptions cannot stretch the limit.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char c = 0;
            if (read(out_, &c, 1) != 1 || c == '\n') return line;
            line += c;
        }
    }
    pid_t pid_ = -1;
    int out_ = -1;
#endif
    // Stays -1 until stop() has collected a child.
    int exitCode_ = -1;
    std::string url_;
    int port_ = 0;
};

} // namespace velmsim
