// velm-sim: the head office's server for developers and tests. See README.md.

#include "demo.h"
#include "head_office.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

using velmsim::Fault;
using velmsim::HeadOffice;
using velmsim::json;

namespace {

// Set by the signal handler, watched by a thread that stops the server (lock-free, so signal-safe).
std::atomic<bool> g_signalled{false};
// Fails the build on a platform where this atomic would need a hidden lock, since a handler that
// interrupts the holder of such a lock could hang.
static_assert(std::atomic<bool>::is_always_lock_free);

// Serves both SIGTERM and SIGINT. Stopping the server takes locks and wakes threads, which a
// signal handler must not do, so that work is left to the watcher thread in main.
void onSignal(int) {
    g_signalled = true;
}

const char* const kUsage = R"(usage: velm-sim [options]
  --port N          loopback port to listen on; 0 (the default) picks a free port
  --state FILE      JSON state file: read at start when it exists, written after every change
  --token TOKEN     the API token the tills must send (default "demo-token")
  --fault SPEC      inject a fault, e.g. status:status=500  slow:delay_ms=3000,method=M  refuse:times=1
                    kinds: status notjson badutf8 refuse slow wrongtoken raw deep endless gzipbomb
                    encoding large (repeatable)
  --items N         replace the catalogue with N generated items (benchmarks)
  --empty           start from an empty state instead of the demo shop (when no state file exists)
  --verbose         print one line per remote call
)";

// The optional fields keep "not given" apart from a real value: --items 0 asks for zero items,
// while leaving it out skips generateItems altogether.
struct Options {
    int port = 0;
    std::optional<std::string> state;
    std::string token = "demo-token";
    std::vector<Fault> faults;
    std::optional<std::size_t> items;
    bool empty = false;
    bool verbose = false;
};

// Reads the options from left to right, so a repeated option overrides the earlier one, except
// --fault, which adds up. Errors leave as exceptions, which main turns into a message, the usage
// text and exit code 2.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // With "--port 8080" at 1 and 2, i becomes 2 here and the loop goes on at 3.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--port")
            o.port = std::stoi(value());
        else if (a == "--state")
            o.state = value();
        else if (a == "--token") {
            o.token = value();
            if (o.token.empty()) throw std::invalid_argument("--token must not be empty");
        } else if (a == "--fault")
            o.faults.push_back(Fault::fromSpec(value()));
        else if (a == "--items") {
            // Seven digits at most give 9999999, so stoull cannot overflow once the check has
            // passed.
            const std::string v = value();
            // stoull would take "-5" as a huge count.
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 7)
                throw std::invalid_argument("--items takes a count from 0 to 9999999");
            o.items = static_cast<std::size_t>(std::stoull(v));
        } else if (a == "--empty")
            o.empty = true;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--help" || a == "-h") {
            // Help is a success: it goes to standard output and ends the process here, before
            // later arguments are looked at.
            std::cout << kUsage;
            std::exit(0);
        } else
            throw std::invalid_argument("unknown option " + a);
    }
    if (o.port < 0 || o.port > 65535) throw std::invalid_argument("--port must be 0..65535");
    return o;
}

// An existing state file wins over --empty and the demo shop. A file named but not there yet is no
// error; the start state is then chosen as if none had been given.
json loadState(const Options& o) {
    if (o.state && std::filesystem::exists(*o.state)) {
        std::ifstream in(*o.state, std::ios::binary);
        // With exceptions switched off, bad syntax gives a discarded value, so broken JSON and a
        // valid non-object such as [] end in the same error, which names the file.
        json state = json::parse(in, nullptr, false);
        if (state.is_discarded() || !state.is_object())
            throw std::runtime_error("the state file " + *o.state + " is not a JSON object");
        return state;
    }
    if (o.empty) return json::object();
    return velmsim::demoState();
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // Bytes that are not valid UTF-8 are replaced in the output; by default dump would throw on
    // them.
    res.set_content(body.dump(1, ' ', false, json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

// Runs a control action; a bad request (not JSON, wrong shape) answers 400 with the reason.
template <class Fn> void control(httplib::Response& res, Fn fn) {
    // fn runs to its end before the response is touched, so an exception from it leaves no
    // half-written 200 behind.
    try {
        answer(res, 200, fn());
    } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(std::string(e.what()) + "\n", "text/plain; charset=utf-8");
    }
}

// Call this only inside control(), which turns the exception into a 400. An empty body is refused
// too, but any valid JSON passes: its shape is left to the function that receives it.
json bodyOf(const httplib::Request& req) {
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded()) throw std::invalid_argument("the body is not JSON");
    return j;
}

} // namespace

// Exit codes: 2 for bad options or state, 1 when the port cannot be bound or serving ends in
// failure, 0 after a signal. The office is declared before the server, and so outlives it, because
// the handlers use it by reference.
int main(int argc, char** argv) {
    Options opts;
    std::unique_ptr<HeadOffice> office;
    try {
        opts = parse(argc, argv);
        std::optional<std::filesystem::path> file;
        if (opts.state) file = *opts.state;
        office = std::make_unique<HeadOffice>(loadState(opts), opts.token, file);
        if (opts.items) office->generateItems(*opts.items);
        for (const Fault& f : opts.faults)
            office->addFault(f);
    } catch (const std::exception& e) {
        std::cerr << "velm-sim: " << e.what() << "\n" << kUsage;
        return 2;
    }

    httplib::Server svr;
    // An answer goes out at once, as a real web server sends it: without this its headers and body are
    // separate writes that wait on the client's delayed acknowledgement (40 ms a request).
    svr.set_tcp_nodelay(true);
    // stopMu and stopCv let a delayed answer be cut short at shutdown. The flag is also atomic
    // because the endless answer reads it without the lock.
    std::mutex stopMu;
    std::condition_variable stopCv;
    std::atomic<bool> stopping{false};

    // Answers both GET and POST calls; the route's only group is the method name. The office
    // decides the whole reply, and this code only carries it out: delay first, then status,
    // headers and one of three kinds of body.
    auto api = [&](const httplib::Request& req, httplib::Response& res) {
        const std::string method = req.matches[1];
        velmsim::Query query;
        for (const auto& [k, v] : req.params)
            query.emplace(k, v); // the first of repeated names counts
        velmsim::Reply reply = office->api(req.method, method, query, req.body);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(stopMu);
            // Waits on the condition rather than sleeping, so a long delay ends as soon as
            // stopping is set and does not hold up the shutdown.
            stopCv.wait_for(lock, reply.delay, [&] { return stopping.load(); });
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        if (reply.endless) {
            // Blanks without end, until the client hangs up or the simulator stops.
            res.set_chunked_content_provider(reply.contentType, [&](std::size_t, httplib::DataSink& sink) {
                static const std::string blanks(64 * 1024, ' ');
                return !stopping && sink.write(blanks.data(), blanks.size());
            });
        } else if (reply.shared) {
            // Sent straight from the office's copy in slices: a catalogue of many megabytes is not
            // copied for every answer.
            const std::size_t size = reply.shared->size();
            // The provider runs after this handler has returned, when reply is gone, so the lambda
            // keeps its own hold on the shared body. It is called again with a higher offset until
            // size is reached: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
            res.set_content_provider(
                size, reply.contentType,
                [body = reply.shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    constexpr std::size_t slice = 1 << 20;
                    return sink.write(body->data() + offset, std::min(length, slice));
                });
        } else {
            res.set_content(reply.body, reply.contentType.c_str());
        }
        if (opts.verbose) std::cout << req.method << " " << method << " -> " << reply.status << std::endl;
    };
    svr.Get(R"(/EXECUTE/api/([^/]+))", api);
    svr.Post(R"(/EXECUTE/api/([^/]+))", api);

    // Does not touch the office, so it shows only that the server is answering.
    svr.Get("/control/health",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });
    svr.Get("/control/state", [&](const httplib::Request&, httplib::Response& res) {
        control(res, [&] { return office->state(); });
    });
    svr.Put("/control/state", [&](const httplib::Request& req, httplib::Response& res) {
        control(res, [&] {
            // bodyOf comes first, so a body that is not JSON ends in a 400 before the office is
            // called.
            office->mergeState(bodyOf(req));
            return json{{"ok", true}};
        });
    });
    svr.Post("/control/requests", [&](const httplib::Request& req, httplib::Response& res) {
        control(res, [&] {
            office->addRequests(bodyOf(req));
            return json{{"ok", true}};
        });
    });
    svr.Post("/control/messages", [&](const httplib::Request& req, httplib::Response& res) {
        control(res, [&] {
            office->addMessages(bodyOf(req));
            return json{{"ok", true}};
        });
    });
    svr.Get("/control/received", [&](const httplib::Request& req, httplib::Response& res) {
        control(res, [&] {
            std::optional<std::string> method;
            // Without the parameter the office gets an empty optional; "?method=" gives it an
            // empty string instead, which is a different request.
            if (req.has_param("method")) method = req.get_param_value("method");
            return office->received(method);
        });
    });
    svr.Delete("/control/received", [&](const httplib::Request&, httplib::Response& res) {
        control(res, [&] {
            office->clearReceived();
            return json{{"ok", true}};
        });
    });
    svr.Get("/control/calls", [&](const httplib::Request&, httplib::Response& res) {
        control(res, [&] { return office->calls(); });
    });
    svr.Delete("/control/calls", [&](const httplib::Request&, httplib::Response& res) {
        control(res, [&] {
            office->clearCalls();
            return json::array();
        });
    });
    svr.Get("/control/faults", [&](const httplib::Request&, httplib::Response& res) {
        control(res, [&] { return office->faults(); });
    });
    svr.Post("/control/faults", [&](const httplib::Request& req, httplib::Response& res) {
        control(res, [&] {
            // fromJson has to succeed before anything is added. The answer is the list as it
            // stands afterwards.
            office->addFault(Fault::fromJson(bodyOf(req)));
            return office->faults();
        });
    });
    svr.Delete("/control/faults", [&](const httplib::Request&, httplib::Response& res) {
        control(res, [&] {
            office->clearFaults();
            return json::array();
        });
    });
    // The count comes from the query, not the body, under the same rule as --items: "-5" fails on
    // its sign and "12345678" on its length.
    svr.Post("/control/items", [&](const httplib::Request& req, httplib::Response& res) {
        control(res, [&] {
            if (!req.has_param("count")) throw std::invalid_argument("count is missing");
            const std::string count = req.get_param_value("count");
            if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos ||
                count.size() > 7)
                throw std::invalid_argument("count is a whole number from 0 to 9999999");
            office->generateItems(static_cast<std::size_t>(std::stoull(count)));
            return json{{"ok", true}};
        });
    });

    // Both ways of binding end in one number: the port in use, or a value of 0 or less on failure.
    // The system's choice for port 0 is known only from this return value.
    int port = opts.port;
    if (port == 0)
        port = svr.bind_to_any_port("127.0.0.1");
    else if (!svr.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0) {
        std::cerr << "velm-sim: cannot listen on 127.0.0.1:" << opts.port << "\n";
        return 1;
    }

    // Installed before the line below is printed, so a parent that has read that line can send
    // SIGTERM and get an orderly stop.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // Looks at the signal flag every 50 ms, because the handler cannot notify a condition
    // variable. It also ends when main sets stopping, so the join below returns even if no signal
    // ever came.
    std::thread watcher([&] {
        while (!g_signalled && !stopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            // Set under the lock so that a delayed answer cannot miss the wake-up between testing
            // the flag and going to sleep.
            std::lock_guard lock(stopMu);
            stopping = true;
        }
        stopCv.notify_all();
        svr.stop();
    });

    // SimProcess reads this as the first line of output and cuts the URL from it, so its wording
    // and place matter. The flush is needed because output to a pipe is otherwise held back in a
    // buffer.
    std::cout << "velm-sim listening on http://127.0.0.1:" << port << std::endl;
    // Blocks until the watcher stops the server or listening ends by itself; in the second case
    // the lines below release the watcher.
    bool ok = svr.listen_after_bind();
    {
        std::lock_guard lock(stopMu);
        stopping = true;
    }
    stopCv.notify_all();
    watcher.join();
    return ok || g_signalled ? 0 : 1;
}
