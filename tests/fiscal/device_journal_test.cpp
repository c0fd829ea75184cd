// The journal of device operations as read from the disk: what it wrote reads back the same, and a
// damaged journal or a damaged mark file of an older build never stops a start and is never applied:
// it is set aside with the reason, for the technician.

#include "fiscal/device_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace tavrik {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class DeviceJournalTest : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("journal-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

TEST_F(DeviceJournalTest, WhatIsWrittenReadsBackAfterAStart) {
    JournalEntry z;
    z.op = DeviceOp::zReport;
    z.serial = "DT512345";
    z.begun = "2026-12-16 20:01:02";
    z.cashierId = 3;
    z.before.last = 41;
    z.before.zRecord = 7;
    z.before.day = std::array<std::int64_t, 8>{100, 200, 0, 0, 0, 0, 0, 5};
    JournalEntry sum;
    sum.op = DeviceOp::serviceSum;
    sum.serial = "DT512345";
    sum.cents = -2550;
    sum.cashierId = 1;
    sum.outcome = JournalEntry::Outcome{};
    sum.outcome->cash = 12345;
    {
        DeviceJournal j(dir);
        EXPECT_TRUE(j.load().empty());
        EXPECT_EQ(j.add(z), 1);
        EXPECT_EQ(j.add(sum), 2);
        j.remove(1);
        EXPECT_EQ(j.add(z), 3); // numbers are never given twice
    }
    DeviceJournal again(dir);
    EXPECT_TRUE(again.load().empty());
    const auto entries = again.entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(DeviceJournal::toJson(entries[0]), DeviceJournal::toJson(*again.entry(2)));
    EXPECT_EQ(entries[0].cents, -2550);
    ASSERT_TRUE(entries[0].outcome && entries[0].outcome->cash);
    EXPECT_EQ(*entries[0].outcome->cash, 12345);
    EXPECT_EQ(entries[1].op, DeviceOp::zReport);
    EXPECT_EQ(entries[1].before.day, z.before.day);
    EXPECT_EQ(entries[1].before.zRecord, 7);
    EXPECT_EQ(again.add(sum), 4);
}

// Each file as a start may find it: none throws, none is applied, each is named and kept for the
// technician; the good entries beside a bad one are taken.
TEST_F(DeviceJournalTest, DamagedFilesAreSetAsideNeverAppliedAndNeverStopTheStart) {
    const std::string goodReversal =
        R"({"receipt_id":5,"fiscal_num":"0000012","serial":"DT512345","before":40,"reason":1})";
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        std::size_t entries; // taken
        std::size_t aside;   // kept aside
        const char* said;    // in the start's notice
    };
    const std::string tooLong(100000, '7');
    const Case cases[] = {
        {"not JSON", "device-journal.json", "{\"format\":1,\"entries\":[", 0, 0, "оставен настрана като"},
        {"another format", "device-journal.json", R"({"format":2,"entries":[]})", 0, 0, "не е дневник"},
        {"an entry of the wrong kind", "device-journal.json",
         R"({"format":1,"next_id":3,"entries":[{"id":1,"op":"coffee","serial":"DT1"}],"aside":[]})", 0, 1,
         "оставен настрана за техник"},
        {"a reversal mark with wrong types beside a good one", "reversals-pending.json",
         "[" + goodReversal +
             R"(,{"receipt_id":6,"fiscal_num":"0000013","serial":"DT512345","before":41,"reason":"x"},)"
             R"({"receipt_id":null,"fiscal_num":"0000014","serial":"DT512345","before":42},)"
             R"({"receipt_id":8,"fiscal_num":"0000015","serial":"DT512345","before":43,"unknown":1}])",
         1, 3, "reversals-pending.json"},
        {"a reversal mark that is no list", "reversals-pending.json", R"({"receipt_id":5})", 0, 1,
         "не е списък"},
        {"a printed receipt with an empty number", "printed-pending.json",
         R"({"id":5,"num":"","serial":"DT512345"})", 0, 1, "printed-pending.json"},
        {"a printed receipt with a number of 100,000 digits", "printed-pending.json",
         R"({"id":5,"num":")" + tooLong + R"(","serial":"DT512345"})", 0, 1, "printed-pending.json"},
        {"a Z report with every value missing", "reports-pending.json", "[{}]", 0, 1, "reports-pending.json"},
        {"a Z report mark that is not JSON", "report-running.json", "{\"before\":", 0, 1,
         "report-running.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        write(c.file, c.text);
        DeviceJournal j(dir);
        std::vector<std::string> said;
        ASSERT_NO_THROW(said = j.load());
        std::ostringstream all;
        for (const auto& s : said)
            all << s << "\n";
        EXPECT_THAT(all.str(), HasSubstr(c.said));
        EXPECT_EQ(j.entries().size(), c.entries);
        EXPECT_EQ(j.aside().size(), c.aside);
        EXPECT_EQ(j.empty(), c.entries + c.aside == 0);
        // What was set aside survives the next start, and the journal still works.
        DeviceJournal next(dir);
        ASSERT_NO_THROW(next.load());
        EXPECT_EQ(next.entries().size(), c.entries);
        EXPECT_EQ(next.aside().size(), c.aside);
        EXPECT_NO_THROW(next.add(JournalEntry{}));
        if (c.aside > 0) {
            next.removeAside(0);
            EXPECT_EQ(next.aside().size(), c.aside - 1);
        }
    }
}

// A journal that does not read is renamed, not lost: the technician finds it beside the store.
TEST_F(DeviceJournalTest, AnUnreadableJournalIsKeptUnderAnotherName) {
    write(DeviceJournal::fileName, "\x01\x02 garbage");
    DeviceJournal j(dir);
    const auto said = j.load();
    ASSERT_EQ(said.size(), 1U);
    const auto names = files();
    ASSERT_EQ(names.size(), 1U);
    EXPECT_THAT(names[0], testing::StartsWith("device-journal.damaged-"));
    EXPECT_THAT(said[0], HasSubstr(names[0]));
    std::ifstream in(dir / names[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x01\x02 garbage");
    EXPECT_TRUE(j.empty());
}

// The mark files of an older build are taken in once and removed, so a till updated in the middle of
// the day loses nothing and reads nothing twice.
TEST_F(DeviceJournalTest, OldMarkFilesAreTakenInOnce) {
    write("reversals-pending.json",
          R"([{"receipt_id":5,"fiscal_num":"0000012","serial":"DT512345","before":40,"reason":1}])");
    write("report-running.json", R"({"before":40,"serial":"DT512345"})");
    {
        DeviceJournal j(dir);
        EXPECT_TRUE(j.load().empty());
        ASSERT_EQ(j.entries().size(), 2U);
        EXPECT_EQ(j.entries()[0].op, DeviceOp::reversal);
        EXPECT_EQ(j.entries()[0].fiscalNum, "0000012");
        EXPECT_EQ(j.entries()[0].reason, 1);
        EXPECT_EQ(j.entries()[1].op, DeviceOp::zReport);
        EXPECT_EQ(j.entries()[1].before.last, 40);
    }
    EXPECT_EQ(files(), std::vector<std::string>{DeviceJournal::fileName});
    DeviceJournal again(dir);
    EXPECT_TRUE(again.load().empty());
    EXPECT_EQ(again.entries().size(), 2U);
}

} // namespace
} // namespace tavrik
