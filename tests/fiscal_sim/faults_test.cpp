// The faults of a real cable, byte by byte, on both protocols: the answer garbled, its checksum wrong,
// cut short, lost or late after the device executed the frame, for the n-th matching frame; and a
// repeated sequence number always gets the true answer again without running the command twice; a
// device that hangs until the faults are cleared.

#include "sim_process.h"
#include "wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

using tavrik::sim::FiscalSim;
using tavrik::sim::RawLink;

namespace {

// Runs one set of cases against both wire protocols by hiding their differences behind small
// helpers: framing, sequence numbers, command numbers and field layouts. A test posts a fault to a
// fresh simulator, sends a frame over the raw link, then compares the bytes received with the
// simulator's own state and frame log. A repeat is recognised by its sequence number, so tests
// that re-ask keep the number from next() and pass it to send(), while ex() takes a new one.
class Faults : public ::testing::TestWithParam<const char*> {
protected:
    void start(std::vector<std::string> extra = {}) {
        // Starting at receipt 41 gives the reading tests a known answer, and makes the first
        // receipt closed here number 42.
        std::vector<std::string> args{"--protocol", GetParam(), "--quiet", "--last-receipt", "41"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Zero is added only when the caller named no scale, so the timed fixtures can pass their
        // own without giving the option twice.
        if (std::find(args.begin(), args.end(), "--time-scale") == args.end())
            args.insert(args.end(), {"--time-scale", "0"});
        // The simulator comes first because the link needs its port. On a second call the old link
        // still belongs to the replaced simulator until the next line.
        sim = std::make_unique<FiscalSim>(args);
        link = std::make_unique<RawLink>(sim->port());
    }
    void SetUp() override { start(); }
    // The parameter is a C string, so it is wrapped to compare the text and not two pointers.
    bool isMx() const { return std::string(GetParam()) == "mx"; }

    std::string frame(int s, int cmd, const std::string& utf8Data) const {
        return isMx() ? wire::mx(s, cmd, wire::cp(utf8Data)) : wire::classic(s, cmd, wire::cp(utf8Data));
    }
    int next() {
        // The ranges differ: classic goes from 0x7E back to 0x21, mx from 0xF0 back to 0x23. A new
        // command must not carry the previous number, or it would be answered as a repeat and not
        // run.
        seq = isMx() ? (seq >= 0xF0 ? 0x23 : seq + 1) : (seq >= 0x7E ? 0x21 : seq + 1);
        return seq;
    }
    // Sends one frame and returns what came back, from the first 0x01 on (everything when none came).
    std::string send(int s, int cmd, const std::string& utf8Data, int timeoutMs = 3000) {
        link->send(frame(s, cmd, utf8Data));
        return fromStart(link->receiveAnswer(timeoutMs));
    }
    // Drops what precedes the frame, such as SYN bytes. With no 0x01 the raw bytes are kept, so an
    // empty result means that nothing at all arrived, not even a NAK.
    static std::string fromStart(const std::string& raw) {
        const auto p = raw.find('\x01');
        return p == std::string::npos ? raw : raw.substr(p);
    }
    // For exchanges that are not to be repeated. Afterwards seq still holds the number that was
    // sent.
    wire::Answer ex(int cmd, const std::string& utf8Data) {
        link->send(frame(next(), cmd, utf8Data));
        return wire::read(link->receiveAnswer(), isMx());
    }
    // The state keys its counters by the decimal command number as text; a command that has not
    // run has no entry and counts as 0.
    long executed(int cmd) { return sim->state()["executed"].value(std::to_string(cmd), 0L); }
    // A failed ASSERT leaves only this helper, so the calling test goes on without its fault and
    // fails at a later check.
    void fault(const nlohmann::json& f) {
        const auto r = sim->post("/fault", f);
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
    }

    // The commands of this protocol.
    int statusCmd() const { return 74; }
    std::string statusData() const { return isMx() ? "0\t" : "X"; }
    // "Last receipt number": classic 113, mx the sixth field of the status.
    int lastCmd() const { return isMx() ? 74 : 113; }
    std::string lastData() const { return isMx() ? "0\t" : ""; }
    // Classic pads the number ("0000041") and mx does not ("41"), so expectations differ by
    // protocol. at() throws if an mx answer has fewer than six fields.
    std::string lastNumber(const wire::Answer& a) const {
        return isMx() ? wire::split(a.data, '\t').at(5) : a.data;
    }
    std::string openData() const { return isMx() ? "1\t2957\t1\t\t" : "1,4718,1"; }
    // Both forms sell one item at 1.20 in group Б, which mx writes as group 2.
    std::string saleData(const std::string& name) const {
        return isMx() ? name + "\t2\t1.20\t1\t0\t\t0\t_\t" : name + "\tБ1.20";
    }
    // The amount is left empty, which pays whatever is still due, so the close that follows is
    // accepted.
    std::string payData() const { return isMx() ? "0\t\t" : "\t"; }
    // Length of the prefix that ends with the sequence number and the command, which garbling has
    // to leave alone.
    int headSize() const { return isMx() ? 10 : 4; }

    // Declared before the link so that it is destroyed after it: the connection closes while the
    // simulator still exists.
    std::unique_ptr<FiscalSim> sim;
    std::unique_ptr<RawLink> link;
    int seq = 0x30;
};

// A fault without a count acts once, so the second request with the same number shows the
// undamaged answer to compare with.
TEST_P(Faults, GarbledAnswerThenTheTrueOneOnRepeat) {
    fault({{"type", "garble"}, {"cmd", lastCmd()}});
    const int s = next();
    const std::string bad = send(s, lastCmd(), lastData());
    ASSERT_GE(bad.size(), 17u);
    EXPECT_EQ(bad.front(), '\x01');
    EXPECT_EQ(bad.back(), '\x03');
    EXPECT_EQ(wire::defect(bad, isMx()), "checksum")
        << "length and separators kept, the sum no longer agrees";

    const std::string good = send(s, lastCmd(), lastData()); // the host re-asks with the same number
    ASSERT_EQ(wire::defect(good, isMx()), "");
    ASSERT_EQ(good.size(), bad.size());
    EXPECT_EQ(good.substr(0, static_cast<std::size_t>(headSize())),
              bad.substr(0, static_cast<std::size_t>(headSize())))
        << "sequence number and command untouched";
    int changed = 0;
    // Compares the two answers byte by byte. In an answer of 30 bytes a change is accepted up to
    // index 23, since the last six bytes must stay; the prefix was already compared above.
    for (std::size_t i = 0; i < good.size(); ++i) {
        if (good[i] == bad[i]) continue;
        ++changed;
        EXPECT_GE(static_cast<unsigned char>(bad[i]), 0x20) << "no control byte made up at " << i;
        EXPECT_LT(i, good.size() - 6) << "only data and status bytes change";
    }
    EXPECT_GE(changed, 1);
    EXPECT_LE(changed, 3);
    EXPECT_EQ(lastNumber(wire::read(good, isMx())), isMx() ? "41" : "0000041");
    // Two frames were sent but the command ran once; the repeat was served from the first run.
    EXPECT_EQ(executed(lastCmd()), 1);

    const auto frames = sim->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["outcome"], "executed");
    EXPECT_EQ(frames[0]["fault"], "garble");
    EXPECT_EQ(frames[1]["outcome"], "repeat");
    EXPECT_FALSE(frames[1].contains("fault"));
}

TEST_P(Faults, BadChecksumAndTruncatedCloseAnswers) {
    // Leaves a paid receipt ready for command 56. It can be called again only after that close has
    // gone through, because a receipt still open would refuse the next opening.
    const auto sellAndPay = [&] {
        ASSERT_FALSE(ex(48, openData()).frame.empty());
        ex(49, saleData("Хляб"));
        ex(53, payData());
    };
    sellAndPay();
    fault({{"type", "bad_checksum"}, {"cmd", 56}});
    int s = next();
    const std::string bad = send(s, 56, "");
    EXPECT_EQ(wire::defect(bad, isMx()), "checksum");
    const std::string good = send(s, 56, "");
    ASSERT_EQ(wire::defect(good, isMx()), "");
    ASSERT_EQ(good.size(), bad.size());
    // Only the last two bytes may differ, so the damage has to sit at the very end of the frame.
    EXPECT_EQ(good.substr(0, good.size() - 2), bad.substr(0, bad.size() - 2))
        << "all but the checksum intact";
    // Moved from 41 to 42 by two close frames; a second run would have shown up here.
    EXPECT_EQ(sim->state()["last_receipt"], "0000042");

    sellAndPay();
    fault({{"type", "truncate"}, {"cmd", 56}});
    s = next();
    // No 0x03 will come to complete the answer, so the wait runs to its limit and is kept to 300
    // ms.
    const std::string cut = send(s, 56, "", 300);
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.front(), '\x01');
    EXPECT_EQ(cut.find('\x03'), std::string::npos) << "no end of message, and nothing follows";
    const std::string whole = send(s, 56, "");
    ASSERT_EQ(wire::defect(whole, isMx()), "");
    EXPECT_EQ(whole.substr(0, cut.size()), cut);
    // Half is rounded down: 20 bytes of an answer of 41.
    EXPECT_EQ(cut.size(), whole.size() / 2);
    EXPECT_EQ(executed(56), 2);
    EXPECT_EQ(sim->state()["last_receipt"], "0000043");

    std::vector<std::string> outcomes;
    // Other commands are left out, so the list shows just the four close frames in order. A frame
    // with no fault ends in a bare slash.
    for (const auto& f : sim->frames())
        if (f["cmd"] == 56) outcomes.push_back(f["outcome"].get<std::string>() + "/" + f.value("fault", ""));
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"executed/bad_checksum", "repeat/", "executed/truncate", "repeat/"}));
}

TEST_P(Faults, AnswerLostAfterTheDeviceExecuted) {
    ex(48, openData());
    // With "execute" the command runs and only its answer is lost; without it the frame itself
    // would count as lost and the repeat would be a first run.
    fault({{"type", "silence"}, {"cmd", 49}, {"execute", true}});
    const int s = next();
    EXPECT_TRUE(send(s, 49, saleData("Мляко"), 300).empty());
    EXPECT_EQ(sim->state()["receipt"]["lines"].size(), 1u) << "the line is in the receipt";
    const std::string again = send(s, 49, saleData("Мляко"));
    EXPECT_EQ(wire::defect(again, isMx()), "");
    EXPECT_EQ(wire::read(again, isMx()).seq, s);
    EXPECT_EQ(sim->state()["receipt"]["lines"].size(), 1u) << "and only once";
    EXPECT_EQ(executed(49), 1);
    const auto frames = sim->frames();
    // Index 0 is the frame that opened the receipt, so the sale is 1 and its repeat is 2.
    EXPECT_EQ(frames[1]["outcome"], "executed");
    EXPECT_EQ(frames[1]["fault"], "silence");
    EXPECT_EQ(frames[2]["outcome"], "repeat");
}

TEST_P(Faults, SkipLetsTheFirstMatchingFramesPass) {
    ex(48, openData());
    fault({{"type", "garble"}, {"cmd", 49}, {"skip", 2}});
    const auto faults = sim->get("/faults");
    EXPECT_THAT(faults, ::testing::HasSubstr("\"skip\":2"));
    for (int line = 1; line <= 4; ++line) {
        const std::string got = send(next(), 49, saleData("Ред" + std::to_string(line)));
        EXPECT_EQ(wire::defect(got, isMx()), line == 3 ? "checksum" : "") << "line " << line;
    }
    EXPECT_EQ(executed(49), 4);

    // A skip counts frames of the command whatever else happens to them; the status read is hit second.
    fault({{"type", "nak"}, {"cmd", statusCmd()}, {"skip", 1}});
    EXPECT_FALSE(ex(statusCmd(), statusData()).nak);
    EXPECT_TRUE(ex(statusCmd(), statusData()).nak);
    EXPECT_FALSE(ex(statusCmd(), statusData()).nak);

    // Calls the simulator directly because that call throws on a refusal, while the fixture's
    // helper would fail the test. A negative skip and a skip given as text are both refused.
    EXPECT_THROW(sim->fault({{"type", "garble"}, {"skip", -1}}), std::runtime_error);
    EXPECT_THROW(sim->fault({{"type", "truncate"}, {"skip", "2"}}), std::runtime_error);
}

// For faults whose length matters: naming a time scale here keeps start() from adding 0, so waits
// take real time.
class TimedFaults : public Faults {
protected:
    // A hundredth of real time, no printing delays.
    void SetUp() override { start({"--time-scale", "0.01", "--line-ms", "0", "--close-ms", "0"}); }
};

TEST_P(TimedFaults, LateAnswerOfAnyCommandAndTheRepeatWhileWaiting) {
    fault({{"type", "late"}, {"cmd", lastCmd()}, {"ms", 20000}}); // 200 ms
    const int s = next();
    // Taken before the frame is sent, so the measured time covers the whole delay of 200 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(send(s, lastCmd(), lastData(), 50).empty()) << "no answer yet";
    // The host gives up waiting and re-asks; the device reads it only after the late answer went.
    link->send(frame(s, lastCmd(), lastData()));
    // Returns as soon as two frames have ended; a single 0x03 would mean that the repeat is still
    // on its way.
    const std::string both = link->receive(
        [](const std::string& got) { return std::count(got.begin(), got.end(), '\x03') >= 2; }, 3000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(180));
    const auto end = both.find('\x03');
    ASSERT_NE(end, std::string::npos);
    const std::string first = both.substr(0, end + 1);
    // Everything after the first 0x03 must equal the first frame, so a stray byte between or
    // behind the two answers fails as well.
    EXPECT_EQ(both.substr(end + 1), first) << "the repeat answers the same bytes";
    EXPECT_EQ(wire::defect(first, isMx()), "");
    EXPECT_EQ(lastNumber(wire::read(first, isMx())), isMx() ? "41" : "0000041");
    EXPECT_EQ(executed(lastCmd()), 1);
    const auto frames = sim->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["fault"], "late");
    EXPECT_EQ(frames[1]["outcome"], "repeat");
}

// A "syn" fault with "forever" makes the device execute one frame, hold its answer and send SYN
// bytes until clearFaults(). The tests call hangOn() first and look at the device only then, since
// before the first SYN it may not have read the frame yet.
class Hanging : public Faults {
protected:
    // A hundredth of real time: a SYN every 10 ms; a Z report would answer after 300 ms.
    void SetUp() override {
        start({"--time-scale", "0.01", "--syn-ms", "1000", "--line-ms", "0", "--close-ms", "0"});
    }
    std::string cashIn(const std::string& amount) const { return isMx() ? "0\t" + amount + "\t" : amount; }
    // Everything that comes within `ms`.
    std::string listen(int ms) {
        // The condition is never met, so this waits out the full time unless the connection closes
        // first.
        return link->receive([](const std::string&) { return false; }, ms);
    }
    // Sends a frame the device will hang on and waits for its first SYN.
    void hangOn(int s, int cmd, const std::string& data) {
        // The fault must be in place before the frame goes out, or the device would simply answer
        // it.
        fault({{"type", "syn"}, {"forever", true}, {"cmd", cmd}});
        link->send(frame(s, cmd, data));
        const std::string first =
            link->receive([](const std::string& got) { return got.find('\x16') != std::string::npos; }, 2000);
        ASSERT_NE(first.find('\x16'), std::string::npos) << "the device is busy";
    }
};

TEST_P(Hanging, BusyUntilTheFaultsAreClearedThenTheHeldAnswer) {
    const int s = next();
    hangOn(s, 70, cashIn("10.00"));
    EXPECT_THAT(sim->get("/faults"), ::testing::Not(::testing::HasSubstr("\"type\":\"syn\"")))
        << "the fault has acted; the device stays busy without it";
    const auto t0 = std::chrono::steady_clock::now();
    // About 25 SYNs fit into 250 ms; asking for 5 leaves room for a slow machine.
    const wire::Answer first = wire::read(listen(250), isMx());
    EXPECT_TRUE(first.frame.empty());
    EXPECT_GE(first.syn, 5) << "SYN every 10 ms";
    EXPECT_TRUE(first.garbage.empty());
    auto st = sim->state();
    EXPECT_TRUE(st["busy"].get<bool>());
    EXPECT_DOUBLE_EQ(st["cash"].get<double>(), 10.0) << "the frame was executed before the device hung";

    // Later frames are read by no one: no answer, no NAK, not executed.
    link->send(frame(next(), 70, cashIn("5.00")));
    link->send(frame(next(), statusCmd(), statusData()));
    const wire::Answer later = wire::read(listen(250), isMx());
    EXPECT_TRUE(later.frame.empty());
    EXPECT_FALSE(later.nak);
    EXPECT_GE(later.syn, 5) << "SYN still coming";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450))
        << "some 50 s of device time, longer than any answer takes";
    EXPECT_EQ(executed(70), 1);
    std::vector<std::string> outcomes;
    for (const auto& f : sim->frames())
        outcomes.push_back(f["outcome"].get<std::string>() + "/" + f.value("fault", ""));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"executed/syn", "busy/", "busy/"}));

    sim->clearFaults();
    const wire::Answer held = wire::read(link->receiveAnswer(2000), isMx());
    EXPECT_EQ(held.seq, s);
    EXPECT_EQ(held.cmd, 70);
    // Both describe 10.00 paid in, but classic writes amounts without a decimal point, so 10.00
    // becomes 1000. The refused 5.00 appears in neither.
    EXPECT_EQ(held.data, isMx() ? "0\t10.00\t10.00\t0.00\t" : "P,1000,1000,0");
    EXPECT_FALSE(sim->state()["busy"].get<bool>());
    const wire::Answer after = ex(statusCmd(), statusData());
    EXPECT_EQ(after.cmd, statusCmd()) << "back to normal";
    EXPECT_EQ(after.syn, 0);
    EXPECT_EQ(executed(70), 1) << "the frames sent while busy stay unexecuted";
}

TEST_P(Hanging, StaysBusyOnTheNextConnection) {
    const int s = next();
    hangOn(s, statusCmd(), statusData());
    // The new link connects before the assignment destroys the old one. The count of 2 checked
    // below includes the closed connection.
    link = std::make_unique<RawLink>(sim->port()); // the host gives up and connects again
    link->send(frame(next(), statusCmd(), statusData()));
    const wire::Answer busy = wire::read(listen(200), isMx());
    EXPECT_TRUE(busy.frame.empty());
    EXPECT_GE(busy.syn, 5) << "the new connection hears the SYNs";
    EXPECT_EQ(sim->state()["connections"], 2);
    EXPECT_EQ(sim->frames().back()["outcome"], "busy");

    sim->clearFaults();
    const wire::Answer held = wire::read(link->receiveAnswer(2000), isMx());
    EXPECT_EQ(held.seq, s) << "the held answer goes out on the open connection";
    EXPECT_EQ(held.cmd, statusCmd());
    // EXPECT_EQ takes seq by reference, so it is read after ex() has advanced it.
    EXPECT_EQ(ex(statusCmd(), statusData()).seq, seq);
    // The frame that hung and the last one; the one sent while busy is not counted.
    EXPECT_EQ(executed(statusCmd()), 2);
}

TEST_P(Hanging, StopsPromptlyWhileBusy) {
    for (const bool bySignal : {true, false}) {
        // Replaces the simulator from SetUp() on the first pass and the stopped one on the second,
        // so both ways of stopping meet a newly hung device.
        start({"--time-scale", "0.01", "--syn-ms", "1000"});
        hangOn(next(), statusCmd(), statusData());
        const auto t0 = std::chrono::steady_clock::now();
        if (bySignal) {
            EXPECT_EQ(sim->stop(), 0) << "SIGTERM";
        } else {
            sim->post("/shutdown");
            // Ends early when the simulator closes the connection; waiting the full 3000 ms would
            // break the limit of one second below.
            listen(3000);
            EXPECT_TRUE(link->closed()) << "POST /shutdown";
            EXPECT_EQ(sim->stop(), 0);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1))
            << (bySignal ? "SIGTERM" : "POST /shutdown");
    }
}

// Derived fixtures do not inherit the cases of Faults, so each suite is instantiated separately.
// The lambda puts the protocol into the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(Protocols, Faults, ::testing::Values("classic", "mx"),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Protocols, TimedFaults, ::testing::Values("classic", "mx"),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Protocols, Hanging, ::testing::Values("classic", "mx"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
