// Answers of a hostile or broken head office: nesting without end, bodies without end, compressed
// bodies that inflate without end, encodings the till does not take, and huge refusals. The client
// refuses each with a clear text, and the synchronisation goes on afterwards.

#include "velm/json_limits.h"
#include "velm/sync.h"
#include "velm/velm_api.h"

#include "failure_text.h"
#include "store_fixture.h"
#include "velm_sim_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace std::chrono_literals;
using nlohmann::json;

namespace tavrik {
namespace {

const std::string kToken = "hostile-T0ken";

// Runs fn, which must fail with VelmError; gives its text.
template <class Fn> std::string failure(Fn fn) {
    return tavrik::test::failureText<VelmError>(fn);
}

std::string nested(int depth, const std::string& inner = "1") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonLimits, DepthCountsBracketsOutsideTexts) {
    struct Case {
        std::string text;
        int limit;
        bool within;
    };
    const Case cases[] = {
        {"1", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {nested(64), 64, true},
        {nested(65), 64, false},
        {R"({"a":{"b":[1,{"c":2}]}})", 4, true},
        {R"({"a":{"b":[1,{"c":2}]}})", 3, false},
        // Brackets inside texts, also after escaped quotes and backslashes, are not nesting.
        {R"(["[[[[", "\"[[[[", "\\", "{{{{"])", 1, true},
        {R"(["\\"[[)", 1, false},
        // Closers of nothing do not buy depth for later openers.
        {"]]]]]]" + nested(3), 2, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json_limits::depthWithin(c.text, c.limit), c.within) << c.text.substr(0, 60);
    EXPECT_FALSE(json_limits::parse(nested(100000)));
    EXPECT_FALSE(json_limits::parse("[1,"));
    EXPECT_EQ(json_limits::parse(nested(63)).value().dump(), nested(63));
}

TEST(JsonLimits, BriefNeverRepeatsABigValueWhole) {
    json big = json::object();
    for (int i = 0; i < 10000; ++i)
        big["key" + std::to_string(i)] = std::string(100, 'x');
    const std::string b = json_limits::brief(big, 200);
    EXPECT_LE(b.size(), 200u + std::string("…").size());
    EXPECT_EQ(b.rfind("{\"key0\":\"xxx", 0), 0u) << b;
    EXPECT_EQ(b.substr(b.size() - 3), "…");

    // Cut on a character boundary: Cyrillic letters are two bytes each.
    const std::string text(1000, 'a');
    EXPECT_EQ(json_limits::brief(json(std::string("д") + text), 4), "дaa…");
    EXPECT_EQ(json_limits::brief(json("ддд"), 5), "дд…");
    EXPECT_EQ(json_limits::brief(json::parse(R"({"a":[1,"б"]})")), R"({"a":[1,"б"]})");
    EXPECT_EQ(json_limits::brief(json(nullptr)), "null");
}

class HostileServer : public ::testing::Test {
protected:
    void SetUp() override { sim.control().clearFaults(); }
    void fault(json f) {
        f["times"] = 1;
        sim.control().fault(f);
    }
    velmsim::SimProcess sim{{"--token", kToken}};
};

TEST_F(HostileServer, EveryHostileAnswerIsRefusedClearly) {
    const std::string tooLarge =
        "Отговорът на сървъра " + sim.url() + " е твърде голям (над 32 MB) и не е приет";
    const std::string tooDeep = "VELM върна JSON, вложен на повече от 64 нива";
    struct Case {
        json fault;
        std::string error;
    };
    const Case cases[] = {
        {{{"kind", "deep"}}, tooDeep},
        {{{"kind", "deep"}, {"ok", true}}, tooDeep},
        // The envelope is one level: data nested 63 deep is the most taken.
        {{{"kind", "deep"}, {"ok", true}, {"depth", 64}}, tooDeep},
        {{{"kind", "endless"}}, tooLarge},
        {{{"kind", "gzipbomb"}, {"megabytes", 200}}, tooLarge},
        // A small gzip answer is taken and decoded: blanks alone are no JSON.
        {{{"kind", "gzipbomb"}, {"megabytes", 1}}, "VELM върна нещо, което не е JSON"},
        {{{"kind", "encoding"}, {"encoding", "br"}},
         "Сървърът " + sim.url() + " върна отговор в кодиране, което касата не приема (br)"},
        {{{"kind", "encoding"}, {"encoding", "zstd"}},
         "Сървърът " + sim.url() + " върна отговор в кодиране, което касата не приема (zstd)"},
    };
    VelmApi api(sim.url(), kToken);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        fault(c.fault);
        EXPECT_EQ(failure([&] { api.get("RPC.tavrik.Cashiers.getAllCashiers"); }), c.error);
        EXPECT_TRUE(api.get("RPC.tavrik.Cashiers.getAllCashiers").is_array());
    }
    fault({{"kind", "deep"}, {"ok", true}, {"depth", 63}});
    EXPECT_EQ(api.get("RPC.tavrik.Cashiers.getAllCashiers").dump(), nested(63, ""));
}

TEST_F(HostileServer, AHugeRefusalIsShownShortAndWithoutTheToken) {
    // The token sits where the shortened text is cut: no beginning of it may be left.
    const std::string message = std::string(290, 'x') + kToken + std::string(1'000'000, 'y');
    fault({{"kind", "raw"}, {"body", json{{"status", "error"}, {"data", {{"why", message}}}}.dump()}});
    const std::string text =
        failure([&] { VelmApi(sim.url(), kToken).get("RPC.tavrik.Cashiers.getAllCashiers"); });
    EXPECT_LT(text.size(), 400u);
    EXPECT_EQ(text.rfind("VELM: {\"why\":\"xxx", 0), 0u) << text;
    EXPECT_EQ(text.find(kToken.substr(0, 4)), std::string::npos) << text;
}

class HostileSync : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        db->setSetting("server", sim.url());
        db->setSetting("token", kToken);
        db->setSetting("cash_id", "1");
        sync = std::make_unique<SyncService>(*db, loop, SyncService::Options{{50ms, nullptr}});
    }
    void TearDown() override { sync.reset(); }

    template <class T> Result<T> wait(const Future<T>& future) {
        auto out = waitFor(loop, future, 20s);
        EXPECT_TRUE(out.has_value());
        return out.value_or(Result<T>::failure(std::make_exception_ptr(std::runtime_error("no answer"))));
    }

    velmsim::SimProcess sim{{"--token", kToken}};
    ManualLoop loop;
    std::unique_ptr<SyncService> sync;
};

TEST_F(HostileSync, APendingReceiptOutlivesAHundredThousandLevelsOfNesting) {
    Item it = item(10, 101, "Хляб", 1.1);
    const std::int64_t id = db->openReceipt(Cashier{3, "Мария"}, {SaleLine{it, 3}}, 3.3);
    db->closeReceipt(id, "2025-03-07 09:05:10", "02000001", "0000042", "DT123456");
    sim.control().fault({{"kind", "deep"}, {"depth", 100000}});

    const auto pushed = wait(sync->push());
    ASSERT_TRUE(pushed.ok()) << pushed.errorText();
    EXPECT_EQ(pushed.value().failed, 1);
    EXPECT_EQ(pushed.value().error.value_or(""), "VELM върна JSON, вложен на повече от 64 нива");
    EXPECT_EQ(db->unsentCount(), 1);

    const auto pulled = wait(sync->pull(true));
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.errorText(), "VELM върна JSON, вложен на повече от 64 нива");

    sim.control().clearFaults();
    const auto again = wait(sync->push());
    EXPECT_EQ(again.value().sent, 1);
    EXPECT_EQ(db->unsentCount(), 0);
}

// Only the catalogue may be larger than the limit of every other answer, and only when it can be read
// as a stream: a large answer in any other form would be read as a whole document many times its size.
TEST_F(HostileSync, OnlyAPlainCatalogueMayBeLargerThanAnyOtherAnswer) {
    const char* items = "RPC.cash.CashApi.getAllItems";
    const std::string irregular =
        "VELM върна отговор над 32 MB, който не е каталог в обичайния вид, и той не е приет";
    struct Case {
        const char* form;  // of the simulator's large answer: 34 items of 1 MiB each, or a refusal
        std::string error; // empty: the pull succeeds
    };
    const Case cases[] = {
        {"items", ""},
        {"items_twice", irregular}, // valid JSON, read whole it would be taken
        {"refusal", irregular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        // The checksum's request, then the download.
        sim.control().fault(
            {{"kind", "large"}, {"megabytes", 34}, {"form", c.form}, {"method", items}, {"times", 2}});
        const auto pulled = wait(sync->pull(true));
        sim.control().clearFaults();
        if (c.error.empty()) {
            ASSERT_TRUE(pulled.ok()) << pulled.errorText();
            EXPECT_EQ(pulled.value().items, 34);
        } else {
            ASSERT_FALSE(pulled.ok());
            EXPECT_EQ(pulled.errorText(), c.error);
        }
        // A refused catalogue leaves the one stored before.
        EXPECT_EQ(db->count(Table::items), 34);
    }

    // Every other answer, and the catalogue itself when read as a whole document, keeps the limit; a
    // reader of a stream gets no more than it asks for.
    const auto tooLarge = [&](int mb) {
        return "Отговорът на сървъра " + sim.url() + " е твърде голям (над " + std::to_string(mb) +
               " MB) и не е приет";
    };
    VelmApi api(sim.url(), kToken);
    const VelmApi::Query cash{{"cash_id", "1"}};
    struct Read {
        const char* method;
        std::function<void()> read;
        std::string error;
    };
    const Read reads[] = {
        {items, [&] { api.get(items, cash); }, tooLarge(32)},
        {"RPC.tavrik.Cashiers.getAllCashiers", [&] { api.get("RPC.tavrik.Cashiers.getAllCashiers"); },
         tooLarge(32)},
        {"RPC.cash.CashApi.getRequests", [&] { api.get("RPC.cash.CashApi.getRequests", cash); },
         tooLarge(32)},
        {items, [&] { api.getText(items, cash); }, tooLarge(32)},
        {items, [&] { api.getText(items, cash, VelmApi::defaultGetLimit, 33u << 20); }, tooLarge(33)},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.method);
        sim.control().fault({{"kind", "large"}, {"megabytes", 34}, {"method", r.method}, {"times", 1}});
        EXPECT_EQ(failure(r.read), r.error);
    }
}

} // namespace
} // namespace tavrik
