/*
 * Runs the simulator as a child process for a test and offers two ways to talk to it: HTTP
 * requests to its control port and raw bytes to its protocol port. The child writes into a
 * temporary file, which the constructor polls until the ports are announced; only then does the
 * HTTP client exist and can a RawLink connect to port(). The destructor stops the child and
 * removes the file, so a FiscalSim must outlive the exchanges made with it. Windows and POSIX
 * differ in starting, waiting and socket handling, and each such step has both branches side by
 * side.
 */
#pragma once
// For tests: starts fiscal-sim as a child process, learns its ports from its first lines of output,
// talks to its control channel, gives a raw TCP link for byte-level exchanges, and stops it at the end.
// Header only; depends on nothing of the till (link the CMake target fiscal_sim_client).

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program; it is handed to posix_spawn so the child inherits
// the environment.
extern char** environ;
#endif

namespace tavrik::sim {

// A running simulator. Throws std::runtime_error when it does not start.
class FiscalSim {
public:
    // `args` are the simulator's options; "--port 0" and "--no-pty" are added unless the arguments
    // name a port or `withPty` is true. `program` defaults to $TAVRIK_FISCAL_SIM_BIN.
    explicit FiscalSim(std::vector<std::string> args = {}, bool withPty = false, std::string program = {}) {
        if (program.empty()) {
            const char* env = std::getenv("TAVRIK_FISCAL_SIM_BIN");
            // A variable that is set but empty is treated as unset, so the message names the real
            // cause instead of a failed start.
            if (env == nullptr || *env == '\0') throw std::runtime_error("TAVRIK_FISCAL_SIM_BIN is not set");
            program = env;
        }
        bool hasPort = false;
        // Only the exact argument --port counts as naming a port.
        for (const auto& a : args)
            hasPort = hasPort || a == "--port";
        // Port 0 lets the system choose a free port, so simulators running side by side do not
        // collide; the real number comes from the announcements.
        if (!hasPort) args.insert(args.begin(), {"--port", "0"});
        if (!withPty) args.push_back("--no-pty");
        std::random_device rd;
        // Two random numbers in the name keep simulators that run at the same time from writing to
        // one file.
        out_ = std::filesystem::temp_directory_path() /
               ("fiscal-sim-" + std::to_string(rd()) + "-" + std::to_string(rd()) + ".out");
        _spawn(program, args);
        // The destructor does not run for an object whose constructor threw, so the child and its
        // file must be cleared away here before the exception goes on.
        try {
            _readAnnouncements();
        } catch (...) {
            stop();
            std::error_code ec;
            std::filesystem::remove(out_, ec);
            throw;
        }
        // Can be made only now, because the control port is unknown until the announcements have
        // been read.
        http_ = std::make_unique<httplib::Client>("127.0.0.1", controlPort_);
        http_->set_connection_timeout(5);
        http_->set_read_timeout(10);
    }

    ~FiscalSim() {
        // An exception leaving a destructor would end the whole test program, so failures of the
        // stop are swallowed and the file is removed regardless.
        try {
            stop();
        } catch (...) {
        }
        std::error_code ec;
        std::filesystem::remove(out_, ec);
    }

    // The object owns one child and one file; a copy would stop and remove them a second time.
    FiscalSim(const FiscalSim&) = delete;
    FiscalSim& operator=(const FiscalSim&) = delete;

    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    // The pseudo-terminal's path; empty when none was opened.
    const std::string& ptyPath() const { return ptyPath_; }
    // The till's "fiscal_port" setting for this simulator.
    std::string linkSpec() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    // Everything the simulator wrote on standard output so far.
    std::string output() const {
        // The file is opened anew on each call, so the text includes what the child has written up
        // to now. Binary mode keeps carriage returns as they are.
        std::ifstream in(out_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string get(const std::string& path) {
        auto res = http_->Get(path.c_str());
        // Thrown only when no HTTP answer came; the body is returned whatever its status.
        if (!res) throw std::runtime_error("fiscal-sim control: no answer to GET " + path);
        return res->body;
    }
    nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
        auto res = http_->Post(path.c_str(), body.dump(), "application/json");
        if (!res) throw std::runtime_error("fiscal-sim control: no answer to POST " + path);
        // Parsing without exceptions lets the status check come first, so a refusal in plain text
        // is reported with its own words and not as a JSON error.
        auto j = nlohmann::json::parse(res->body, nullptr, false);
        if (res->status != 200) throw std::runtime_error("fiscal-sim control: " + path + ": " + res->body);
        return j;
    }
    // Throws when the body is not valid JSON, unlike post().
    nlohmann::json state() { return nlohmann::json::parse(get("/state")); }
    std::string paper() { return get("/paper"); }
    nlohmann::json frames() { return nlohmann::json::parse(get("/frames")); }
    // Arms a fault, e.g. {{"type","nak"},{"count",2}}; throws when the simulator refuses it.
    void fault(const nlohmann::json& f) { post("/fault", f); }
    // Disarms every fault; a device hanging on a "syn" fault with "forever" sends its held answer.
    void clearFaults() { post("/faults/clear"); }
    void setStatus(const std::vector<std::string>& set, const std::vector<std::string>& clear = {}) {
        // Both lists travel in one request; an empty one is sent as an empty array.
        post("/status", {{"set", set}, {"clear", clear}});
    }

    // Stops the simulator (SIGTERM, or the control channel on Windows) and waits for it; the exit
    // code, or -1 when it had to be killed. Safe to call twice.
    int stop() {
#ifdef _WIN32
        // A null handle means that there is nothing to stop, and the stored code is returned
        // again.
        if (process_ == nullptr) return exitCode_;
        try {
            http_->Post("/shutdown", "{}", "application/json");
        } catch (...) {
        }
        if (WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0) {
            // TerminateProcess returns before the process has ended, hence the second wait.
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 5000);
            exitCode_ = -1;
        } else {
            DWORD code = 0;
            GetExitCodeProcess(process_, &code);
            exitCode_ = static_cast<int>(code);
        }
        CloseHandle(process_);
        process_ = nullptr;
        return exitCode_;
#else
        // Besides making a second call harmless, this keeps kill from being called with 0, which
        // would signal the caller's whole process group.
        if (pid_ <= 0) return exitCode_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // 500 rounds of 10 ms give the child about five seconds to end by itself before it is
        // killed.
        for (int i = 0; i < 500; ++i) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Once waitpid has collected the child, its number may be given to another
                // process, so it must not be used again.
                pid_ = 0;
                // An exit code exists only after a normal exit; a child ended by a signal gives
                // -1.
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return exitCode_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        exitCode_ = -1;
        return exitCode_;
#endif
    }

private:
    // Starts the child with standard output and standard error both going to out_. On failure it
    // throws and leaves no child recorded.
    void _spawn(const std::string& program, const std::vector<std::string>& args) {
#ifdef _WIN32
        std::string cmd = "\"" + program + "\"";
        // Windows takes one command line instead of a list, so each argument is put in quotes to
        // keep its spaces, and a quote inside it gets a backslash.
        for (const auto& a : args) {
            std::string q;
            for (char c : a)
                q += c == '"' ? std::string("\\\"") : std::string(1, c);
            cmd += " \"" + q + "\"";
        }
        // The TRUE makes the file handle inheritable; without it the child could not write to the
        // file.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        // The sharing flags let output() open the file while the child still has it open for
        // writing.
        HANDLE file = CreateFileW(out_.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + out_.string());
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = file;
        si.hStdError = file;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION pi{};
        // CreateProcessA takes a writable buffer that ends in a null character, so the string is
        // copied into a vector.
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back('\0');
        BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &si, &pi);
        // The child has its own inherited handle, so this one is closed whether or not the start
        // succeeded.
        CloseHandle(file);
        if (!ok) throw std::runtime_error("cannot start " + program);
        // Only the process handle is needed later, for waiting and for the exit code.
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
#else
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Sends standard error to the same place, so messages of a failed start show up in
        // output() and in the exceptions.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // The program's path comes first, as argv[0]. The list is filled completely before
        // pointers into its strings are taken, since growing it could move them, and it must live
        // until the spawn call.
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawn does not search PATH, so program must be a path. It returns the error number
        // itself, with 0 for success.
        int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + program);
        pid_ = pid;
#endif
    }

    // Checks without waiting. On POSIX a positive answer also collects the child and clears pid_,
    // so a later stop() does not signal a number that is no longer ours.
    bool _exited() {
#ifdef _WIN32
        return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
#else
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return true;
        }
        return false;
#endif
    }

    void _readAnnouncements() {
        // Polls for up to ten seconds, reading the whole output from the start each time, so a
        // line that was incomplete in one round is read again in the next.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = output();
            std::istringstream in(text);
            std::string line;
            int found = 0;
            while (std::getline(in, line)) {
                // getline leaves the carriage return of Windows line ends, which would otherwise
                // become part of the terminal path.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                auto portOf = [&line]() { return std::atoi(line.substr(line.rfind(':') + 1).c_str()); };
                if (line.rfind("fiscal-sim listening on ", 0) == 0) port_ = portOf();
                if (line.rfind("fiscal-sim control on ", 0) == 0) controlPort_ = portOf();
                // This line is taken as the end of the announcements and is required even when no
                // terminal is wanted. The variant with "unavailable" ends the search too, but
                // leaves the path empty.
                if (line.rfind("fiscal-sim pty ", 0) == 0) {
                    const std::string prefix = "fiscal-sim pty ";
                    if (line.rfind("fiscal-sim pty unavailable", 0) != 0)
                        ptyPath_ = line.substr(prefix.size());
                    found = 3;
                    break;
                }
            }
            if (found == 3 && port_ > 0 && controlPort_ > 0) return;
            // Checked in each round, so a simulator that ends at once is reported right away with
            // its output instead of after the full ten seconds.
            if (_exited()) throw std::runtime_error("fiscal-sim ended at start: " + output());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        throw std::runtime_error("fiscal-sim did not announce its ports: " + output());
    }

    std::filesystem::path out_;
    int port_ = 0;
    int controlPort_ = 0;
    std::string ptyPath_;
    std::unique_ptr<httplib::Client> http_;
    // Holds 0 until stop() has stored a result.
    int exitCode_ = 0;
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    // Above 0 only while there is a child that has not been collected yet.
    pid_t pid_ = 0;
#endif
};

// A plain TCP connection for byte-level exchanges with the simulator.
class RawLink {
public:
    explicit RawLink(int port) {
#ifdef _WIN32
        WSADATA data;
        // Winsock must be started before the first socket call; it counts its users, so each
        // further link may call it again.
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            // The destructor will not run after this throw, so the socket is closed here.
            _close();
            throw std::runtime_error("cannot connect to fiscal-sim on port " + std::to_string(port));
        }
        // Turns off the delay that gathers small packets, so short byte sequences leave as soon as
        // they are sent.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    }
    ~RawLink() {
        _close();
    }
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // One call may take only part of the bytes, so the loop goes on from where it stopped.
            // The length is cast because Winsock expects an int.
            auto n = ::send(fd_, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
            if (n <= 0) throw std::runtime_error("fiscal-sim link: send failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads until `done(bytes so far)` holds, the peer closes, or `timeoutMs` passes; what came.
    template <typename Done> std::string receive(Done done, int timeoutMs) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition is tested before the first read, with an empty string, so a predicate that
        // accepts this returns at once.
        while (!done(got)) {
            // The time left is worked out anew for each read, so the limit holds for the whole
            // answer and a slow trickle of bytes cannot extend it.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) break;
            if (!_readable(static_cast<int>(left))) break;
            char buf[1024];
            auto n = ::recv(fd_, buf, static_cast<int>(sizeof buf), 0);
            // 0 means that the peer closed and a negative value is an error; both count as closed.
            // A timeout leaves the flag alone, so closed() tells the two endings apart. Bytes
            // received before are still returned.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Reads until an end of message (0x03) or a NAK (0x15) has come.
    std::string receiveAnswer(int timeoutMs = 5000) {
        return receive(
            [](const std::string& s) {
                // An end byte counts only after a start byte 0x01, so a stray 0x03 before the
                // message does not end the wait. A NAK counts wherever it stands.
                auto start = s.find('\x01');
                return s.find('\x15') != std::string::npos ||
                       (start != std::string::npos && s.find('\x03', start) != std::string::npos);
            },
            timeoutMs);
    }
    // Whether the peer has closed the connection (seen by the last receive).
    bool closed() const {
        return closed_;
    }

private:
    // Also true when the peer has hung up, as poll reports that too; the recv that follows then
    // finds out which it was.
    bool _readable(int timeoutMs) {
#ifdef _WIN32
        WSAPOLLFD p{fd_, POLLRDNORM, 0};
        return WSAPoll(&p, 1, timeoutMs) > 0;
#else
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
#endif
    }
    void _close() {
#ifdef _WIN32
        if (fd_ != INVALID_SOCKET) closesocket(fd_);
        // Marks the link as closed, so a repeated call does not close a number that may by then
        // belong to another socket.
        fd_ = INVALID_SOCKET;
#else
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
#endif
    }

#ifdef _WIN32
    // SOCKET is an unsigned type, so its invalid value is compared by name and not by a test for
    // below zero.
    SOCKET fd_ = INVALID_SOCKET;
#else
    int fd_ = -1;
#endif
    bool closed_ = false;
};

} // namespace tavrik::sim
