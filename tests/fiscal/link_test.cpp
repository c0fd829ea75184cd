// The device links: parsing the port setting, the serial write time-out, port enumeration, and the
// byte stream of a real TCP connection. (libserialport does not accept pseudo-terminals on Linux, so the
// serial reader meets a real line only on the bench.)

#include "fake_link.h"
#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/link.h"
#include "loopback_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using namespace std::chrono_literals;
using testing::StartsWith;

// The prefix decides the link type: only a lower-case "tcp:" makes a TcpLink, while any other
// text, "TCP:h:9100" included, is taken whole as a serial port name.
TEST(LinkParse, TcpAndSerialSpecs) {
    const struct {
        const char* spec;
        const char* host; // nullptr: a serial link
        // A spec without a port expects 4999, and text after a second colon is ignored, so
        // "tcp:h:9100:extra" still means port 9100. Serial rows leave this at 0 because it is not
        // compared for them.
        int port;
    } cases[] = {
        {"tcp:10.0.0.5:9100", "10.0.0.5", 9100},
        {"tcp:printer", "printer", 4999},
        {"tcp:", "", 4999},
        {"tcp:h:9100:extra", "h", 9100},
        {"TCP:h:9100", nullptr, 0},
        {"COM3", nullptr, 0},
        {"/dev/ttyS0", nullptr, 0},
    };
    for (const auto& c : cases) {
        // The baud rate matters only to serial links, so the TCP rows pass it without checking it.
        const auto link = FiscalLink::parse(c.spec, 9600);
        if (c.host) {
            const auto* tcp = dynamic_cast<const TcpLink*>(link.get());
            ASSERT_NE(tcp, nullptr) << c.spec;
            EXPECT_EQ(tcp->host(), c.host);
            EXPECT_EQ(tcp->port(), c.port);
        } else {
            const auto* serial = dynamic_cast<const SerialLink*>(link.get());
            ASSERT_NE(serial, nullptr) << c.spec;
            EXPECT_EQ(serial->portName(), c.spec);
            EXPECT_EQ(serial->baud(), 9600);
        }
    }
    // Once the prefix matches, a port that is not a number, is empty or lies outside the TCP range
    // must throw. It must not fall back to 4999 or to a serial link.
    for (const char* bad : {"tcp:h:abc", "tcp:h:", "tcp:h:70000", "tcp:h:-1"})
        EXPECT_THROW(FiscalLink::parse(bad, 115200), std::invalid_argument) << bad;
}

TEST(LinkSerial, WriteTimeoutAndPortList) {
    // The expected values fit a fixed 1000 ms plus the line time at ten bits a byte, with the
    // fraction not cut off. For example, 20 bytes are 200 bits, which take 20.83 ms at 9600 baud
    // and give 1021, or 1.74 ms at 115200 and give 1002.
    EXPECT_EQ(SerialLink::writeTimeoutMs(20, 115200), 1002);
    EXPECT_EQ(SerialLink::writeTimeoutMs(20, 9600), 1021);
    EXPECT_EQ(SerialLink::writeTimeoutMs(0, 9600), 1000);
    // The order of the remaining ports is kept. "/dev/bluetooth" stays in the list, so the match
    // on the macOS pseudo-port names has to be case-sensitive.
    EXPECT_EQ(FiscalLink::withoutPseudoPorts({"COM3", "/dev/cu.Bluetooth-Incoming-Port",
                                              "/dev/cu.debug-console", "/dev/ttyUSB0", "/dev/bluetooth"}),
              (std::vector<std::string>{"COM3", "/dev/ttyUSB0", "/dev/bluetooth"}));
    const auto ports = FiscalLink::serialPorts(); // never fails, whatever the machine has
    for (const auto& p : ports)
        EXPECT_EQ(p.find("Bluetooth"), std::string::npos);
}

TEST(LinkSerial, PortThatCannotBeOpened) {
    SerialLink link("/dev/tavrik-no-such-port", 115200);
    try {
        link.open();
        FAIL() << "opened";
    } catch (const FiscalError& e) {
        EXPECT_THAT(e.what(), StartsWith("Портът /dev/tavrik-no-such-port не може да се отвори: "));
        // The message must be longer than its fixed prefix, which proves that a reason follows the
        // colon. The reason's wording is left open because it depends on the system.
        EXPECT_GT(std::string(e.what()).size(),
                  std::string("Портът /dev/tavrik-no-such-port не може да се отвори: ").size());
    }
    // After a failed open the link holds no port, so a write has to report a device error instead
    // of silently losing the byte.
    EXPECT_THROW(link.write({0x01}), FiscalError);
    link.close(); // nothing held: nothing to do
}

// Collects what a link delivers.
struct Sink {
    // Guards got, which the link's delivering thread appends to while the test's thread waits in
    // waitFor().
    std::mutex mutex;
    std::condition_variable cv;
    Bytes got;
    // The returned listener captures this, so a Sink must outlive each subscription made with it.
    // The TCP test declares its sinks before the inner block that holds the subscriptions for that
    // reason.
    FiscalLink::Listener listener() {
        return [this](const std::uint8_t* b, std::size_t n) {
            std::lock_guard lock(mutex);
            got.insert(got.end(), b, b + n);
            cv.notify_all();
        };
    }
    // Waits for at least n bytes in total since the start, not n new ones: after three bytes,
    // waiting for two more means waitFor(5). Returns false when 5 seconds pass first.
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
    }
};

TEST(LinkTcp, BroadcastStreamAndReconnect) {
    test::LoopbackPeer peer;
    TcpLink link("127.0.0.1", peer.port());
    link.open();
    // connect() can succeed before the peer has accepted, and LoopbackPeer::send() drops its bytes
    // while it has no client, so the test waits here before sending.
    ASSERT_TRUE(peer.waitForClient());
    Sink a;
    Sink b;
    {
        auto subA = link.subscribe(a.listener());
        auto subB = link.subscribe(b.listener());
        peer.send({1, 2, 3});
        ASSERT_TRUE(a.waitFor(3));
        ASSERT_TRUE(b.waitFor(3));
        // Dropping the handle ends only b's subscription. The next two bytes must reach a, while b
        // keeps the three it had.
        subB.reset();
        peer.send({4, 5});
        ASSERT_TRUE(a.waitFor(5));
        EXPECT_EQ(a.got, (Bytes{1, 2, 3, 4, 5}));
        EXPECT_EQ(b.got, (Bytes{1, 2, 3}));
    }
    link.write({9, 8, 7});
    EXPECT_EQ(peer.receive(3), (Bytes{9, 8, 7}));

    link.close();
    link.open(); // a fresh socket and reader
    // The peer counts accepted connections, so this wait is satisfied only by the second one and
    // not by the connection closed above.
    ASSERT_TRUE(peer.waitForClient());
    link.write({6});
    EXPECT_EQ(peer.receive(1), (Bytes{6}));
    link.close();
}

TEST(LinkTcp, RefusedConnectionIsThePlatformError) {
    int port = 0;
    {
        test::LoopbackPeer peer; // a port that was free a moment ago
        // Leaving the block destroys the peer and closes its listening socket, so nothing listens
        // on this port when the link connects.
        port = peer.port();
    }
    TcpLink link("127.0.0.1", port);
    try {
        link.open();
        FAIL() << "connected";
    } catch (const FiscalError&) {
        // This handler stands before the std::system_error one, so a FiscalError would be reported
        // here even if it were derived from that type.
        FAIL() << "not a device error";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), StartsWith("Няма връзка с апарата 127.0.0.1:"));
    }
}

TEST(LinkTcp, DeviceOverTcpSurvivesAPeerThatHangsUp) {
    test::LoopbackPeer peer;
    DatecsClassic device(std::make_unique<TcpLink>("127.0.0.1", peer.port()), DatecsClassic::firstSeq,
                         DeviceClock(50ms));
    // The handler runs on the peer's thread. A frame starts at its 0x01 byte, and bytes 2 and 3
    // are echoed into the answer so that the device can match it to its question.
    peer.onFrame([](test::LoopbackPeer& p, const Bytes& frame) {
        // Answers the first frame with garbage and a proper answer, then hangs up on the second.
        static int n = 0;
        if (++n == 1) {
            // Two 0x16 bytes and a stray 0xEE come before the real answer, so the device must skip
            // them and still find the frame that gives "ok".
            Bytes out{0x16, 0x16, 0xEE};
            const Bytes answer = test::classicAnswer(frame[2], frame[3], {'o', 'k'}, test::healthyClassic);
            out.insert(out.end(), answer.begin(), answer.end());
            p.send(out);
        } else {
            p.hangUp();
        }
    });
    EXPECT_EQ(device.exec(0x4A, "X").text(), "ok");
    const auto start = std::chrono::steady_clock::now();
    try {
        device.exec(0x4A, "X");
        FAIL() << "answered";
    } catch (const FiscalError& e) {
        EXPECT_STREQ(e.what(), "Апаратът не отговаря (команда 4Ah)");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Writing into the closed connection is a device error, never a signal that ends the program.
    std::string broken;
    // TCP usually accepts the first write after the other end has closed, and the failure shows
    // only on a later one. The loop therefore repeats the command and passes over "no answer"
    // errors until the message about the broken connection appears.
    for (int i = 0; i < 20 && broken.empty(); ++i) {
        try {
            device.exec(0x4A, "X", 1);
        } catch (const FiscalError& e) {
            if (std::string(e.what()).rfind("Връзката", 0) == 0) broken = e.what();
        }
    }
    EXPECT_EQ(broken, "Връзката с апарата 127.0.0.1:" + std::to_string(peer.port()) + " е прекъсната");
    device.disconnect();
}

TEST(LinkTcp, DisconnectFromAnotherThreadWhileACommandWaits) {
    test::LoopbackPeer peer; // reads frames and never answers
    peer.onFrame([](test::LoopbackPeer&, const Bytes&) {});
    DatecsMx device(std::make_unique<TcpLink>("127.0.0.1", peer.port()), DatecsMx::firstSeq,
                    DeviceClock(40ms));
    std::string failure;
    std::thread job([&] {
        try {
            device.exec(0x4A, "0\t");
        } catch (const FiscalError& e) {
            failure = e.what();
        }
    });
    // Being accepted shows only that the link is open. The short sleep that follows gives the job
    // time to send its frame and start waiting for the answer.
    ASSERT_TRUE(peer.waitForClient());
    std::this_thread::sleep_for(20ms);
    device.disconnect(); // the settings changed: the link goes at once
    // The join comes before failure is read, because the job's thread writes that string without a
    // lock.
    job.join();
    EXPECT_EQ(failure, "Апаратът не отговаря (команда 4Ah)");
    EXPECT_FALSE(device.connected());

    // The new handler answers by echoing byte 5 of the frame. The next exec() has no explicit
    // connect before it, so the device has to open the link again by itself.
    peer.onFrame([](test::LoopbackPeer& p, const Bytes& f) {
        p.send(test::mxAnswer(f[5], 0x4A, {'0'}, Bytes(8, 0x80)));
    });
    EXPECT_EQ(device.exec(0x4A, "0\t").text(), "0"); // a fresh connection
}

} // namespace
} // namespace tavrik
