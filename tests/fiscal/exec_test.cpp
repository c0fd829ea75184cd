// The command exchange shared by both protocols: sequence numbers, NAK retries, SYN, time-outs and
// answers that are cut short, padded with garbage or oversized.

#include "fake_link.h"
#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace tavrik {
namespace {

using namespace test;
using testing::HasSubstr;

template <class Device> struct Rig {
    explicit Rig(DeviceClock clock = fastClock()) {
        auto l = std::make_unique<FakeLink>();
        link = l.get();
        device = std::make_unique<Device>(std::move(l), Device::firstSeq, clock);
    }
    FakeLink* link;
    std::unique_ptr<Device> device;
};

std::string failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const FiscalError& e) {
        return e.what();
    }
    return "(no FiscalError)";
}

TEST(Exec, FrameLayoutOfBothProtocols) {
    EXPECT_EQ(DatecsClassic::buildFrame(0x21, 0x4A, {'X'}),
              (Bytes{0x01, 0x25, 0x21, 0x4A, 0x58, 0x05, 0x30, 0x30, 0x3E, 0x3D, 0x03}));
    EXPECT_EQ(DatecsMx::buildFrame(0x23, 0x4A, {'0', '\t'}),
              (Bytes{0x01, 0x30, 0x30, 0x32, 0x3C, 0x23, 0x30, 0x30, 0x34, 0x3A, 0x30, 0x09, 0x05, 0x30, 0x31,
                     0x3F, 0x3D, 0x03}));
    // Data the length byte cannot describe is refused before anything is sent.
    EXPECT_THROW(DatecsClassic::buildFrame(0x21, 0x2A, Bytes(220, 'a')), FiscalError);
    EXPECT_NO_THROW(DatecsClassic::buildFrame(0x21, 0x2A, Bytes(219, 'a')));
}

TEST(Exec, SequenceNumbersCycleThroughTheProtocolRange) {
    Rig<DatecsClassic> c;
    c.link->otherwise(classic(""));
    std::vector<int> seqs;
    for (int i = 0; i < 95; ++i)
        c.device->exec(0x4A, "X");
    for (const Bytes& f : c.link->written())
        seqs.push_back(f[2]);
    EXPECT_EQ(seqs.front(), 0x21);
    EXPECT_EQ(seqs[93], 0x7E);
    EXPECT_EQ(seqs[94], 0x21);

    Rig<DatecsMx> m;
    m.link->otherwise(mx("0"));
    for (int i = 0; i < 207; ++i)
        m.device->exec(0x4A, "0\t");
    const auto written = m.link->written();
    EXPECT_EQ(written.front()[5], 0x23);
    EXPECT_EQ(written[205][5], 0xF0);
    EXPECT_EQ(written[206][5], 0x23);
    // A sequence number outside the range (a device built with another start) restarts the cycle.
    EXPECT_EQ(DatecsClassic::advanceSeq(0x05), 0x21);
    EXPECT_EQ(DatecsMx::advanceSeq(0xFF), 0x23);
}

TEST(Exec, NakIsRetriedWithAFreshNumber) {
    Rig<DatecsClassic> r;
    r.link->then(nak());
    r.link->then(nak());
    r.link->then(classic("ok"));
    EXPECT_EQ(r.device->exec(0x31, "x").text(), "ok");
    const auto w = r.link->written();
    ASSERT_EQ(w.size(), 3U);
    EXPECT_EQ(w[2][2], w[0][2] + 2);
    EXPECT_EQ(w[1][4], 'x');
}

TEST(Exec, ThreeNaksRefuseTheCommand) {
    Rig<DatecsClassic> r;
    r.link->otherwise(nak());
    EXPECT_EQ(failureOf([&] { r.device->exec(0x31, "x"); }), "Апаратът отказва команда 31h");
    EXPECT_EQ(r.link->written().size(), 3U);
}

TEST(Exec, SilenceIsAskedOnceMoreWithTheSameNumberThenFails) {
    Rig<DatecsMx> r(fastClock(10ms));
    const auto start = std::chrono::steady_clock::now();
    try {
        r.device->exec(0x4A, "0\t");
        ADD_FAILURE() << "answered";
    } catch (const FiscalError& e) {
        EXPECT_STREQ(e.what(), "Апаратът не отговаря (команда 4Ah)");
        EXPECT_TRUE(e.uncertain()) << "the device may have run it";
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms); // 5 seconds, then 5 more for the re-ask
    const auto w = r.link->written();
    ASSERT_EQ(w.size(), 2U);
    EXPECT_EQ(w[1], w[0]) << "the same frame, the same sequence number";
}

TEST(Exec, AReaskWaitsAtMostFiveSecondsAndASynRestartsTheFullTimeOut) {
    // A close (60 s) whose answer is lost: the re-ask waits 5 seconds, not 60.
    Rig<DatecsClassic> r(fastClock(10ms));
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(r.device->exec(0x38, "", 60), FiscalError);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 10ms * 65);
    EXPECT_LT(took, 10ms * 100); // far from 60 + 60
    EXPECT_EQ(r.link->written().size(), 2U);

    // A device that got the frame only now works on it with SYN for longer than 5 seconds.
    Rig<DatecsClassic> s(fastClock(10ms));
    s.link->then(silence());
    s.link->then([](FakeLink& l, const Bytes& f) {
        const Request q = readClassic(f);
        l.background([&l, q] {
            for (int i = 0; i < 10; ++i) { // 10 device seconds of SYN, one every second
                l.push({0x16});
                std::this_thread::sleep_for(10ms);
            }
            l.push(classicAnswer(q.seq, q.command, bytesOf("25,12"), healthyClassic));
        });
    });
    EXPECT_EQ(s.device->exec(0x38, "", 60).text(), "25,12");
}

TEST(Exec, SynKeepsTheCommandAliveForLong) {
    // SYN every half second for 40 seconds, then the answer: far beyond the 5-second time-out.
    Rig<DatecsClassic> r(fastClock(40ms));
    r.link->then([](FakeLink& l, const Bytes& f) {
        const Request q = readClassic(f);
        l.background([&l, q] {
            for (int i = 0; i < 80; ++i) {
                l.push({0x16});
                std::this_thread::sleep_for(20ms);
            }
            l.push(classicAnswer(q.seq, q.command, bytesOf("done"), healthyClassic));
        });
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.device->exec(0x45, "2").text(), "done");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1600ms);
}

TEST(Exec, SilenceAfterTheLastSynTimesOut) {
    Rig<DatecsClassic> r(fastClock(40ms));
    r.link->then([](FakeLink& l, const Bytes&) {
        l.background([&l] {
            for (int i = 0; i < 10; ++i) {
                l.push({0x16});
                std::this_thread::sleep_for(10ms);
            }
        });
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { r.device->exec(0x38, "", 5); }), "Апаратът не отговаря (команда 38h)");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms); // ~90 ms of SYN, then the full 200 ms
}

TEST(Exec, EndlessSynDoesNotHangTheTill) {
    // However long a device keeps sending SYN, one command is not waited for beyond the busy cap (120
    // device seconds unless set): it fails as busy, uncertain, without asking again; while the device stays
    // busy, the next command waits only its own time-out.
    std::atomic<bool> stop{false}; // outlives the device's background thread
    Rig<DatecsClassic> r(fastClock(4ms));
    r.link->otherwise([&stop](FakeLink& l, const Bytes&) {
        l.background([&l, &stop] {
            while (!stop) {
                l.push({0x16});
                std::this_thread::sleep_for(1ms);
            }
        });
    });
    std::vector<DeviceWait> told;
    r.device->setWaitObserver([&told](const DeviceWait& w) { told.push_back(w); });
    auto start = std::chrono::steady_clock::now();
    try {
        r.device->exec(0x45, "0", 60);
        ADD_FAILURE() << "no failure";
    } catch (const FiscalBusy& e) {
        EXPECT_EQ(e.message(), "Апаратът е зает повече от 120 s (команда 45h)");
        EXPECT_TRUE(e.uncertain());
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 470ms);
    EXPECT_LT(took, 6s);
    EXPECT_EQ(r.link->written().size(), 1U) << "a busy device was asked again";
    // Told about once a device second, busy, with the time waited.
    ASSERT_GE(told.size(), 100U);
    EXPECT_TRUE(told.back().busy);
    EXPECT_EQ(told.back().command, 0x45U);
    EXPECT_GT(told.back().seconds, 100);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { r.device->exec(0x4A, "X"); }), "Апаратът е зает повече от 5 s (команда 4Ah)");
    took = std::chrono::steady_clock::now() - start;
    stop = true;
    EXPECT_LT(took, 200ms);
}

TEST(Exec, ACapSetLowerEndsTheWaitSooner) {
    std::atomic<bool> stop{false};
    Rig<DatecsClassic> r(fastClock(4ms));
    r.device->setBusyCap(30);
    r.link->then([&stop](FakeLink& l, const Bytes&) {
        l.background([&l, &stop] {
            while (!stop) {
                l.push({0x16});
                std::this_thread::sleep_for(1ms);
            }
        });
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { r.device->exec(0x35, "\tP1.00"); }),
              "Апаратът е зает повече от 30 s (команда 35h)");
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    EXPECT_GE(took, 110ms);
    EXPECT_LT(took, 400ms);
}

TEST(Exec, GarbageAroundTheAnswerIsIgnored) {
    Rig<DatecsClassic> r;
    r.link->then([](FakeLink& l, const Bytes& f) {
        const Request q = readClassic(f);
        Bytes out{0x00, 0xFF, 0x41, 0x03, 0x04};
        const Bytes answer = classicAnswer(q.seq, q.command, bytesOf("12,34"), healthyClassic);
        out.insert(out.end(), answer.begin(), answer.end());
        out.insert(out.end(), {0x15, 0x01, 0x02}); // after the 0x03: not part of this answer
        // Delivered one byte at a time: block boundaries carry no meaning.
        for (std::uint8_t b : out)
            l.push({b});
    });
    r.link->then(classic("next"));
    EXPECT_EQ(r.device->exec(0x4A, "X").text(), "12,34");
    EXPECT_EQ(r.device->exec(0x4A, "X").text(), "next");
}

TEST(Exec, BytesBetweenCommandsAreLost) {
    Rig<DatecsClassic> r;
    r.link->otherwise(classic("a"));
    r.device->exec(0x4A, "X");
    r.link->push(classicAnswer(0x33, 0x4A, bytesOf("stale"), healthyClassic)); // nobody listens
    EXPECT_EQ(r.device->exec(0x4A, "X").text(), "a");
}

TEST(Exec, ShortAnswersAreBadAnswersAndAskedAgain) {
    // Too short to hold the status bytes: asked again with the same number, and the whole answer taken.
    Rig<DatecsClassic> c;
    c.link->then(
        bytesBack({0x01, 0x30, 0x21, 0x4A, 'a', 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x03}));
    c.link->then(classic("", classicStatus({{2, 3}})));
    const Answer a = c.device->exec(0x4A, "X");
    EXPECT_TRUE(a.bit(2, 3));
    ASSERT_EQ(c.link->written().size(), 2U);
    EXPECT_EQ(c.link->written()[1], c.link->written()[0]);

    // Parsing alone still gives an empty answer for a short frame.
    EXPECT_TRUE(DatecsClassic::parseAnswer(Bytes(16, 0x30)).status.empty());
    EXPECT_TRUE(DatecsMx::parseAnswer(Bytes(24, 0x30)).status.empty());

    Rig<DatecsMx> m;
    m.link->then(bytesBack(Bytes(24, 0x30))); // no 0x01: nothing
    m.link->then(bytesBack([] {               // 0x01 ... 0x03 but no answer frame
        Bytes b(24, 0x30);
        b[0] = 0x01;
        b.back() = 0x03;
        return b;
    }()));
    m.link->then(mx(""));
    EXPECT_EQ(m.device->exec(0x4A, "0\t").status, healthyMx); // the smallest whole answer parses
    const auto w = m.link->written();
    ASSERT_EQ(w.size(), 3U);
    EXPECT_EQ(w[1], w[0]);
    EXPECT_EQ(w[2], w[0]);
}

TEST(Exec, TruncatedAndOversizedAnswersFailClearly) {
    Rig<DatecsClassic> r;
    r.link->then(bytesBack({0x01, 0x2A, 0x21, 0x4A, 'a', 'b'})); // never terminated
    EXPECT_EQ(failureOf([&] { r.device->exec(0x4A, "X"); }), "Апаратът не отговаря (команда 4Ah)");
    EXPECT_EQ(r.link->written().size(), 2U); // asked once more; that one found silence too

    r.link->then([](FakeLink& l, const Bytes&) {
        Bytes flood(4096, 'A');
        flood[0] = 0x01;
        l.push(flood);
        for (int i = 0; i < 20; ++i)
            l.push(Bytes(4096, 'B'));
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { r.device->exec(0x4A, "X"); }),
              "Апаратът върна твърде дълъг отговор (команда 4Ah)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms * 5 * 4); // without waiting for the time-out
}

// A byte that frames or ends a command, or any other control byte, never reaches the device inside the
// data: the command is refused before a byte is written, in both protocols.
TEST(Exec, ControlBytesInTheDataAreRefusedBeforeSending) {
    const auto refuses = [](auto& r, std::string_view data) {
        r.link->otherwise(nullptr);
        const std::string why = failureOf([&] { r.device->exec(0x31, data); });
        EXPECT_THAT(why, HasSubstr("управляващ знак")) << testing::PrintToString(std::string(data));
        EXPECT_TRUE(r.link->written().empty());
    };
    for (const std::string& data :
         {std::string("Хляб\x04бял"), std::string("a\x05"), std::string("\x01x"), std::string("x\x03"),
          std::string("line\nbreak"), std::string("del\x7f")}) {
        Rig<DatecsClassic> classic;
        refuses(classic, data);
        Rig<DatecsMx> mx;
        refuses(mx, data);
    }
}

TEST(Exec, LinkOpensOnceAndFailuresPropagate) {
    Rig<DatecsClassic> r;
    r.link->failOpen(true);
    EXPECT_EQ(failureOf([&] { r.device->exec(0x4A, "X"); }), "Портът FAKE не може да се отвори: няма го");
    EXPECT_FALSE(r.device->connected());
    EXPECT_TRUE(r.link->written().empty());

    r.link->failOpen(false);
    r.link->otherwise(classic(""));
    r.device->exec(0x4A, "X");
    r.device->exec(0x4A, "X");
    EXPECT_EQ(r.link->opens(), 2);
    EXPECT_TRUE(r.device->connected());

    r.link->failWrite(true);
    EXPECT_THROW(r.device->exec(0x4A, "X"), std::runtime_error);
    r.device->disconnect();
    EXPECT_EQ(r.link->closes(), 1);
    r.device->disconnect();
    EXPECT_EQ(r.link->closes(), 1);
}

TEST(Exec, AFloodOfSynDoesNotKeepTheWaitingCommandBusy) {
    // A device that sends SYN as fast as the link carries it: the command waits out the busy cap asleep,
    // not woken by every SYN.
    std::atomic<bool> stop{false};
    Rig<DatecsClassic> r(fastClock(2ms));
    r.link->then([&stop](FakeLink& l, const Bytes&) {
        l.background([&l, &stop] {
            while (!stop) {
                l.push({0x16});
                std::this_thread::yield();
            }
        });
    });
    auto threadCpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto cpuBefore = threadCpu();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { r.device->exec(0x45, "0", 60); }),
              "Апаратът е зает повече от 120 s (команда 45h)");
    const auto took = std::chrono::steady_clock::now() - start;
    const auto cpu = threadCpu() - cpuBefore;
    stop = true;
    EXPECT_GE(took, 230ms);
    EXPECT_LT(cpu, took / 10) << "the waiting thread spun";
}

} // namespace
} // namespace tavrik
