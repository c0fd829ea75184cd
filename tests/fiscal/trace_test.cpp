// The frame trace: what a technician sees, and that operator passwords never appear in it.

#include "fake_link.h"
#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "tz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tavrik {
namespace {

using namespace test;
using testing::HasSubstr;
using testing::Not;

// Keeps the trace in memory for the checks. The mutex guards the list both while a line is added
// and while all() joins them.
struct Lines final : FrameTrace {
    std::mutex mutex;
    std::vector<std::string> lines;
    void line(const std::string& text) override {
        std::lock_guard lock(mutex);
        lines.push_back(text);
    }
    std::string all() {
        std::lock_guard lock(mutex);
        std::string s;
        for (auto& l : lines)
            s += l + "\n";
        return s;
    }
};

TEST(FrameTrace, LineShowsTimeDirectionHexAndText) {
    // The trace prints local time, so a fixed zone makes the expected 09:07:01 hold on any
    // computer.
    TimeZone tz("UTC0");
    const auto when = utc(2026, 3, 5, 9, 7, 1) + std::chrono::milliseconds(42);
    // The length byte 25 is 20h plus the 5 bytes from itself to 05. The checksum adds up those
    // same bytes: 25 + 21 + 4A + 58 + 05 = EDh, sent as four digits with 30h added to each, 30 30
    // 3E 3D. Control bytes appear as dots in the text column.
    EXPECT_EQ(traceLine(when, FrameTrace::Direction::sent, DatecsClassic::buildFrame(0x21, 0x4A, {'X'}), 0x4A,
                        true),
              "09:07:01.042 > 01 25 21 4A 58 05 30 30 3E 3D 03 |.%!JX.00>=.|");
    // The answer carries Cyrillic in CP1251, which the text column must show as readable letters.
    const Bytes cyr = classicAnswer(0x21, 0x5A, cp1251Encode("Хляб"), healthyClassic);
    EXPECT_THAT(traceLine(when, FrameTrace::Direction::received, cyr, 0x5A, true), HasSubstr("< 01 "));
    EXPECT_THAT(traceLine(when, FrameTrace::Direction::received, cyr, 0x5A, true), HasSubstr("Хляб"));
}

TEST(FrameTrace, PasswordsAreMasked) {
    const auto now = std::chrono::system_clock::now();
    // The commands that carry an operator password, in both protocols. It is the second field in
    // each, after a comma in classic and after a tab in mx.
    const struct {
        Bytes frame;
        unsigned command;
        bool classic;
    } cases[] = {
        {DatecsClassic::buildFrame(0x21, 48, cp1251Encode("1,4718,1")), 48, true},
        {DatecsClassic::buildFrame(0x21, 46, cp1251Encode("1,4718,,1,0,0000012,050326090701,02512345")), 46,
         true},
        {DatecsMx::buildFrame(0x23, 48, cp1251Encode("1\t4718\t1\t\t")), 48, false},
        {DatecsMx::buildFrame(0x23, 43,
                              cp1251Encode("1\t4718\t1\t0\t0000012\t05-03-26 09:07:01\tFM\t\t\t\t\t\t")),
         43, false},
    };
    for (const auto& c : cases) {
        const std::string line = traceLine(now, FrameTrace::Direction::sent, c.frame, c.command, c.classic);
        EXPECT_THAT(line, Not(HasSubstr("4718"))) << line;
        // The same digits in the hex column, which would give the password away just as the text
        // does.
        EXPECT_THAT(line, Not(HasSubstr("34 37 31 38"))) << line;
        EXPECT_THAT(line, HasSubstr("***")) << line;
        // The checksum would tell the sum of the password's bytes.
        const std::string checksum = line.substr(line.rfind("05 ") + 3, 11);
        // Four bytes in hex take 11 characters with their spaces; the last "05 " marks where the
        // checksum begins.
        EXPECT_EQ(checksum, ".. .. .. ..") << line;
    }
    // Other commands keep their data.
    const std::string sale =
        traceLine(now, FrameTrace::Direction::sent,
                  DatecsClassic::buildFrame(0x22, 49, cp1251Encode("4718\tБ1.00")), 49, true);
    // Masking goes by command, not by content: the same digits as the data of a sale stay visible.
    EXPECT_THAT(sale, HasSubstr("34 37 31 38"));
}

TEST(FrameTrace, DeviceTracesEveryFrameAndEvent) {
    auto l = std::make_unique<FakeLink>();
    // The device takes ownership of the link, so this pointer is kept for scripting the answers
    // and is valid while the device lives.
    FakeLink* link = l.get();
    DatecsClassic device(std::move(l), DatecsClassic::firstSeq, fastClock());
    auto lines = std::make_shared<Lines>();
    device.setTrace(lines);
    // The first frame gets a NAK. The repeat gets two SYNs and a stray byte ahead of the real
    // answer, so one call produces several kinds of trace line.
    link->then(nak());
    link->then([](FakeLink& fl, const Bytes& f) {
        fl.push({0x16, 0x16, 0xAA});
        classic("12,5")(fl, f);
    });
    device.openReceipt("1", "4718");
    const std::string all = lines->all();
    EXPECT_THAT(all, HasSubstr("< NAK"));
    EXPECT_THAT(all, HasSubstr("< SYN x2"));
    EXPECT_THAT(all, HasSubstr("< 1 байта извън отговор"));
    // The 0 before the data is the command byte: 48 is 30h, the character 0.
    EXPECT_THAT(all, HasSubstr("012,5"));
    EXPECT_THAT(all, Not(HasSubstr("4718")));
    EXPECT_EQ(lines->lines.size(), 6U); // frame, NAK, frame, garbage, SYN, answer

    // A null trace turns tracing off, so the next exchange must leave the count at 6.
    device.setTrace(nullptr);
    link->then(classic(""));
    device.exec(0x4A, "X");
    EXPECT_EQ(lines->lines.size(), 6U);

    std::ostringstream out;
    device.setTrace(std::make_shared<StreamTrace>(out));
    // The scripted answers are used up, so the command gets none and the trace must record that
    // before the error is thrown.
    EXPECT_THROW(device.exec(0x4A, "X"), FiscalError);
    EXPECT_THAT(out.str(), HasSubstr("няма отговор (4Ah)"));
}

#ifndef _WIN32
TEST(FrameTrace, AFileTraceIsTheOwnersOnly) {
    // The process id keeps test runs at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("tavrik-trace-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto fresh = dir / "fresh.log";
    const auto old = dir / "old.log";
    std::ofstream(old) << "earlier\n";
    // Opens the existing file to everybody, so the test shows that FileTrace narrows the rights of
    // an old file too, not just of one it creates.
    std::filesystem::permissions(old, std::filesystem::perms::all);
    for (const auto& file : {fresh, old}) {
        FileTrace trace(file.string());
        trace.line("a line");
        // The mask leaves the read, write and execute bits, which must come to 0600.
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << file;
    }
    std::ifstream in(old);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "earlier\na line\n") << "an existing trace is appended to";
    std::filesystem::remove_all(dir);
}
#endif

} // namespace
} // namespace tavrik
