// fiscal-sim: a Datecs fiscal printer (classic and MX protocols) on a loopback port.

#include "control.h"
#include "options.h"
#include "paper_roll.h"
#include "simulator.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

// The handler may run at any point of the program, so it only stores the signal number in a
// sig_atomic_t; the loop at the end of main does the reacting.
volatile std::sig_atomic_t gSignal = 0;
std::atomic<bool> gShutdown{false};

extern "C" void onSignal(int sig) {
    gSignal = sig;
}

// Holds the mutex that PaperRoll::print also takes for its echo, so a message and a paper line
// never mix on stdout. The flush makes the line visible at once to a process reading through a
// pipe.
void say(const std::string& line) {
    std::lock_guard lock(fsim::stdoutMutex());
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help wins over everything else on the line, even wrong options, because this scan comes
    // before parseOptions, which does not know --help.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(fsim::kUsage, stdout);
            return 0;
        }
    }
    std::string error;
    auto options = fsim::parseOptions(args, error);
    if (!options) {
        std::fprintf(stderr, "fiscal-sim: %s\n%s", error.c_str(), fsim::kUsage);
        return 2;
    }
    fsim::netInit();
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    fsim::Simulator sim(*options);
    if (!sim.open(error)) {
        std::fprintf(stderr, "fiscal-sim: %s\n", error.c_str());
        return 1;
    }
    fsim::ControlServer control(sim, [] { gShutdown = true; });
    int controlPort = control.start(options->controlHost, options->controlPort);
    if (controlPort < 0) {
        std::fprintf(stderr, "fiscal-sim: the control port %d cannot be opened\n", options->controlPort);
        return 1;
    }
    std::string host = hostForUrl(options->host);
    say("fiscal-sim listening on " + host + ":" + std::to_string(sim.port()));
    say("fiscal-sim control on " + hostForUrl(options->controlHost) + ":" + std::to_string(controlPort));
    if (options->pty) {
        // A missing pseudo-terminal is reported but not fatal, unlike a port that fails to open.
        auto path = sim.openPty(error);
        say(path ? "fiscal-sim pty " + *path : "fiscal-sim pty unavailable: " + error);
    } else {
        say("fiscal-sim pty unavailable: switched off");
    }
    sim.run();

    while (gSignal == 0 && !gShutdown)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    control.stop();
    sim.stop();
    return 0;
}
