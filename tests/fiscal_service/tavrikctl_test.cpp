// tavrikctl as the technician runs it: a data folder of its own, fiscal-sim as the printer, and its
// output, errors and exit code.

#include "sim_process.h"
#include "temp_dir.h"
#include "velm_sim_process.h"

#include "db/db.h"
#include "platform/folder_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct CtlRun {
    int code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes one shell word of the text. Within single quotes the shell takes everything literally
// except the quote itself, which is written by closing the quotes, adding an escaped one and
// opening them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class TavrikctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulator's last receipt is number 41, so in these tests 41 counts as already
        // printed and 42 is the next one.
        sim = std::make_unique<sim::FiscalSim>(
            std::vector<std::string>{"--time-scale", "0", "--quiet", "--last-receipt", "41"});
    }

    // input: what the command reads on its standard input (nothing at all when none).
    CtlRun run(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
        const char* bin = std::getenv("TAVRIK_TAVRIKCTL_BIN");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns one.
        EXPECT_NE(bin, nullptr);
        std::string cmd = quoted(bin ? bin : "tavrikctl") + " --data-dir " + quoted(data().string());
        for (const auto& a : args)
            cmd += " " + quoted(a);
        // The three files lie beside the data folder, not in it. The test of the secrets searches
        // the files of the data folder, and a captured input or output in there would be searched
        // too.
        const auto out = home.path() / "out.txt";
        const auto err = home.path() / "err.txt";
        const auto in = home.path() / "in.txt";
        // The temporary stream is closed at the end of this statement, so the whole input is on
        // disk before the shell opens it. With no input the file is empty and the command meets
        // the end of its input at once.
        std::ofstream(in, std::ios::binary) << input.value_or("");
        cmd += " <" + quoted(in.string()) + " >" + quoted(out.string()) + " 2>" + quoted(err.string());
        const int status = std::system(cmd.c_str());
        CtlRun r;
        // system() returns a wait status and not the exit code, so it has to be unpacked. When the
        // shell did not exit normally the code becomes -1, which no test expects.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
    std::filesystem::path data() const { return home.path() / "till"; }
    std::unique_ptr<Db> store() { return Db::openIn(data()); }

    TempDataHome home;
    std::unique_ptr<sim::FiscalSim> sim;
};

TEST_F(TavrikctlTest, SettingsAndStatusNeverShowASecret) {
    ASSERT_EQ(run({"settings", "set", "fiscal_password", "s3cret-4718"}).code, 0);
    ASSERT_EQ(run({"settings", "set", "fiscal_port", "COM3"}).code, 0);
    const CtlRun get = run({"settings", "get", "fiscal_password"});
    EXPECT_EQ(get.code, 0);
    // The mask does not give away the length either: "s3cret-4718" has eleven characters and shows
    // as eight stars.
    EXPECT_EQ(get.out, "********\n");
    EXPECT_EQ(run({"settings", "get", "fiscal_port"}).out, "COM3\n");
    const CtlRun status = run({"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_THAT(status.out, HasSubstr("Версия на схемата: 3"));
    EXPECT_THAT(status.out, HasSubstr("fiscal_password = ********"));
    EXPECT_THAT(status.out, HasSubstr("Неизпратени:"));
    EXPECT_THAT(status.out + status.err, Not(HasSubstr("s3cret")));
    // Stored protected: the plain text is nowhere in the store's files.
    for (const auto& entry : std::filesystem::directory_iterator(data()))
        EXPECT_THAT(slurp(entry.path()), Not(HasSubstr("s3cret-4718"))) << entry.path();
    // The store gives the plain value back to the program that opens it, so the stars belong to
    // the output of tavrikctl, while the files hold the value only in protected form.
    EXPECT_EQ(store()->setting("fiscal_password").value_or(""), "s3cret-4718");
    // An unknown key gives 1, for a command that was understood but failed; faults of usage give
    // 2.
    EXPECT_EQ(run({"settings", "get", "no_such_key"}).code, 1);
}

TEST_F(TavrikctlTest, UsageFaultsExitWithTwo) {
    // Only the first list names its type; the others take it from there. The cases cover missing,
    // unknown and surplus words, sums that are negative, infinite or no number, and keys that are
    // empty or begin with a space. "MX" is a fault here, although as a stored setting it counts as
    // the classic protocol. Recovery takes no device from the command line, as it settles the
    // receipts of the till's own one.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"frob"},
                                                 {"fiscal"},
                                                 {"fiscal", "frob"},
                                                 {"fiscal", "cash-in"},
                                                 {"fiscal", "cash-in", "abc"},
                                                 {"fiscal", "cash-out", "-5"},
                                                 {"fiscal", "cash-in", "inf"},
                                                 {"settings", "set", "", "x"},
                                                 {"settings", "set", " token", "x"},
                                                 {"fiscal", "x", "extra"},
                                                 {"fiscal", "--protocol", "MX", "x"},
                                                 {"fiscal", "--baud", "fast", "x"},
                                                 {"fiscal", "--port", "tcp:127.0.0.1:1", "recover"},
                                                 {"reversal", "printed"},
                                                 {"reversal", "annul", "0000042"},
                                                 {"reversals", "all"}}) {
        const CtlRun r = run(args);
        EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
        EXPECT_THAT(r.err, HasSubstr("Usage")) << ::testing::PrintToString(args);
    }
}

TEST_F(TavrikctlTest, ALostKeyIsMendedBySettingTheSecretsAnew) {
    ASSERT_EQ(run({"settings", "set", "settings_password", "1111"}).code, 0);
    ASSERT_EQ(run({"settings", "set", "token", "T0KEN"}).code, 0);
    // The key is gone but the protected values remain, so the store still has both settings and
    // can read neither.
    std::filesystem::remove(data() / "secret.key");
    const CtlRun lost = run({"settings", "get", "settings_password"});
    EXPECT_EQ(lost.code, 1);
    EXPECT_THAT(lost.err, HasSubstr("tavrikctl settings set settings_password"));
    // Setting a secret must not depend on reading its old value, or a till without its key could
    // not be mended. Both are written anew, as the lost key had protected both.
    ASSERT_EQ(run({"settings", "set", "settings_password", ""}).code, 0);
    ASSERT_EQ(run({"settings", "set", "token", "NEW"}).code, 0);
    EXPECT_EQ(run({"settings", "get", "settings_password"}).out, "\n");
    EXPECT_EQ(store()->setting("token"), "NEW");
}

TEST_F(TavrikctlTest, WithoutADeviceTheFiscalCommandsSaySo) {
    const CtlRun r = run({"fiscal", "probe"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Не е зададен фискален апарат"));
}

TEST_F(TavrikctlTest, ConfiguredDeviceProbeReportsAndBookings) {
    ASSERT_EQ(run({"settings", "set", "fiscal_port", sim->linkSpec()}).code, 0);
    const CtlRun probe = run({"fiscal", "probe"});
    EXPECT_EQ(probe.code, 0) << probe.err;
    EXPECT_THAT(probe.out, HasSubstr("сериен DT512345 · ФП 02512345"));
    EXPECT_EQ(store()->setting("fiscal_serial").value_or(""), "DT512345");

    // A decimal comma is accepted in the sum; the answer shows the same sum with a point.
    const CtlRun in = run({"fiscal", "cash-in", "20,50"});
    EXPECT_EQ(in.code, 0) << in.err;
    EXPECT_EQ(in.out, "Служебно въведени 20.50 € · в касата 20.50 €\n");
    const CtlRun out = run({"fiscal", "cash-out", "100"});
    EXPECT_EQ(out.code, 1); // more than there is in the drawer
    EXPECT_FALSE(out.err.empty());
    EXPECT_NEAR(sim->state()["cash"].get<double>(), 20.5, 0.001);

    const CtlRun z = run({"fiscal", "z"});
    EXPECT_EQ(z.code, 0) << z.err;
    EXPECT_THAT(z.out, HasSubstr("Z отчет №"));
    EXPECT_EQ(sim->state()["z_counter"], 1);
    auto db = store();
    // A Z report made from the command line on the till's own device is booked in the store and
    // waits there to be sent.
    EXPECT_EQ(db->count(Table::reports), 1);
    EXPECT_EQ(db->unsentReports().size(), 1u);
    // Only the deposit has a row. The refused withdrawal changed neither the drawer, which still
    // has its 20.50, nor the store.
    EXPECT_EQ(db->serviceSums(db->now().substr(0, 10)).size(), 1u);

    const CtlRun last = run({"fiscal", "last"});
    EXPECT_EQ(last.code, 0);
    EXPECT_THAT(last.out, HasSubstr("Последен бон №" + sim->state()["last_receipt"].get<std::string>()));
}

TEST_F(TavrikctlTest, ADeviceGivenOnTheCommandLineIsNotBookedAsTheTills) {
    const CtlRun r =
        run({"fiscal", "--port", sim->linkSpec(), "--protocol", "classic", "--trace", "print-test"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(sim->paper(), HasSubstr("ТЕСТОВ ПЕЧАТ"));
    EXPECT_THAT(r.err, HasSubstr(" > 01 ")); // the frame trace
    // The same report as on the configured device, but on one named with --port. It is printed,
    // yet neither the identity nor the report reaches the store, since the figures need not be
    // those of this till.
    const CtlRun z = run({"fiscal", "--port", sim->linkSpec(), "z"});
    EXPECT_EQ(z.code, 0) << z.err;
    auto db = store();
    EXPECT_FALSE(db->setting("fiscal_serial").has_value());
    EXPECT_EQ(db->count(Table::reports), 0);
}

TEST_F(TavrikctlTest, RecoverSettlesTheTillsOpenReceipts) {
    {
        auto db = store();
        db->setSetting("fiscal_port", sim->linkSpec());
        Item it;
        it.id = 1;
        it.nm = "Хляб";
        it.price1 = 1.2;
        const auto id = db->openReceipt(Cashier{1, "Иванка"}, {SaleLine{it, 1}}, 2);
        // The counter was 40 before the receipt and the simulator stands at 41, one further, so
        // the receipt must have come out. With 41 stored here the counter would not have moved.
        db->setReceiptBefore(id, "0000040");
    }
    const CtlRun r = run({"fiscal", "recover"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Бон №0000041 е излязъл преди прекъсването — записан\n");
    EXPECT_EQ(run({"fiscal", "recover"}).out, "Няма прекъснати бонове\n");
}

// Reversals the till left under way, as a stopped till leaves them beside the store: the technician
// answers only for those the device cannot settle, from the paper and the fiscal memory.
TEST_F(TavrikctlTest, TheTechnicianSettlesAReversalTheDeviceCannotTell) {
    std::int64_t unknown = 0, byCounter = 0, otherDevice = 0;
    {
        auto db = store();
        db->setSetting("fiscal_serial", "DT512345");
        Item it;
        it.id = 1;
        it.nm = "Хляб";
        it.price1 = 1.2;
        // Makes a receipt that is printed, closed and already sent. The sent mark matters at the
        // end: finding it cleared shows that the annulment will go out.
        auto closed = [&](const char* num, const char* serial) {
            const auto id = db->openReceipt(Cashier{1, "Иванка"}, {SaleLine{it, 1}}, 2);
            db->closeReceipt(id, std::string("2026-12-15 10:00:00"), "02512345", num, serial);
            db->markSent(Table::receipts, id);
            return id;
        };
        unknown = closed("0000042", "DT512345");
        byCounter = closed("0000043", "DT512345");
        otherDevice = closed("0000042", "DT000001");
        // One mark for each case: a reversal the device cannot tell about, one its counter can
        // settle, and one made on a device other than the fiscal_serial set above. The first and
        // the third share the number 0000042, so the number alone does not identify a mark.
        const nlohmann::json marks = {{{"receipt_id", unknown},
                                       {"fiscal_num", "0000042"},
                                       {"serial", "DT512345"},
                                       {"before", 44},
                                       {"reason", 1},
                                       {"unknown", true}},
                                      {{"receipt_id", byCounter},
                                       {"fiscal_num", "0000043"},
                                       {"serial", "DT512345"},
                                       {"before", 45},
                                       {"reason", 0},
                                       {"unknown", false}},
                                      {{"receipt_id", otherDevice},
                                       {"fiscal_num", "0000042"},
                                       {"serial", "DT000001"},
                                       {"before", 12},
                                       {"reason", 0},
                                       {"unknown", false}}};
        std::ofstream(db->path().parent_path() / "reversals-pending.json") << marks.dump();
    }
    const CtlRun list = run({"reversals"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr("Бележка №0000042 · апарат DT512345 · не се знае"));
    EXPECT_THAT(list.out,
                HasSubstr("Бележка №0000043 · апарат DT512345 · започнато — апаратът ще го изясни"));
    EXPECT_THAT(list.out, HasSubstr("Бележка №0000042 · апарат DT000001 · започнато на друг апарат"));

    const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"reversal", "printed", "0000043"}, "tavrikctl fiscal recover"}, // the counter settles it
        {{"reversal", "printed", "0000042"}, "посочи и серийния номер"},  // two devices
        {{"reversal", "printed", "0000099"}, "Няма започнато сторно на бележка №0000099"},
    };
    for (const auto& c : refused) {
        const CtlRun r = run(c.args);
        EXPECT_EQ(r.code, 1) << ::testing::PrintToString(c.args);
        EXPECT_THAT(r.err, HasSubstr(c.says));
    }

    const CtlRun printed = run({"reversal", "printed", "0000042", "DT512345"});
    EXPECT_EQ(printed.code, 0) << printed.err;
    // This reversal is not marked unknown, yet it may be answered by hand, because the counter of
    // the till's present device says nothing about another device.
    const CtlRun notPrinted = run({"reversal", "not-printed", "0000042", "DT000001"});
    EXPECT_EQ(notPrinted.code, 0) << notPrinted.err;

    auto db = store();
    const Row annulled = *db->receipt(unknown);
    EXPECT_EQ(toInt(field(annulled, "is_annul")), 1);
    EXPECT_EQ(toInt(field(annulled, "storno_reason")), 1);
    EXPECT_EQ(toInt(field(annulled, "sync_velm")), 0); // sent again with the annulment
    // "Not printed" takes the mark away and leaves the receipt a valid sale.
    EXPECT_EQ(toInt(field(*db->receipt(otherDevice), "is_annul")), 0);
    EXPECT_EQ(toInt(field(*db->receipt(byCounter), "is_annul")), 0);
    const CtlRun left = run({"reversals"});
    // The two answered marks are gone; the one left waits for the device's counter to settle it.
    EXPECT_THAT(left.out, HasSubstr("0000043"));
    EXPECT_THAT(left.out, Not(HasSubstr("0000042")));
}

TEST_F(TavrikctlTest, SyncWithTheConfiguredServer) {
    velmsim::SimProcess office;
    EXPECT_EQ(run({"sync", "pull"}).code, 1); // no server configured yet
    run({"settings", "set", "server", office.url()});
    run({"settings", "set", "token", "demo-token"});
    run({"settings", "set", "cash_id", "1"});

    CtlRun r = run({"sync", "test"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("224 артикула"));
    r = run({"sync", "pull", "--force"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Изтеглени: 224 артикула, 3 касиери"));
    EXPECT_EQ(store()->count(Table::items), 224);
    r = run({"sync", "all"});
    EXPECT_EQ(r.code, 0) << r.err;

    // With nothing to send a push needs no server; a refused token fails the others.
    run({"settings", "set", "token", "wrong-token"});
    EXPECT_EQ(run({"sync", "push"}).code, 0);
    r = run({"sync", "pull"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Невалиден API ключ"));
    // The rule that secrets are not shown holds for error texts too.
    EXPECT_THAT(r.err, Not(HasSubstr("wrong-token")));
    EXPECT_EQ(run({"sync", "pull", "--now"}).code, 2);
}

// A secret given as "-" is read from standard input, so it never shows in the process list; on the
// command line it is still taken, with a warning.
TEST_F(TavrikctlTest, ASecretIsReadFromStandardInput) {
    // Only the line end is taken off; the spaces inside belong to the secret.
    CtlRun r = run({"settings", "set", "token", "-"}, std::string("T0ken from stdin\n"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(store()->setting("token"), "T0ken from stdin");
    // A line ending of Windows, and an empty line: an empty password.
    EXPECT_EQ(run({"settings", "set", "settings_password", "-"}, std::string("pa ss\r\n")).code, 0);
    EXPECT_EQ(store()->setting("settings_password"), "pa ss");
    EXPECT_EQ(run({"settings", "set", "settings_password", "-"}, std::string("\n")).code, 0);
    EXPECT_EQ(store()->setting("settings_password"), "");
    // No input at all is no value.
    r = run({"settings", "set", "token", "-"});
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("Няма стойност на стандартния вход"));
    // The failed command left the earlier token in place, so a pipe that delivers nothing does not
    // wipe a working secret.
    EXPECT_EQ(store()->setting("token"), "T0ken from stdin");

    r = run({"settings", "set", "token", "on-the-line"});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.err, HasSubstr("се вижда в списъка на процесите"));
    EXPECT_EQ(run({"settings", "set", "cash_id", "0029"}).err, "") << "no warning for what is no secret";
}

// While the till (or another command that writes) holds the data folder, every command that writes
// refuses at once, naming the holder; the ones that only read still run. A holder that is gone leaves
// the folder free.
TEST_F(TavrikctlTest, ACommandThatWritesRefusesWhileTheTillRuns) {
    // This has to come before the folder is taken, as it is a write too.
    ASSERT_EQ(run({"settings", "set", "fiscal_port", sim->linkSpec()}).code, 0);
    {
        // The test process itself takes the folder, so its own process number is the one the
        // refusals name. The lock is let go at the end of this block.
        auto till = platform::FolderLock::take(data(), "TavrikCash");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"settings", "set", "cash_id", "1"},
              {"fiscal", "recover"},
              {"sync", "pull"},
              {"reversal", "printed", "0000042"}}) {
            // The refusal has to come before the other checks. No server is set and no reversal is
            // pending here, so those would fail with the same code 1, and only the text tells the
            // two apart.
            const CtlRun r = run(args);
            EXPECT_EQ(r.code, 1) << args[0];
            EXPECT_THAT(r.err,
                        HasSubstr("касата вече работи (TavrikCash, процес " + std::to_string(::getpid())))
                << args[0];
        }
        // Opening the store does not take the folder, so the test can look inside while the lock
        // is held.
        EXPECT_FALSE(store()->setting("cash_id"));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"status"}, {"settings", "get", "fiscal_port"}, {"reversals"}})
            EXPECT_EQ(run(args).code, 0) << args[0];
    }
    EXPECT_EQ(run({"settings", "set", "cash_id", "1"}).code, 0);
    EXPECT_EQ(store()->setting("cash_id"), "1");
}

} // namespace
} // namespace tavrik::test
