// What the cashier reads: counts that agree with their number, dates, and the system's failures said in
// Bulgarian with what to do next (the original words kept for the events log only).

#include "base/counting.h"
#include "base/models.h"
#include "base/sys_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrik {
namespace {

TEST(Wording, CountsAgreeWithTheirNumber) {
    EXPECT_EQ(counted(1, "ред", "реда"), "1 ред");
    EXPECT_EQ(counted(0, "ред", "реда"), "0 реда");
    EXPECT_EQ(counted(2, "бон", "бона"), "2 бона");
    EXPECT_EQ(counted(21, "документ", "документа"), "21 документа");
    EXPECT_EQ(counted(1, "заявка", "заявки"), "1 заявка");
    EXPECT_EQ(agreeing(1, "Изпратен ", "Изпратени "), "Изпратен ");
    EXPECT_EQ(agreeing(5, "Изпратен ", "Изпратени "), "Изпратени ");
}

TEST(Wording, DateTimesReadDayMonthYearHoursMinutes) {
    EXPECT_EQ(bgDateTime("2026-12-16 05:44:10"), "16.12.2026 05:44");
    EXPECT_EQ(bgDateTime("2026-12-16"), "16.12.2026");
    EXPECT_EQ(bgDateTime(""), "");
}

class SystemTexts : public ::testing::Test {
protected:
    void SetUp() override {
        id = setSystemTextRecorder([this](const std::string& t) { logged.push_back(t); });
    }
    void TearDown() override { clearSystemTextRecorder(id); }
    int id = 0;
    std::vector<std::string> logged;
};

// The system's words never reach the cashier; the message's own words stay, the next step follows.
TEST_F(SystemTexts, AreSaidInBulgarianWithTheNextStep) {
    struct Case {
        const char* message;
        const char* shown;
    };
    const Case cases[] = {
        {"Няма връзка с апарата 127.0.0.1:41041: Connection refused",
         "Няма връзка с апарата 127.0.0.1:41041: апаратът не приема връзка — провери дали е включен и дали "
         "кабелът му е свързан, после опитай пак"},
        {"Портът COM3 не може да се отвори: No such file or directory (код 2)",
         "Портът COM3 не може да се отвори: портът го няма — провери кабела на апарата и порта в настройките "
         "(F9)"},
        {"Синхронизацията не мина: Couldn't connect to server",
         "Синхронизацията не мина: сървърът не приема връзка — провери интернета; документите остават в "
         "касата "
         "и ще се изпратят по-късно"},
        {"Грешка от VELM: Timeout was reached",
         "Грешка от VELM: сървърът не отговаря навреме — провери интернета; документите ще се изпратят "
         "по-късно"},
        {"Документът не е записан: database or disk is full",
         "Документът не е записан: дискът е пълен — освободи място на диска на касата и опитай пак"},
        {"Permission denied",
         "Няма права за запис — провери правата на папката на касата или извикай техник"},
        {"Апаратът не отговори: Could not resolve host: printer.local",
         "Апаратът не отговори: адресът на апарата не е намерен — провери порта му в настройките (F9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        logged.clear();
        EXPECT_EQ(inBulgarian(c.message), c.shown);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], std::string("Системна грешка: ") + c.message);
    }
    // A message without system words is left alone and logs nothing.
    logged.clear();
    EXPECT_EQ(inBulgarian("Няма хартия"), "Няма хартия");
    EXPECT_TRUE(logged.empty());
}

// The code decides before the text, which a Windows in another language gives in that language.
TEST_F(SystemTexts, ErrorCodesOfEverySystem) {
    EXPECT_EQ(systemFailureOf(std::make_error_code(std::errc::connection_refused)), SystemFailure::refused);
    EXPECT_EQ(systemFailureOf(std::make_error_code(std::errc::timed_out)), SystemFailure::timedOut);
    EXPECT_EQ(systemFailureOf(std::make_error_code(std::errc::no_space_on_device)), SystemFailure::diskFull);
    EXPECT_EQ(systemFailureOf(std::make_error_code(std::errc::permission_denied)), SystemFailure::denied);
    EXPECT_EQ(systemFailureOf(std::error_code(10061, std::system_category())), SystemFailure::refused);
    EXPECT_EQ(systemFailureOf(std::error_code(11001, std::system_category())), SystemFailure::hostUnknown);
    EXPECT_EQ(systemFailureOf(std::make_error_code(std::errc::invalid_argument)), std::nullopt);

    const std::system_error refused(std::error_code(10061, std::system_category()),
                                    "Няма връзка с апарата x");
    EXPECT_EQ(
        inBulgarian("Няма връзка с апарата 10.0.0.5:4999", refused, FailureSubject::device),
        "Няма връзка с апарата 10.0.0.5:4999: апаратът не приема връзка — провери дали е включен и дали "
        "кабелът му е свързан, после опитай пак");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Системна грешка: Няма връзка с апарата x", 0), 0u);
    // A code the till does not know: its number for the technician, never the system's words.
    const std::system_error odd(std::make_error_code(std::errc::invalid_argument), "x");
    EXPECT_EQ(inBulgarian("Апаратът", odd, FailureSubject::device),
              "Апаратът: системна грешка " + std::to_string(static_cast<int>(std::errc::invalid_argument)) +
                  " — опитай пак; ако се повтаря, извикай техник");
}

} // namespace
} // namespace tavrik
