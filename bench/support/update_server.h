#pragma once
// update-sim as a child process serving a generated installer of a given size (random bytes, the same
// every run): its manifest address, the file and the folder, which goes with the server. The program is
// $TAVRIK_UPDATE_SIM_BIN, else UPDATE_SIM_DEFAULT_BIN, which the benchmark's build defines.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace tavrik::bench {

struct UpdateServer {
    std::filesystem::path folder;
    std::filesystem::path file;
    std::string manifest;
    pid_t pid = -1;

    // An installer of size bytes; extra: the simulator's options besides the installer and the build.
    explicit UpdateServer(std::int64_t size, std::vector<std::string> extra = {},
                          const std::string& name = "") {
        folder = std::filesystem::temp_directory_path() /
                 ("tavrik-update-bench-" + std::to_string(getpid()) + name);
        std::filesystem::create_directories(folder);
        file = folder / "TavrikCash-setup-999.exe";
        std::ofstream out(file, std::ios::binary);
        std::string chunk(static_cast<std::size_t>(std::min<std::int64_t>(size, 1 << 20)), '\0');
        std::uint64_t x = 88172645463325252ull;
        for (std::int64_t written = 0; written < size; written += static_cast<std::int64_t>(chunk.size())) {
            for (auto& c : chunk) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = static_cast<char>(x);
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        out.close();
        const char* env = std::getenv("TAVRIK_UPDATE_SIM_BIN");
        const std::string binary = env && *env ? env : UPDATE_SIM_DEFAULT_BIN;
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> args{binary, "--installer", file.string(), "--build", "999"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        FILE* in = fdopen(fds[0], "r");
        char line[512];
        while (fgets(line, sizeof line, in)) {
            std::string l(line);
            if (l.rfind("manifest: ", 0) == 0) {
                manifest = l.substr(10);
                while (!manifest.empty() && (manifest.back() == '\n' || manifest.back() == '\r'))
                    manifest.pop_back();
                break;
            }
        }
        if (manifest.empty()) throw std::runtime_error("update-sim did not start");
    }
    ~UpdateServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

} // namespace tavrik::bench
