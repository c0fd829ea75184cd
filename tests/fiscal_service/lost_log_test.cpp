// A store that lost its write-ahead log after sales (the till killed, the -wal file deleted): the
// device's baseline was written into the store's file at set-up, so the next start names the receipts
// the device issued and the store no longer has, instead of taking the device's counter as its own.

#include "service_fixture.h"

#include <gmock/gmock.h>

namespace tavrik::test {
namespace {

using ::testing::IsEmpty;

class LostLogTest : public ServiceFixture, public ::testing::WithParamInterface<std::string> {
protected:
    std::string protocol() const override { return GetParam(); }
};

TEST_P(LostLogTest, ReceiptsLostWithTheLogAreToldAtTheNextStart) {
    // The first start with the device: its identity and last number (41) become the baseline.
    EXPECT_THAT(value(service->recover()), IsEmpty());
    const Cashier cashier{1, "Иванка"};
    for (int n = 42; n <= 45; ++n) {
        const auto lines = std::vector<SaleLine>{line("Хляб бял", 1.20)};
        const auto id = db->openReceipt(cashier, lines, 2);
        ASSERT_EQ(value(service->printReceipt(id, lines, 2)).num, "00000" + std::to_string(n));
    }
    service.reset();

    // The store's file alone, as the kill and the lost log left it.
    TempDir elsewhere;
    std::filesystem::copy_file(db->path(), elsewhere.path() / kDbFileName);
    auto lost = Db::openIn(elsewhere.path());
    ASSERT_EQ(lost->count(Table::receipts), 0) << "the sales were in the lost log";
    FiscalService::Options o;
    o.deviceClock = fastDeviceClock();
    FiscalService again(*lost, loop, o);
    const auto notices = value(again.recover());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "Апаратът е издал документи, които ги няма в касата: №0000042 – №0000045 — провери с техник");
}

INSTANTIATE_TEST_SUITE_P(Protocols, LostLogTest, ::testing::Values("classic", "mx"), protocolName);

} // namespace
} // namespace tavrik::test
