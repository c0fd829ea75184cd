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
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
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
