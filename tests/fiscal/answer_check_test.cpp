// Answers that come back lost, garbled, cut short, with a wrong checksum, late or meant for another
// frame: the device layer re-asks with the same sequence number (so the device never runs a command
// twice), passes over answers to earlier frames, never reads a number out of a bad answer, and keeps
// its sequence numbers from starting again at a number just used.

#include "fake_link.h"
#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using namespace test;

template <class Device> struct Rig {
    explicit Rig(DeviceClock clock = fastClock(), int seq = Device::firstSeq) {
        auto l = std::make_unique<FakeLink>();
        link = l.get();
        device = std::make_unique<Device>(std::move(l), seq, clock);
    }
    std::vector<int> seqs(bool mx) const {
        std::vector<int> out;
        for (const Bytes& f : link->written())
            out.push_back(mx ? readMx(f).seq : readClassic(f).seq);
        return out;
    }
    FakeLink* link;
    std::unique_ptr<Device> device;
};

// The failure of fn: its message, and whether the command may have run.
struct Failure {
    std::string message = "(no FiscalError)";
    bool uncertain = false;
};
Failure failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const FiscalError& e) {
        return {e.what(), e.uncertain()};
    }
    return {};
}

const char* name(Wire w) {
    switch (w) {
    case Wire::intact:
        return "intact";
    case Wire::lost:
        return "lost";
    case Wire::badChecksum:
        return "bad checksum";
    case Wire::garbled:
        return "garbled";
    case Wire::truncated:
        return "truncated";
    }
    return "?";
}

const Wire damages[] = {Wire::lost, Wire::badChecksum, Wire::garbled, Wire::truncated};

// An MX status answer: error code, mode, open flag, next number, lines, last receipt.
std::string mxStatus(const std::string& open, int next, int last) {
    return "0\t1\t" + open + "\t" + std::to_string(next) + "\t0\t" + std::to_string(last) + "\t0.00\t0.00\t";
}

TEST(AnswerCheck, ABadAnswerIsAskedAgainWithTheSameNumberAndTheDeviceRunsItOnce) {
    for (Wire w : damages) {
        Rig<DatecsClassic> c;
        RepeatingDevice dev(false, {"0000042"}, {w});
        c.link->otherwise(dev.reaction());
        EXPECT_EQ(c.device->lastReceiptNumber(), "0000042") << name(w);
        EXPECT_EQ(dev.seqs(), (std::vector<int>{0x21, 0x21})) << name(w);
        EXPECT_EQ(dev.executed(113), 1) << name(w);

        Rig<DatecsMx> m;
        RepeatingDevice mdev(true, {mxStatus("0", 43, 42)}, {w});
        m.link->otherwise(mdev.reaction());
        EXPECT_EQ(m.device->lastReceiptNumber(), "0000042") << name(w);
        EXPECT_EQ(mdev.seqs(), (std::vector<int>{0x23, 0x23})) << name(w);
        EXPECT_EQ(mdev.executed(74), 1) << name(w);
    }
}

TEST(AnswerCheck, EveryFramingDefectIsFound) {
    const Bytes classicGood = classicAnswer(0x21, 0x71, bytesOf("0000042"), healthyClassic);
    const Bytes mxGood = mxAnswer(0x23, 0x4A, bytesOf("0\t1"), healthyMx);
    EXPECT_FALSE(DatecsClassic::answerDefect(classicGood));
    EXPECT_FALSE(DatecsMx::answerDefect(mxGood));
    const auto changed = [](Bytes b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    const std::size_t cn = classicGood.size();
    const std::size_t mn = mxGood.size();
    const struct {
        const char* what;
        Bytes frame;
        bool mx;
    } bad[] = {
        {"classic length", changed(classicGood, 1, static_cast<std::uint8_t>(classicGood[1] + 1)), false},
        {"classic separator", changed(classicGood, cn - 13, 0x05), false},
        {"classic end of data", changed(classicGood, cn - 6, 0x04), false},
        {"classic checksum value", damaged(classicGood, Wire::badChecksum, false), false},
        {"classic checksum nibble", changed(classicGood, cn - 3, 0x40), false},
        {"classic data", damaged(classicGood, Wire::garbled, false), false},
        {"classic short", Bytes(classicGood.begin() + 4, classicGood.end()), false},
        {"mx length", changed(mxGood, 4, static_cast<std::uint8_t>(mxGood[4] + 1)), true},
        {"mx length nibble", changed(mxGood, 2, 0x2F), true},
        {"mx command nibble", changed(mxGood, 7, 0x41), true},
        {"mx separator", changed(mxGood, mn - 15, 0x80), true},
        {"mx end of data", changed(mxGood, mn - 6, 0x03), true},
        {"mx checksum value", damaged(mxGood, Wire::badChecksum, true), true},
        {"mx checksum nibble", changed(mxGood, mn - 5, 0x2F), true},
        {"mx data", damaged(mxGood, Wire::garbled, true), true},
    };
    for (const auto& b : bad) {
        Bytes f = b.frame;
        f.front() = 0x01;
        f.back() = 0x03;
        EXPECT_TRUE(b.mx ? DatecsMx::answerDefect(f) : DatecsClassic::answerDefect(f)) << b.what;
    }
}

TEST(AnswerCheck, AnAnswerToAnEarlierFrameIsPassedOver) {
    Rig<DatecsClassic> c(fastClock(10ms));
    c.link->then(classic(""));
    c.device->exec(0x4A, "X"); // frame 0x21
    // The next command first sees late answers of earlier frames (a re-ask answered twice), then its own.
    c.link->then([](FakeLink& l, const Bytes& f) {
        const Request q = readClassic(f);
        l.push(classicAnswer(0x21, 0x4A, {}, healthyClassic));
        l.background([&l, q] {
            std::this_thread::sleep_for(20ms);
            l.push(classicAnswer(0x7E, 0x71, bytesOf("0000001"), healthyClassic)); // same command, older
            l.push({0x16});
            std::this_thread::sleep_for(20ms);
            l.push(classicAnswer(q.seq, q.command, bytesOf("0000007"), healthyClassic));
        });
    });
    EXPECT_EQ(c.device->lastReceiptNumber(), "0000007");
    EXPECT_EQ(c.link->written().size(), 2U) << "nothing sent again";

    Rig<DatecsMx> m;
    m.link->then([](FakeLink& l, const Bytes& f) {
        const Request q = readMx(f);
        l.push(mxAnswer(q.seq - 1, 0x38, bytesOf("0\t25"), healthyMx));
        l.push(mxAnswer(q.seq, q.command, bytesOf(mxStatus("1", 26, 25)), healthyMx));
    });
    EXPECT_TRUE(m.device->hasOpenReceipt());
    EXPECT_EQ(m.link->written().size(), 1U);

    // Only stale answers: the deadline stays; silence, one re-ask, then the message.
    Rig<DatecsClassic> s(fastClock(10ms));
    s.link->otherwise(bytesBack(classicAnswer(0x10, 0x4A, {}, healthyClassic)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { s.device->hasOpenReceipt(); }).message, "Апаратът не отговаря (команда 4Ah)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10ms * 10 + 200ms);
    EXPECT_EQ(s.link->written().size(), 2U);
}

TEST(AnswerCheck, OurNumberWithAnotherCommandMeansTheDeviceTookItForARepeat) {
    // After a restart the device's last executed frame carried 0x41 (a close): it answers our 0x41 with
    // that close's answer and does not run ours. The frame goes again under a new number.
    Rig<DatecsClassic> c(fastClock(), 0x40);
    c.link->then(bytesBack(classicAnswer(0x41, 0x38, bytesOf("25,12"), healthyClassic)));
    c.link->then(classic("0000025"));
    EXPECT_EQ(c.device->lastReceiptNumber(), "0000025");
    EXPECT_EQ(c.seqs(false), (std::vector<int>{0x41, 0x42}));

    Rig<DatecsMx> m(fastClock(), 0x50);
    m.link->then(bytesBack(mxAnswer(0x51, 0x31, bytesOf("0\t25"), healthyMx)));
    m.link->then(mx("0\t12.34\t0.00"));
    EXPECT_EQ(m.device->subtotal(), 1234);
    EXPECT_EQ(m.seqs(true), (std::vector<int>{0x51, 0x52}));
}

TEST(AnswerCheck, AGarbledLastReceiptNumberNeverReadsAsZero) {
    // Answers whose checksum agrees but whose data cannot be a receipt number: asked again, and when
    // the device repeats them, the command fails; no number is made up.
    for (const char* garbled : {"", "00000a2", "0,0", "-1", "x"}) {
        Rig<DatecsClassic> c;
        RepeatingDevice dev(false, {garbled});
        c.link->otherwise(dev.reaction());
        const Failure f = failureOf([&] { c.device->lastReceiptNumber(); });
        EXPECT_EQ(f.message, "Апаратът върна неразбираем отговор (команда 71h)") << garbled;
        EXPECT_TRUE(f.uncertain);
        EXPECT_EQ(dev.seqs(), (std::vector<int>{0x21, 0x21, 0x21})) << "one frame and two re-asks";
        EXPECT_EQ(dev.executed(113), 1);
    }
    // A garbled one, then the true one on the repeat.
    Rig<DatecsClassic> c;
    c.link->then(classic("00O0042"));
    c.link->then(classic("0000042"));
    EXPECT_EQ(c.device->lastReceiptNumber(), "0000042");

    // MX: the last receipt is field 6 of the status, and must be there.
    for (const char* garbled :
         {"0", "0\t1\t0\t1\t0\t\t", "0\t1\t0\t1\t0\tx", "0\t1\tx\t1\t0\t5", "O\t1\t0\t1\t0\t5"}) {
        Rig<DatecsMx> m;
        m.link->otherwise(mx(garbled));
        EXPECT_EQ(failureOf([&] { m.device->lastReceiptNumber(); }).message,
                  "Апаратът върна неразбираем отговор (команда 4Ah)")
            << garbled;
    }
}

TEST(AnswerCheck, AGarbledMxCloseNeverGivesReceiptNumberZero) {
    for (const char* garbled : {"0", "0\t", "0\t0", "0\tx", "0\t-5", "O\t26"}) {
        // The close ran; its answer cannot be read: the status then shows the receipt closed.
        Rig<DatecsMx> m;
        m.link->then(mx(mxStatus("1", 26, 25)));
        m.link->then(mx(garbled));
        m.link->then(mx(garbled));
        m.link->then(mx(garbled));
        m.link->then(mx(mxStatus("0", 27, 26)));
        EXPECT_EQ(m.device->closeReceipt(), "0000026") << garbled;

        // And when the status does not show it, the close fails.
        Rig<DatecsMx> n;
        n.link->then(mx(mxStatus("1", 26, 25)));
        for (int i = 0; i < 3; ++i)
            n.link->then(mx(garbled));
        n.link->otherwise(mx(mxStatus("1", 26, 25)));
        EXPECT_EQ(failureOf([&] { n.device->closeReceipt(); }).message,
                  "Апаратът върна неразбираем отговор (команда 38h)")
            << garbled;
    }
    // A bad checksum on the close, then its true answer.
    Rig<DatecsMx> m;
    RepeatingDevice dev(true, {mxStatus("1", 26, 25), "0\t26\t"}, {Wire::intact, Wire::badChecksum});
    m.link->otherwise(dev.reaction());
    EXPECT_EQ(m.device->closeReceipt(), "0000026");
    EXPECT_EQ(dev.executed(56), 1);
}

TEST(AnswerCheck, AClassicCloseWithALostAnswerGivesTheTrueNumber) {
    for (Wire w : damages) {
        Rig<DatecsClassic> c;
        RepeatingDevice dev(false, {"25,12", "0000025"}, {w});
        c.link->otherwise(dev.reaction());
        EXPECT_EQ(c.device->closeReceipt(), "0000025") << name(w);
        EXPECT_EQ(dev.executed(56), 1) << name(w);
        EXPECT_EQ(dev.executed(113), 1) << name(w);
    }
}

TEST(AnswerCheck, ANakAfterAReaskKeepsTheNumber) {
    // The first frame may have run (its answer was lost): a new number would run it again.
    Rig<DatecsClassic> c;
    c.link->then(silence());
    c.link->then(nak());
    c.link->then(classic("0000042"));
    EXPECT_EQ(c.device->lastReceiptNumber(), "0000042");
    EXPECT_EQ(c.seqs(false), (std::vector<int>{0x21, 0x21, 0x21}));

    // A NAK before anything may have run takes a new number, as before; three refuse with certainty.
    Rig<DatecsClassic> n;
    n.link->otherwise(nak());
    const Failure f = failureOf([&] { n.device->exec(0x31, "x"); });
    EXPECT_EQ(f.message, "Апаратът отказва команда 31h");
    EXPECT_FALSE(f.uncertain);
    EXPECT_EQ(n.seqs(false), (std::vector<int>{0x21, 0x22, 0x23}));
}

TEST(AnswerCheck, ReasksAreBounded) {
    Rig<DatecsMx> m;
    RepeatingDevice dev(true, {"0\t26"}, {Wire::badChecksum, Wire::garbled, Wire::badChecksum, Wire::intact});
    m.link->otherwise(dev.reaction());
    const Failure f = failureOf([&] { m.device->exec(0x38, "", 60); });
    EXPECT_EQ(f.message, "Апаратът върна неразбираем отговор (команда 38h)");
    EXPECT_TRUE(f.uncertain);
    EXPECT_EQ(dev.seqs().size(), 3U);

    // A time-out is re-asked once only, even with re-asks left.
    Rig<DatecsMx> t;
    RepeatingDevice quiet(true, {"0"}, {Wire::lost, Wire::lost, Wire::intact});
    t.link->otherwise(quiet.reaction());
    EXPECT_EQ(failureOf([&] { t.device->exec(0x4A, "0\t"); }).message, "Апаратът не отговаря (команда 4Ah)");
    EXPECT_EQ(quiet.seqs().size(), 2U);

    // A bad answer and a time-out: both re-asks used, then the true answer.
    Rig<DatecsMx> b;
    RepeatingDevice both(true, {"0\t7"}, {Wire::garbled, Wire::lost, Wire::intact});
    b.link->otherwise(both.reaction());
    EXPECT_EQ(b.device->exec(0x4A, "0\t").text(), "0\t7");
    EXPECT_EQ(both.seqs(), (std::vector<int>{0x23, 0x23, 0x23}));
}

TEST(AnswerCheck, MxErrorCodeMustBeANumber) {
    Rig<DatecsMx> m;
    m.link->otherwise(mx("-11l024"));
    EXPECT_EQ(failureOf([&] { m.device->payCash(5); }).message,
              "Апаратът върна неразбираем отговор (команда 35h)");
    Rig<DatecsMx> e;
    e.link->then(mx("\t"));
    EXPECT_NO_THROW(e.device->payCash(5)) << "an empty code is no error";

    // A status read that reports an error is no reading of the receipt.
    Rig<DatecsMx> s;
    s.link->then(mx("-100001\t1\t1"));
    EXPECT_EQ(failureOf([&] { s.device->hasOpenReceipt(); }).message,
              "Състоянието на апарата не може да се прочете (грешка -100001)");
    // Fields the device may leave empty.
    s.link->then(mx("0\t1\t\t\t0\t25"));
    EXPECT_FALSE(s.device->hasOpenReceipt());
    s.link->then(mx("0\t1\t\t\t0\t25"));
    EXPECT_EQ(s.device->lastReceiptNumber(), "0000025");
}

TEST(AnswerCheck, SubtotalInCents) {
    Rig<DatecsClassic> c;
    c.link->then(classic("1234,0,1234,0,0,0,0,0,0"));
    EXPECT_EQ(c.device->subtotal(), 1234);
    c.link->then(classic("+805"));
    EXPECT_EQ(c.device->subtotal(), 805);
    c.link->otherwise(classic("12.34,0"));
    EXPECT_EQ(failureOf([&] { c.device->subtotal(); }).message,
              "Апаратът върна неразбираем отговор (команда 33h)");
    c.link->then(classic("", classicStatus({{0, 5}, {1, 1}})));
    EXPECT_EQ(failureOf([&] { c.device->subtotal(); }).message,
              "Междинна сума: Командата не е позволена в текущия фискален режим");

    Rig<DatecsMx> m;
    const std::pair<const char*, std::optional<std::int64_t>> read[] = {
        {"0\t12.34\t0.00", 1234},   {"0\t4.7\t", 470},
        {"0\t10\t", 1000},          {"0\t0.10", 10},
        {"0\t-1.05", -105},         {"0\t4.7200", 472},
        {"0\t4.725", std::nullopt}, {"0\t1e3", std::nullopt},
        {"0\t", std::nullopt},      {"0\t1,50", std::nullopt},
    };
    for (const auto& [answer, cents] : read) {
        if (cents) {
            m.link->then(mx(answer));
            EXPECT_EQ(m.device->subtotal(), *cents) << answer;
            continue;
        }
        for (int i = 0; i < 3; ++i)
            m.link->then(mx(answer));
        EXPECT_EQ(failureOf([&] { m.device->subtotal(); }).message,
                  "Апаратът върна неразбираем отговор (команда 33h)")
            << answer;
    }
    m.link->then(mx("-111016"));
    EXPECT_EQ(failureOf([&] { m.device->subtotal(); }).message, "Междинна сума (грешка -111016)");
}

TEST(AnswerCheck, SequenceMarkIsSavedAheadAndANewDeviceDoesNotReuseTheLastNumbers) {
    for (bool isMx : {false, true}) {
        auto l = std::make_unique<FakeLink>();
        FakeLink* link = l.get();
        std::unique_ptr<FiscalDevice> device;
        if (isMx)
            device = std::make_unique<DatecsMx>(std::move(l), DatecsMx::firstSeq, fastClock());
        else
            device = std::make_unique<DatecsClassic>(std::move(l), DatecsClassic::firstSeq, fastClock());
        const auto next = [isMx](int s) {
            return isMx ? DatecsMx::advanceSeq(s) : DatecsClassic::advanceSeq(s);
        };
        const int block = 16;

        // One log of saves and frames, in the order they happened.
        std::vector<std::pair<char, int>> events;
        std::mutex mutex;
        device->reserveSeq(
            [&](int mark) {
                std::lock_guard lock(mutex);
                events.emplace_back('m', mark);
            },
            block);
        link->otherwise([&](FakeLink& fl, const Bytes& f) {
            const Request r = isMx ? readMx(f) : readClassic(f);
            {
                std::lock_guard lock(mutex);
                events.emplace_back('f', r.seq);
            }
            (isMx ? mx("0") : classic(""))(fl, f);
        });
        const int frames = 500; // more than two cycles of either protocol
        for (int i = 0; i < frames; ++i)
            device->exec(0x4A, isMx ? "0\t" : "X");

        int mark = -1;
        int saves = 0;
        std::vector<int> sent;
        for (auto [kind, value] : events) {
            if (kind == 'm') {
                mark = value;
                ++saves;
                continue;
            }
            ASSERT_NE(mark, -1) << "the first save comes before the first frame";
            // The saved mark lies 1..block numbers ahead of every frame sent.
            int distance = 0;
            for (int s = value; s != mark && distance <= block; s = next(s))
                ++distance;
            ASSERT_GE(distance, 1);
            ASSERT_LE(distance, block) << "frame " << value << " mark " << mark;
            sent.push_back(value);
        }
        EXPECT_LE(saves, frames / block + 1) << "one store write per block of numbers";
        EXPECT_GE(saves, frames / block);

        // A device built from the saved mark (a restart) starts beyond every recent number.
        auto l2 = std::make_unique<FakeLink>();
        FakeLink* link2 = l2.get();
        std::unique_ptr<FiscalDevice> again;
        if (isMx)
            again = std::make_unique<DatecsMx>(std::move(l2), mark, fastClock());
        else
            again = std::make_unique<DatecsClassic>(std::move(l2), mark, fastClock());
        link2->otherwise(isMx ? mx("0") : classic(""));
        for (int i = 0; i < 40; ++i)
            again->exec(0x4A, isMx ? "0\t" : "X");
        const std::vector<int> recent(sent.end() - block, sent.end());
        for (const Bytes& f : link2->written()) {
            const int s = isMx ? readMx(f).seq : readClassic(f).seq;
            EXPECT_THAT(recent, testing::Not(testing::Contains(s))) << (isMx ? "mx " : "classic ") << s;
            EXPECT_NE(s, sent.back());
        }
    }
}

TEST(AnswerCheck, AFailingSaveSendsNothing) {
    Rig<DatecsClassic> c;
    c.device->reserveSeq([](int) { throw std::runtime_error("disk full"); }, 16);
    c.link->otherwise(classic(""));
    EXPECT_THROW(c.device->exec(0x4A, "X"), std::runtime_error);
    EXPECT_TRUE(c.link->written().empty());
}

TEST(AnswerCheck, TheTraceShowsReasksAndAnswersPassedOver) {
    struct Lines final : FrameTrace {
        std::mutex mutex;
        std::string all;
        void line(const std::string& text) override {
            std::lock_guard lock(mutex);
            all += text + "\n";
        }
    };
    Rig<DatecsClassic> c;
    auto lines = std::make_shared<Lines>();
    c.device->setTrace(lines);
    c.link->then([](FakeLink& l, const Bytes& f) {
        l.push(classicAnswer(0x7E, 0x71, bytesOf("0000001"), healthyClassic));
        l.push(damaged(classicAnswer(readClassic(f).seq, 0x71, bytesOf("0000042"), healthyClassic),
                       Wire::badChecksum, false));
    });
    c.link->then(classic("0000042"));
    EXPECT_EQ(c.device->lastReceiptNumber(), "0000042");
    EXPECT_THAT(lines->all, testing::HasSubstr("отговор на по-ранна рамка, пропуснат"));
    EXPECT_THAT(lines->all, testing::HasSubstr("повреден отговор: контролната сума не съвпада"));
    EXPECT_THAT(lines->all, testing::HasSubstr("повторно питане със същия номер (71h)"));
}

} // namespace
} // namespace tavrik
