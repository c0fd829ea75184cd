/*
 * Serves a small HTTP interface over one Simulator: the routes turn requests into calls on it and
 * answer in JSON, or in plain text for the paper. start() registers them, binds the port and
 * leaves the accept loop to a background thread; stop() ends the loop and joins the thread.
 * Handlers run on the server's own threads and hold the Simulator by reference, so it must outlive
 * the server.
 */
#include "control.h"

#include "simulator.h"

#include <httplib.h>

#include <thread>

namespace fsim {

struct ControlServer::Impl {
    Simulator& sim;
    std::function<void()> onShutdown;
    httplib::Server server;
    std::thread thread;
};

namespace {

void sendJson(httplib::Response& res, const nlohmann::json& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(), "application/json; charset=utf-8");
}

void sendOk(httplib::Response& res) {
    sendJson(res, {{"ok", true}});
}

void sendError(httplib::Response& res, const std::string& error) {
    sendJson(res, {{"ok", false}, {"error", error}}, 400);
}

// The JSON body of a request; none (and a 400 answer) when it is not JSON.
std::optional<nlohmann::json> body(const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, bad input, an empty body included, yields a discarded value
    // instead of a throw.
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded()) {
        sendError(res, "the body is not JSON");
        return std::nullopt;
    }
    return j;
}

} // namespace

ControlServer::ControlServer(Simulator& sim, std::function<void()> onShutdown)
    : impl_(new Impl{sim, std::move(onShutdown), {}, {}}) {}

// The thread works on impl_->server, so it has to end before impl_ is freed.
ControlServer::~ControlServer() {
    stop();
}

int ControlServer::start(const std::string& host, int port) {
    Simulator& sim = impl_->sim;
    auto& s = impl_->server;
    s.Get("/state", [&sim](const httplib::Request&, httplib::Response& res) { sendJson(res, sim.state()); });
    s.Get("/paper", [&sim](const httplib::Request&, httplib::Response& res) {
        res.set_content(sim.paper(), "text/plain; charset=utf-8");
    });
    s.Post("/paper/clear", [&sim](const httplib::Request&, httplib::Response& res) {
        sim.clearPaper();
        sendOk(res);
    });
    s.Get("/frames",
          [&sim](const httplib::Request&, httplib::Response& res) { sendJson(res, sim.frames()); });
    s.Post("/frames/clear", [&sim](const httplib::Request&, httplib::Response& res) {
        sim.clearFrames();
        sendOk(res);
    });
    s.Post("/fault", [&sim](const httplib::Request& req, httplib::Response& res) {
        auto j = body(req, res);
        if (!j) return;
        std::string error;
        if (sim.arm(*j, error))
            sendOk(res);
        else
            sendError(res, error);
    });
    s.Get("/faults",
          [&sim](const httplib::Request&, httplib::Response& res) { sendJson(res, sim.faults()); });
    s.Post("/faults/clear", [&sim](const httplib::Request&, httplib::Response& res) {
        sim.clearFaults();
        sendOk(res);
    });
    s.Post("/status", [&sim](const httplib::Request& req, httplib::Response& res) {
        auto j = body(req, res);
        if (!j) return;
        std::string error;
        if (sim.setStatus(*j, error))
            sendOk(res);
        else
            sendError(res, error);
    });
    s.Post("/clock", [&sim](const httplib::Request& req, httplib::Response& res) {
        auto j = body(req, res);
        if (!j) return;
        std::string error;
        // On a mutable object operator[] adds a missing key as null, so an absent "time" fails
        // is_string(). is_object() comes first because indexing an array or a number by key
        // throws.
        if (!j->is_object() || !(*j)["time"].is_string())
            sendError(res, "expected {\"time\":\"YYYY-MM-DD HH:MM:SS\"}");
        else if (sim.setClock((*j)["time"].get<std::string>(), error))
            sendOk(res);
        else
            sendError(res, error);
    });
    s.Post("/drop", [&sim](const httplib::Request&, httplib::Response& res) {
        sim.dropConnections();
        sendOk(res);
    });
    Impl* impl = impl_.get();
    // The answer goes out only after this handler returns, and onShutdown runs on a server thread:
    // it must not call stop() itself, whose join would wait for this very handler.
    s.Post("/shutdown", [impl](const httplib::Request&, httplib::Response& res) {
        sendOk(res);
        impl->onShutdown();
    });

    // bind_to_any_port gives the port it got, bind_to_port only success or failure. Binding before
    // the thread starts lets the caller see a failure at once.
    int bound = port == 0 ? s.bind_to_any_port(host) : (s.bind_to_port(host, port) ? port : -1);
    if (bound < 0) return -1;
    impl_->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    return bound;
}

void ControlServer::stop() {
    if (!impl_) return;
    // Makes listen_after_bind return; without it the join below would not end.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

} // namespace fsim
