#pragma once
// A store in a temporary data folder, with a clock the test can move.

#include "db/db.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tavrik::test {

// A local time as a time point (for a clock set to a given day and hour).
inline Clock::time_point localTime(int year, int month, int day, int hour = 12, int minute = 0,
                                   int second = 0) {
    return localTimePoint(year, month, day, hour, minute, second).value();
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = Db::open();
        db->setClock(clock);
    }

    // A catalogue item with the given id and number and sensible defaults.
    static Item item(std::int64_t id, std::int64_t num, const std::string& nm, double price1 = 1.0) {
        Item it;
        it.id = id;
        it.num = num;
        it.nm = nm;
        it.price1 = price1;
        return it;
    }

    TempDataHome home;
    ManualClock clock{localTime(2025, 3, 7, 9, 5, 3)};
    std::unique_ptr<Db> db;
};

} // namespace tavrik::test
