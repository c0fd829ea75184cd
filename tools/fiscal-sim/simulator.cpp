/*
 * Serves one simulated device over sockets and a pseudo-terminal. Each link has its own thread
 * that turns bytes into frame events, gets a script of steps for each event and plays it back with
 * real waits. Commands from all links run on the same device one at a time under deviceMu_, while
 * hangMu_, linksMu_ and logMu_ guard the hang, the open links and the frame log. An endless hang
 * outlives the script that began it: the answer is parked in hang_ and goes out once the faults
 * are cleared. Call open first, then run or openPty; stop ends and joins the threads.
 */
#include "simulator.h"

#include "cp1251.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fsim {
namespace {

constexpr std::size_t kFrameLogSize = 10000;
// Real milliseconds since the last byte, not stretched or shortened by timeScale.
constexpr int kPartialFrameMs = 500;

} // namespace

// Members are built in their declared order, so options_ is filled before protocol_ and device_
// read from it, and roll_ exists before device_ is given it. Moving those declarations in the
// class would break this.
Simulator::Simulator(SimOptions options)
    : options_(std::move(options))
    , protocol_(options_.device.protocol)
    , device_(options_.device, roll_) {}

Simulator::~Simulator() {
    // Destroying a std::thread that is still joinable ends the process, and the threads use this
    // object's members.
    stop();
}

bool Simulator::open(std::string& error) {
    // A device kept between runs goes on with the same roll.
    if (!roll_.open(options_.paper, !options_.quiet, !options_.stateFile.empty())) {
        error = "the paper roll " + options_.paper + " cannot be written";
        return false;
    }
    // The first unknown name stops the start; the names before it are already set by then.
    for (const auto& c : options_.conditions) {
        if (!device_.setCondition(c, true)) {
            error = "unknown status condition " + c;
            return false;
        }
    }
    // A state file that does not exist yet is a first run, not an error; one that exists but
    // cannot be parsed or restored fails the start.
    if (!options_.stateFile.empty() && std::filesystem::exists(options_.stateFile)) {
        std::ifstream in(options_.stateFile, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // The false turns exceptions off, so broken text comes back as a discarded value.
        auto j = nlohmann::json::parse(text.str(), nullptr, false);
        if (j.is_discarded() || !device_.restoreState(j)) {
            error = "the state file " + options_.stateFile + " does not read";
            return false;
        }
    }
    for (const auto& f : options_.faults) {
        if (!arm(f, error)) return false;
    }
    // Without a device port listener_ stays null and port() gives 0. run must not be called then,
    // as the accept loop uses listener_ unchecked.
    if (!options_.listen) return true;
    listener_ = Listener::open(options_.host, options_.port, error);
    return listener_ != nullptr;
}

std::optional<std::string> Simulator::openPty(std::string& error) {
    std::string path;
    // The qualifier is needed: inside the class the plain name would find this method instead of
    // the free function.
    pty_ = fsim::openPty(path, error);
    if (!pty_) return std::nullopt;
    // Serving begins here, without waiting for run. The channel stays owned by pty_, which must
    // live until stop has joined this thread.
    ptyThread_ = std::thread([this] { _serve(*pty_); });
    return path;
}

void Simulator::run() {
    acceptThread_ = std::thread([this] { _acceptLoop(); });
}

void Simulator::stop() {
    // Only the first call does the work; a later one returns at once, even if the first is still
    // joining.
    if (stopping_.exchange(true)) return;
    dropConnections();
    // dropConnections passes over channels that are not droppable, so the pseudo-terminal is shut
    // down on its own.
    if (pty_) pty_->shutdown();
    if (acceptThread_.joinable()) acceptThread_.join();
    if (ptyThread_.joinable()) ptyThread_.join();
    // The accept loop has ended: no connection thread is added any more.
    dropConnections();
    // No lock is taken here: the serving threads need linksMu_ in _detach to finish, so joining
    // them while holding it would deadlock.
    for (auto& t : connThreads_)
        if (t.joinable()) t.join();
    connThreads_.clear();
}

void Simulator::_acceptLoop() {
    while (!stopping_) {
        // The short timeout lets the loop look at stopping_ again even when nobody connects.
        auto channel = listener_->accept(50);
        if (!channel) continue;
        std::lock_guard lock(linksMu_);
        if (stopping_) break;
        // Ownership passes to the new thread, which destroys the channel only after _serve has
        // detached it, so links_ keeps no dangling pointer.
        Channel* raw = channel.release();
        connThreads_.emplace_back([this, raw] {
            std::unique_ptr<Channel> owned(raw);
            _serve(*owned);
        });
    }
}

void Simulator::_attach(Channel& channel) {
    {
        std::lock_guard lock(linksMu_);
        links_.insert(&channel);
    }
    // Only droppable channels count as host connections. Unless keepSeq is set, a new one forgets
    // the last number and answer, so a host that reconnects and sends the same number again has
    // its command executed, not repeated.
    if (channel.droppable()) {
        std::lock_guard lock(deviceMu_);
        ++connections_;
        if (!options_.keepSeq) {
            lastSeq_ = -1;
            lastAnswer_.clear();
        }
    }
}

void Simulator::_detach(Channel& channel) {
    {
        std::lock_guard lock(hangMu_);
        // The channel is destroyed soon after this, so the hang must not go on pointing to it.
        // With a null owner, any droppable link can take over the SYNs and the held answer.
        if (hang_.owner == &channel) hang_.owner = nullptr;
    }
    std::lock_guard lock(linksMu_);
    links_.erase(&channel);
}

void Simulator::_serve(Channel& channel) {
    _attach(channel);
    FrameReader reader(protocol_);
    auto lastByte = Clock::now();
    auto nextSyn = Clock::now();
    bool synning = false;
    char buffer[1024];
    while (!stopping_) {
        // Checked on every turn, so an answer freed by clearFaults goes out even if the host sends
        // nothing more.
        if (!_deliverHeld(channel)) break;
        // A hanging device sends SYN every interval, and between two of them waits for bytes.
        int timeoutMs = 20;
        bool hanging = _hangingOn(channel);
        if (hanging) {
            auto now = Clock::now();
            if (!synning) {
                // The first SYN of a hang comes one full interval after the loop notices it, not
                // at once.
                nextSyn = now + _synInterval();
            } else if (now >= nextSyn) {
                if (!channel.write(std::string(1, kSyn))) break;
                nextSyn += _synInterval();
                if (nextSyn <= now) nextSyn = now + _synInterval(); // no burst after a late turn
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextSyn - Clock::now()).count();
            // Waits at most 20 ms so that stops and cleared faults are noticed, and at least 1 ms
            // so that the loop does not spin. With 45 ms left it waits 20; with 0 left, 1.
            timeoutMs = static_cast<int>(std::clamp<long long>(left, 1, 20));
        }
        synning = hanging;
        int n = channel.read(buffer, sizeof buffer, timeoutMs);
        if (n < 0) break;
        if (n == 0) {
            // A frame cut short would otherwise stay in the reader and swallow the start of the
            // next one. A pause within a frame is allowed up to 500 ms after the last byte.
            if (reader.partial() && Clock::now() - lastByte > std::chrono::milliseconds(kPartialFrameMs)) {
                reader.reset();
                _logBad("", "incomplete frame dropped");
            }
            continue;
        }
        lastByte = Clock::now();
        bool open = true;
        for (const FrameEvent& ev : reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            // A hanging device reads no frame: the held answer waits for the hang to end.
            open = (_hanging() || _deliverHeld(channel)) && _play(channel, _react(ev));
            if (!open) break;
        }
        if (!open) break;
    }
    _detach(channel);
}

// Turns one event into steps without writing to the link itself, so that the socket loop and the
// virtual port can share it.
Script Simulator::_react(const FrameEvent& ev) {
    if (_hanging()) { // read by no one: neither answered nor counted by the faults
        if (ev.good)
            _log(ev.request, "busy");
        else
            _logBad(ev.raw, ev.reason, "busy");
        return {};
    }
    if (!ev.good) {
        _logBad(ev.raw, ev.reason);
        return {Step::sendBytes(std::string(1, kNak))};
    }
    return _handle(ev.request);
}

// Stops at the first step that fails, so nothing after a failed write or a cut is sent. A hang
// returns true because the link stays open.
bool Simulator::_play(Channel& channel, const Script& script) {
    for (const Step& step : script) {
        switch (step.kind) {
        case Step::Kind::send:
            if (!channel.write(step.bytes)) return false;
            break;
        case Step::Kind::pause:
            if (!_wait(channel, step.deviceMs, step.syn)) return false;
            break;
        case Step::Kind::hang: // the serving loop sends SYN from now on
            _beginHang(channel, step);
            return true;
        case Step::Kind::cut:
            channel.shutdown();
            return false;
        }
    }
    return !stopping_;
}

void Simulator::_beginHang(Channel& channel, const Step& hang) {
    std::lock_guard lock(hangMu_);
    // The values follow the field order of Hang: busy, pending, owner, lateMs, garbage, answer.
    hang_ = Hang{true, true, &channel, static_cast<int>(hang.deviceMs), hang.garbage, hang.bytes};
}

Simulator::Clock::duration Simulator::_synInterval() const {
    // synMs is scaled by timeScale and turned into microseconds, with a floor of 1 ms. 60 ms at
    // scale 1 gives 60000 us; at scale 0.01 it would be 600 us and becomes 1000.
    double us = std::max(options_.synMs * options_.timeScale * 1000.0, 1000.0);
    return std::chrono::microseconds(static_cast<long long>(us));
}

bool Simulator::_hanging() {
    std::lock_guard lock(hangMu_);
    return hang_.busy;
}

bool Simulator::_hangingOn(const Channel& channel) {
    std::lock_guard lock(hangMu_);
    // The owner alone gets the SYNs while it is open; a null owner means every droppable link
    // does.
    return hang_.busy && (hang_.owner == &channel || (hang_.owner == nullptr && channel.droppable()));
}

// Checking and taking happen under one lock, so when several links ask for an orphaned answer just
// one gets it.
std::optional<Script> Simulator::_takeHeld(Channel& channel) {
    Hang held;
    {
        std::lock_guard lock(hangMu_);
        if (hang_.busy || !hang_.pending) return std::nullopt;
        if (hang_.owner != &channel && (hang_.owner != nullptr || !channel.droppable())) return std::nullopt;
        hang_.pending = false;
        held = std::move(hang_);
        // A move leaves the owner pointer as it was, so the record is reset whole to forget the
        // link.
        hang_ = Hang{};
    }
    // Same order as for an answer that never hung: the late silence, the garbage, then the answer.
    Script script{Step::pauseFor(held.lateMs, false)};
    if (!held.garbage.empty()) script.push_back(Step::sendBytes(held.garbage));
    script.push_back(Step::sendBytes(held.answer));
    return script;
}

bool Simulator::_deliverHeld(Channel& channel) {
    const auto held = _takeHeld(channel);
    return !held || _play(channel, *held);
}

void Simulator::clearFaults() {
    // Emptied before the hang ends, so the frames read after it do not meet the old faults.
    faults_.clear();
    std::lock_guard lock(hangMu_);
    if (!hang_.busy) return;
    hang_.busy = false;
    // An owner still open picks the answer up by itself on its next turn.
    if (hang_.owner != nullptr) return;
    // The link of the frame is gone: the answer goes out on the host connection open now, if any.
    std::lock_guard links(linksMu_);
    bool connected = std::any_of(links_.begin(), links_.end(), [](Channel* c) { return c->droppable(); });
    // With no host connected the answer is discarded, so a later connection does not receive a
    // reply to a frame it never sent.
    if (!connected) hang_ = Hang{};
}

// Faults that stop the frame are asked for first, then the device runs or the last answer is
// repeated, and last come the faults that alter or delay the answer. A drop or silence marked
// execute lets the command run and loses only its answer.
Script Simulator::_handle(const Request& rq) {
    faults_.beginFrame(rq.cmd);
    std::optional<Fault> drop = faults_.take("drop", rq.cmd);
    if (drop && !drop->execute) {
        _log(rq, "drop");
        return {Step::cutLink()};
    }
    if (faults_.take("nak", rq.cmd)) {
        _log(rq, "nak");
        return {Step::sendBytes(std::string(1, kNak))};
    }
    std::optional<Fault> silence = faults_.take("silence", rq.cmd);
    if (silence && !silence->execute) {
        _log(rq, "silence");
        return {};
    }

    std::string answer; // the true answer; a repeated number gets it again, byte for byte
    std::string outcome;
    double busyMs = 0;
    {
        std::lock_guard lock(deviceMu_);
        // Only the number is compared, not the command or its data. A repeat does not touch the
        // device, the counters or the state file, and its busy time stays 0.
        if (rq.seq == lastSeq_ && !lastAnswer_.empty()) {
            answer = lastAnswer_;
            outcome = "repeat";
        } else {
            Reply reply;
            long before = roll_.lines();
            // A forced refusal never reaches the device, but it is remembered like any answer, so
            // a repeat of the number gets the same refusal.
            if (auto refuse = faults_.take("error", rq.cmd)) {
                Err err = protocol_ == Protocol::classic ? refuse->status : errForMxCode(refuse->code);
                reply = refusal(protocol_, err, refuse->code);
            } else {
                reply = protocol_ == Protocol::classic ? handleClassic(device_, rq, options_.timing)
                                                       : handleMx(device_, rq, options_.timing);
            }
            if (reply.err == Err::none) ++executed_[rq.cmd];
            // The status is read after the command has run, so the answer shows the state the
            // command left behind.
            answer = buildAnswer(protocol_, rq.seq, rq.cmd, reply.data, device_.status(reply.err));
            // Busy time follows the paper: 5 new lines at 40 ms each make 200 ms, plus whatever
            // extra the reply asks for.
            busyMs = static_cast<double>(roll_.lines() - before) * options_.lineMs + reply.extraMs;
            lastSeq_ = rq.seq;
            lastAnswer_ = answer;
            if (reply.err == Err::none) _save();
            outcome = reply.err == Err::none ? "executed" : "refused";
        }
    }
    // Silence is looked at before drop, so with both set to execute the link stays open.
    if (silence) { // carried out, answer lost
        _log(rq, outcome, "silence");
        return {};
    }
    if (drop) { // carried out, then the link is cut
        _log(rq, outcome, "drop");
        return {Step::cutLink()};
    }

    // What happens to the answer on its way: the faults of this frame, in the order they act.
    std::vector<std::string> acted;
    std::optional<Fault> syn = faults_.take("syn", rq.cmd);
    std::optional<Fault> late = faults_.take("late", rq.cmd);
    std::optional<Fault> garbage = faults_.take("garbage", rq.cmd);
    std::string sent = answer;
    if (syn) acted.push_back("syn");
    if (late) acted.push_back("late");
    if (garbage) acted.push_back("garbage");
    // At most one kind of damage is applied to a frame, the first match in this order. Only the
    // copy in sent is changed; lastAnswer_ keeps the true bytes, so a repeat can still succeed.
    if (faults_.take("garble", rq.cmd)) {
        sent = garbleAnswer(protocol_, answer);
        acted.push_back("garble");
    } else if (faults_.take("bad_checksum", rq.cmd)) {
        sent = badChecksum(answer);
        acted.push_back("bad_checksum");
    } else if (faults_.take("truncate", rq.cmd)) {
        sent = truncateAnswer(answer);
        acted.push_back("truncate");
    }
    std::string fault;
    for (const auto& a : acted)
        fault += (fault.empty() ? "" : "+") + a;
    _log(rq, outcome, fault);

    Script script{Step::pauseFor(busyMs, true)};
    // The answer is parked after any damage, together with the delay and garbage of this frame, as
    // those faults were already taken here and must act when the hang ends.
    if (syn && syn->forever) { // the device hangs: SYN from now on
        script.push_back(Step::hangWith(sent, late ? late->ms : 0, garbage ? garbage->bytes : ""));
        return script;
    }
    // A syn fault with a limit only lengthens the working time: SYNs for syn->ms, then the late
    // silence, the garbage and the answer.
    if (syn) script.push_back(Step::pauseFor(syn->ms, true));
    if (late) script.push_back(Step::pauseFor(late->ms, false));
    if (garbage) script.push_back(Step::sendBytes(garbage->bytes));
    script.push_back(Step::sendBytes(sent));
    return script;
}

Simulator::Clock::duration Simulator::_span(double deviceMs) const {
    const double us = deviceMs * options_.timeScale * 1000.0;
    // Negative times become zero, which the players treat as no pause.
    return std::chrono::microseconds(static_cast<long long>(std::max(us, 0.0)));
}

// For 200 ms with a 60 ms interval, SYNs go out at about 60, 120 and 180 ms, and none once the end
// is reached. A pause shorter than the interval sends none.
bool Simulator::_wait(Channel& channel, double deviceMs, bool syn) {
    using namespace std::chrono;
    const Clock::duration span = _span(deviceMs);
    if (span <= Clock::duration::zero()) return !stopping_;
    const Clock::duration interval = _synInterval();
    auto end = Clock::now() + span;
    auto nextSyn = Clock::now() + interval;
    while (!stopping_) {
        auto now = Clock::now();
        if (now >= end) return true;
        auto until = syn ? std::min(end, nextSyn) : end;
        // Sleep in short steps so that a stop request is seen at once.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, milliseconds(20)));
        if (syn && Clock::now() >= nextSyn && Clock::now() < end) {
            if (!channel.write(std::string(1, kSyn))) return false;
            nextSyn += interval;
        }
    }
    return false;
}

void Simulator::_log(const Request& rq, const std::string& outcome, const std::string& fault) {
    std::lock_guard lock(logMu_);
    frames_.push_back(
        {{"seq", rq.seq}, {"cmd", rq.cmd}, {"data", fromCp1251(rq.data)}, {"outcome", outcome}});
    if (!fault.empty()) frames_.back()["fault"] = fault;
    if (options_.trace) std::fprintf(stderr, "fiscal-sim frame %s\n", frames_.back().dump().c_str());
    // The new entry goes in first, then the oldest goes out, so the log holds at most
    // kFrameLogSize entries.
    if (frames_.size() > kFrameLogSize) frames_.pop_front();
}

// Raw bytes are logged as hex pairs, since a bad frame may hold bytes that are not valid text. The
// bytes 1 and 47 give "01 2F".
void Simulator::_logBad(const std::string& raw, const std::string& reason, const std::string& outcome) {
    std::lock_guard lock(logMu_);
    std::string hex;
    static const char* digits = "0123456789ABCDEF";
    for (char c : raw) {
        // Without the cast a byte above 127 could be negative where char is signed, and would
        // index outside the digits.
        auto b = static_cast<unsigned char>(c);
        if (!hex.empty()) hex += ' ';
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    frames_.push_back({{"outcome", outcome}, {"reason", reason}, {"raw", hex}});
    if (options_.trace) std::fprintf(stderr, "fiscal-sim frame %s\n", frames_.back().dump().c_str());
    if (frames_.size() > kFrameLogSize) frames_.pop_front();
}

nlohmann::json Simulator::state() {
    std::lock_guard lock(deviceMu_);
    nlohmann::json j = device_.toJson();
    nlohmann::json executed = nlohmann::json::object();
    for (const auto& [cmd, count] : executed_)
        executed[std::to_string(cmd)] = count;
    j["executed"] = executed;
    j["connections"] = connections_;
    // This takes hangMu_ while deviceMu_ is held, so code holding hangMu_ must not go on to lock
    // the device.
    j["busy"] = _hanging();
    return j;
}

nlohmann::json Simulator::frames() {
    std::lock_guard lock(logMu_);
    return nlohmann::json(frames_);
}

void Simulator::clearFrames() {
    std::lock_guard lock(logMu_);
    frames_.clear();
}

bool Simulator::arm(const nlohmann::json& fault, std::string& error) {
    // A status object changes the device's conditions at once and is not kept among the armed
    // faults.
    if (fault.is_object() && fault.value("type", "") == "status") return setStatus(fault, error);
    auto f = parseFault(fault, error);
    if (!f) return false;
    faults_.arm(*f);
    return true;
}

bool Simulator::setStatus(const nlohmann::json& body, std::string& error) {
    if (!body.is_object()) {
        error = "expected {\"set\":[...],\"clear\":[...]}";
        return false;
    }
    // Changes are gathered and checked before any is applied, so a bad name leaves the device as
    // it was. "set" goes before "clear" whatever their order in the body, so a name in both ends
    // up cleared. A missing key means no change.
    std::vector<std::pair<std::string, bool>> changes;
    for (const char* key : {"set", "clear"}) {
        if (!body.contains(key)) continue;
        const auto& list = body[key];
        if (!list.is_array()) {
            error = std::string(key) + " must be a list";
            return false;
        }
        for (const auto& name : list) {
            if (!name.is_string() || !Device::knownCondition(name.get<std::string>())) {
                error = "unknown status condition " + name.dump();
                return false;
            }
            changes.emplace_back(name.get<std::string>(), std::string(key) == "set");
        }
    }
    std::lock_guard lock(deviceMu_);
    for (const auto& [name, on] : changes)
        device_.setCondition(name, on);
    return true;
}

bool Simulator::setClock(const std::string& text, std::string& error) {
    auto t = parseIsoDateTime(text);
    if (!t) {
        error = "time must be YYYY-MM-DD HH:MM:SS";
        return false;
    }
    std::lock_guard lock(deviceMu_);
    if (device_.setClock(*t) != Err::none) {
        error = "the device refuses: a receipt is open or the time is before the last Z report";
        return false;
    }
    // Saved at once, still under the device lock that _save relies on.
    _save();
    return true;
}

void Simulator::_save() {
    if (options_.stateFile.empty()) return;
    // Written aside and renamed, so that a stop in the middle never leaves half a file.
    std::string tmp = options_.stateFile + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << device_.saveState().dump();
        // A failed write returns before the rename, so the previous state file stays in place.
        if (!out) return;
    }
    // The block above has closed the stream, so its buffer is written out before the rename. With
    // the error code a failed rename does not throw into the frame being handled.
    std::error_code ec;
    std::filesystem::rename(tmp, options_.stateFile, ec);
}

// Only shuts the links down; each leaves links_ later through _detach. A shutdown that detached at
// once would lock linksMu_ a second time and change the set during this loop.
void Simulator::dropConnections() {
    std::lock_guard lock(linksMu_);
    for (Channel* c : links_)
        if (c->droppable()) c->shutdown();
}

} // namespace fsim
