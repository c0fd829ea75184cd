// update-sim: a local update server for a developer's demo and for measurements. See README.md.

#include "update_server.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

// Set by the signal handler and polled by the main loop. The handler does nothing else, because
// little more than an atomic store is allowed there.
std::atomic<bool> g_signalled{false};

void onSignal(int) {
    g_signalled = true;
}

const char* const kUsage = R"(usage: update-sim --installer FILE [options]
  --installer FILE  the installer to publish, served as /tavrik/<its file name>
  --build N         the build announced in /tavrik/latest.json (default 999)
  --version TEXT    the version announced (default "9.9.9")
  --port N          loopback port; 0 (the default) picks a free port
  --chunk-delay MS  a pause before every chunk of the installer (a slow download)
  --chunk-size N    the bytes of one chunk of the installer (default 65536)
  --stall MS        one pause of this length halfway through the installer
  --status CODE     the installer answers with this HTTP status instead
  --manifest-bytes N  latest.json is N bytes of a text that never closes (-1: without end)
)";

} // namespace

// Returns 0 after --help or a stop by signal, and 2 with the message and usage for any standard
// exception: a bad option, a number that does not parse, a port that cannot be bound.
int main(int argc, char** argv) {
    std::filesystem::path installer;
    int port = 0;
    long long build = 999;
    std::string version = "9.9.9";
    updatesim::Behaviour behaviour;
    long long manifestBytes = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // Moves i onto the value, so the loop's own ++i then steps past it: for "--build 7" i
            // goes from 1 to 2 here and the loop continues at 3. An option at the end of the line
            // throws.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "--installer")
                installer = value();
            else if (a == "--build")
                build = std::stoll(value());
            else if (a == "--version")
                version = value();
            else if (a == "--port")
                port = std::stoi(value());
            else if (a == "--chunk-delay")
                behaviour.chunkDelayMs = std::stoi(value());
            else if (a == "--stall")
                behaviour.stallMs = std::stoi(value());
            else if (a == "--status")
                behaviour.status = std::stoi(value());
            else if (a == "--chunk-size")
                behaviour.chunkSize = std::stoul(value());
            else if (a == "--manifest-bytes")
                manifestBytes = std::stoll(value());
            else if (a == "--help" || a == "-h") {
                std::cout << kUsage;
                return 0;
            } else
                throw std::invalid_argument("unknown option " + a);
        }
        // A chunk of zero bytes would never move the body's offset forward.
        if (behaviour.chunkSize == 0) throw std::invalid_argument("--chunk-size must be at least 1");
        if (installer.empty() || !std::filesystem::is_regular_file(installer))
            throw std::invalid_argument("--installer must name an existing file");

        // The server answers from this line on, with 404 until the entries are added; its address
        // is printed only once they are in place.
        updatesim::UpdateServer server(port);
        const std::string name = installer.filename().string();
        const std::string path = "/tavrik/" + name;
        server.putFile(path, installer);
        server.behave(path, behaviour);
        // The url is the bare file name, relative to the folder of latest.json. Size and MD5 are
        // taken once here, while the installer is read from disk at each request, so replacing the
        // file during a run makes the manifest disagree with it.
        nlohmann::ordered_json manifest = {{"platforms",
                                            {{"windows",
                                              {{"version", version},
                                               {"build", build},
                                               {"url", name},
                                               {"size", std::filesystem::file_size(installer)},
                                               {"md5", updatesim::md5HexOfFile(installer)}}}}}};
        server.put("/tavrik/latest.json", manifest.dump(2));
        // A generated body takes precedence over the manifest just stored, which stays unused
        // while this behaviour is set.
        if (manifestBytes != 0) server.behave("/tavrik/latest.json", {.generated = manifestBytes});

        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
        std::cout << "update-sim listening on " << server.url() << "\n"
                  << "manifest: " << server.url("/tavrik/latest.json") << std::endl;
        // The flag is looked at every 100 ms, so a stop takes up to that long to be noticed.
        while (!g_signalled)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "update-sim: " << e.what() << "\n" << kUsage;
        return 2;
    }
}
