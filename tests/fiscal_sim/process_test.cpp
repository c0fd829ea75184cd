// The simulator as a program: its command line, its pseudo-terminal and its clean stop.

#include "sim_process.h"
#include "temp_dir.h"
#include "wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

using tavrik::sim::FiscalSim;

// The simulator runs as its own process, so the test sees only what a user would: the announced
// ports, the link, the exit code, the paper file and the captured output. --quiet is left out here
// because the last check needs the roll in that output.
TEST(FiscalSimProcess, AnnouncesPortsWritesThePaperFileAndStopsOnSigterm) {
    tavrik::test::TempDir dir;
    std::string paper = (dir.path() / "roll.txt").string();
    FiscalSim sim({"--paper", paper, "--time-scale", "0"});
    EXPECT_GT(sim.port(), 0);
    EXPECT_GT(sim.controlPort(), 0);
    EXPECT_NE(sim.port(), sim.controlPort());
    EXPECT_EQ(sim.linkSpec(), "tcp:127.0.0.1:" + std::to_string(sim.port()));
    tavrik::sim::RawLink link(sim.port());
    link.send(wire::classic(0x21, 70, "12.00"));
    // Amounts come back in cents: 12.00 paid in is answered as 1200.
    EXPECT_EQ(wire::read(link.receiveAnswer(), false).data, "P,1200,1200,0");
    // The stop comes before the file is read, so the process has ended and its paper is complete
    // on disk.
    EXPECT_EQ(sim.stop(), 0);
    std::ifstream in(paper);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), ::testing::HasSubstr("СЛУЖЕБНО ВЪВЕДЕНИ"));
    EXPECT_THAT(sim.output(), ::testing::HasSubstr("СЛУЖЕБНО ВЪВЕДЕНИ")) << "the roll is echoed";
}

TEST(FiscalSimProcess, RefusesABadCommandLine) {
    // Each case is an option and its value; the failure message prints args[0] and args[1], so a
    // new case needs both.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--protocol", "escpos"},
                                                                  {"--port", "70000"},
                                                                  {"--fault", "{\"type\":\"boom\"}"},
                                                                  {"--status", "wet"}}) {
        // The variable needs its name: FiscalSim(args) as a statement would declare a variable
        // called args instead of passing the list.
        EXPECT_THROW(FiscalSim sim(args), std::runtime_error) << args[0] << " " << args[1];
    }
}

#ifndef _WIN32
TEST(FiscalSimProcess, ServesAPseudoTerminal) {
    FiscalSim sim({"--protocol", "mx", "--time-scale", "0", "--quiet"}, true);
    if (sim.ptyPath().empty()) GTEST_SKIP() << "no pseudo-terminal here: " << sim.output();
    // O_NOCTTY keeps the device from becoming the test process's controlling terminal.
    int fd = ::open(sim.ptyPath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Raw mode is needed for binary frames: in the default mode the terminal waits for a newline,
    // echoes input, and takes the closing 0x03 as Ctrl-C.
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    std::string frame = wire::mx(0x23, 74, "0\t");
    ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    std::string got;
    // An answer may arrive in pieces, so they are gathered until 0x03; 100 waits of 50 ms bound a
    // silent device to about 5 seconds.
    for (int i = 0; i < 100 && got.find('\x03') == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    auto a = wire::read(got, true);
    EXPECT_EQ(a.cmd, 74);
    EXPECT_EQ(a.status.size(), 8u);
    EXPECT_EQ(sim.stop(), 0);
}
#endif

// The frames the tests build are checked against frames known from the devices' documentation, so
// that the builder and the simulator cannot agree on the same mistake.
TEST(FiscalSimWire, TestFramesMatchKnownBytes) {
    // The length is 0x24 + 1 = 0x25; 25+21+4A+58+05 gives 0xED, sent as 30 30 3E 3D.
    EXPECT_EQ(wire::classic(0x21, 0x4A, "X"), std::string("\x01\x25\x21\x4A\x58\x05\x30\x30\x3E\x3D\x03"));
    // Here the length is 0x2A + 2 = 0x2C and the sum 0x1FD, each spread over four bytes.
    EXPECT_EQ(wire::mx(0x23, 0x4A, "0\t"),
              std::string("\x01\x30\x30\x32\x3C\x23\x30\x30\x34\x3A\x30\x09\x05\x30\x31\x3F\x3D\x03"));
    EXPECT_EQ(wire::cp("Хляб"), std::string("\xD5\xEB\xFF\xE1"));
}

TEST(FiscalSimProcess, StateFileKeepsTheDeviceBetweenRuns) {
    tavrik::test::TempDir dir;
    auto stateFile = dir.path() / "state.json";
    auto exchange = [](tavrik::sim::RawLink& link, int seq, int cmd, const std::string& data) {
        link.send(wire::classic(seq, cmd, wire::cp(data)));
        return wire::read(link.receiveAnswer(), false);
    };
    {
        FiscalSim sim(
            {"--state", stateFile.string(), "--time-scale", "0", "--quiet", "--last-receipt", "100"});
        tavrik::sim::RawLink link(sim.port());
        exchange(link, 0x21, 70, "30.00");
        exchange(link, 0x22, 48, "1,4718,1");
        exchange(link, 0x23, 49, "Хляб\tБ2.00");
        EXPECT_EQ(sim.stop(), 0);
    }
    {
        FiscalSim sim({"--state", stateFile.string(), "--time-scale", "0", "--quiet"});
        auto st = sim.state();
        EXPECT_EQ(st["receipt"]["open"], "fiscal") << "a receipt stays open over a power cut";
        // Numbering starts after 100: the cash-in took 101 and the receipt 102. The second run
        // gets no --last-receipt, so the number comes from the file.
        EXPECT_EQ(st["receipt"]["number"], "0000102");
        EXPECT_DOUBLE_EQ(st["cash"].get<double>(), 30.0);
        tavrik::sim::RawLink link(sim.port());
        EXPECT_EQ(exchange(link, 0x21, 53, "\tP2.00").data, "R+0");
        EXPECT_EQ(exchange(link, 0x22, 56, "").data, "2,1");
        EXPECT_EQ(exchange(link, 0x23, 113, "").data, "0000102");
    }
    // The temporary stream closes at the end of this statement, so the simulator below finds the
    // text written.
    std::ofstream(stateFile) << "{\"version\":1}";
    EXPECT_THROW(FiscalSim({"--state", stateFile.string()}), std::runtime_error) << "a broken state file";
}
