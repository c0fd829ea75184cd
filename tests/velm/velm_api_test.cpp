// The server client: addresses, the envelope, strict UTF-8, time limits and the texts of its failures,
// checked on their own and against velm-sim.

#include "velm/velm_api.h"

#include "velm/catalogue_reader.h"

#include "failure_text.h"
#include "velm_sim_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
using tavrik::VelmApi;
using tavrik::VelmError;

namespace {

const std::string kToken = "s3cr3t-T0ken";

// Runs fn, which must fail with VelmError; gives its text.
template <class Fn> std::string failure(Fn fn) {
    return tavrik::test::failureText<VelmError>(fn);
}

// An error text shown on screen and logged: never the token, never a query.
void expectClean(const std::string& text) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find('?'), std::string::npos) << text;
    EXPECT_EQ(text.find("token"), std::string::npos) << text;
    EXPECT_EQ(text.find("cash_id"), std::string::npos) << text;
}

TEST(VelmApiUri, AddressRules) {
    struct Case {
        std::string base, token;
        VelmApi::Query query;
        std::string expected;
    };
    const Case cases[] = {
        {"  http://h:8080///  ", "T", {}, "http://h:8080/EXECUTE/api/M.x?token=T"},
        {"\thttps://velm.example/base/\n", "T", {}, "https://velm.example/base/EXECUTE/api/M.x?token=T"},
        {"http://h", "T", {{"cash_id", "7"}}, "http://h/EXECUTE/api/M.x?token=T&cash_id=7"},
        {"http://h",
         "T",
         {{"cash_id", "7"}, {"checksum", "1"}},
         "http://h/EXECUTE/api/M.x?token=T&cash_id=7&checksum=1"},
        // Form encoding: a blank is "+", reserved and non-ASCII bytes are escaped.
        {"http://h",
         "a b&c=d",
         {{"q", "x+y/z?#%"}},
         "http://h/EXECUTE/api/M.x?token=a+b%26c%3Dd&q=x%2By%2Fz%3F%23%25"},
        {"http://h", "T", {{"nm", "Хляб"}}, "http://h/EXECUTE/api/M.x?token=T&nm=%D0%A5%D0%BB%D1%8F%D0%B1"},
        // A given parameter of the same name replaces the token but keeps its place.
        {"http://h", "T", {{"a", "1"}, {"token", "X"}}, "http://h/EXECUTE/api/M.x?token=X&a=1"},
        {"http://h", "", {}, "http://h/EXECUTE/api/M.x?token="},
        // A query or fragment in the configured address is dropped, not glued to the method.
        {"http://h/x?old=1", "T", {}, "http://h/x/EXECUTE/api/M.x?token=T"},
        {" http://h/x//?old=1#frag ", "T", {}, "http://h/x/EXECUTE/api/M.x?token=T"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VelmApi(c.base, c.token).uri("M.x", c.query), c.expected) << "base [" << c.base << "]";
}

TEST(VelmApiUnwrap, EnvelopeAcceptance) {
    VelmApi api("http://h", kToken);
    struct Case {
        long status;
        std::string body;
        std::optional<json> payload; // none: the call fails
        std::string error;
    };
    const Case cases[] = {
        {200, R"({"status":"ok","data":{"a":[1,"б"]}})", json{{"a", {1, "б"}}}, ""},
        {200, R"({"status":"ok","data":"OK"})", json("OK"), ""},
        {200, R"({"status":"ok"})", json(), ""},
        {200, R"({"status":"ok","data":null})", json(), ""},
        {200, R"({"data":7,"status":"ok","message":"x"})", json(7), ""},
        {200, R"({"status":"error","message":"Няма такава каса"})", std::nullopt, "VELM: Няма такава каса"},
        {200, R"({"status":"error","data":"от data","message":"от message"})", std::nullopt, "VELM: от data"},
        {200, R"({"status":"error","data":null,"message":"m"})", std::nullopt, "VELM: m"},
        {200, R"({"status":"error","message":12})", std::nullopt, "VELM: 12"},
        {200, R"({"status":"error","data":{"code":3}})", std::nullopt, R"(VELM: {"code":3})"},
        {200, R"({"status":"error"})", std::nullopt, R"(VELM: {"status":"error"})"},
        {200, R"({"status":"OK","data":1})", std::nullopt, "VELM: 1"},
        {200, R"({"status":true,"data":"x"})", std::nullopt, "VELM: x"},
        {200, R"([1,"две"])", std::nullopt, R"(VELM: [1,"две"])"},
        {200, R"("просто текст")", std::nullopt, "VELM: просто текст"},
        {200, "2.5", std::nullopt, "VELM: 2.5"},
        {200, "null", std::nullopt, "VELM: null"},
        {200, "", std::nullopt, "VELM върна нещо, което не е JSON"},
        {200, "<html>502</html>", std::nullopt, "VELM върна нещо, което не е JSON"},
        {200, R"({"status":"ok","data":1} trailing)", std::nullopt, "VELM върна нещо, което не е JSON"},
        // Strict UTF-8: a stray byte, an overlong form, a surrogate, a cut sequence.
        {200, "{\"status\":\"ok\",\"data\":\"\xff\"}", std::nullopt, "VELM върна нещо, което не е JSON"},
        {200, "{\"status\":\"ok\",\"data\":\"\xc0\xaf\"}", std::nullopt, "VELM върна нещо, което не е JSON"},
        {200, "{\"status\":\"ok\",\"data\":\"\xed\xa0\x80\"}", std::nullopt,
         "VELM върна нещо, което не е JSON"},
        {200, "{\"status\":\"ok\",\"data\":\"\xd0\"}", std::nullopt, "VELM върна нещо, което не е JSON"},
        {200, "{\"status\":\"ok\",\"data\":\"\xf0\x9f\x8d\x9e\"}", json("\xf0\x9f\x8d\x9e"), ""},
        // Only 200 is success; the body of any other status is not looked at.
        {201, R"({"status":"ok","data":1})", std::nullopt, "VELM отговори с 201"},
        {204, "", std::nullopt, "VELM отговори с 204"},
        {301, "", std::nullopt, "VELM отговори с 301"},
        {404, "", std::nullopt, "VELM отговори с 404"},
        {500, R"({"status":"error","message":"boom"})", std::nullopt, "VELM отговори с 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        if (c.payload) {
            EXPECT_EQ(api._unwrap(c.status, c.body), *c.payload);
        } else {
            EXPECT_EQ(failure([&] { api._unwrap(c.status, c.body); }), c.error);
        }
    }
}

TEST(VelmApiUnwrap, ServerTextNeverRepeatsTheToken) {
    VelmApi api("http://h", kToken);
    std::string text = failure(
        [&] { api._unwrap(200, R"({"status":"error","message":"ключ )" + kToken + R"( е отнет"})"); });
    EXPECT_EQ(text, "VELM: ключ *** е отнет");
}

TEST(Utf8, StrictDecoding) {
    EXPECT_TRUE(tavrik::isStrictUtf8("ascii Кирилица €𝄞"));
    for (std::string bad :
         {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82", "a\xfe"})
        EXPECT_FALSE(tavrik::isStrictUtf8(bad)) << bad;
}

class VelmApiSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new velmsim::SimProcess({"--token", kToken}); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override { sim_->control().clearFaults(); }
    static velmsim::SimProcess* sim_;
};
velmsim::SimProcess* VelmApiSim::sim_ = nullptr;

TEST_F(VelmApiSim, GetCarriesTokenAndQuery) {
    VelmApi api(sim_->url() + "//", kToken);
    json payload = api.get("RPC.cash.CashApi.getAllItems", {{"cash_id", "1"}});
    ASSERT_TRUE(payload.is_object());
    EXPECT_GT(payload["items"].size(), 100u);
    // The cash number travels: an unknown register gets no items.
    EXPECT_TRUE(api.get("RPC.cash.CashApi.getAllItems", {{"cash_id", "99"}})["items"].empty());
}

TEST_F(VelmApiSim, PostSendsJsonWithTokenOnly) {
    auto control = sim_->control();
    control.clearReceived();
    VelmApi api(sim_->url(), kToken);
    json body = {{"cash_id", "1"}, {"trans_nums", {"ZR-1", "Заявка 2"}}};
    EXPECT_EQ(api.post("RPC.cash.CashApi.getRequestsResp", body), json("OK"));
    json got = control.received("RPC.cash.CashApi.getRequestsResp");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["body"], body);
}

TEST_F(VelmApiSim, WrongTokenIsTheServersRefusal) {
    VelmApi api(sim_->url(), "wrong-" + kToken);
    std::string text = failure([&] { api.get("RPC.cash.CashApi.getAllItems", {{"cash_id", "1"}}); });
    EXPECT_EQ(text, "VELM: Невалиден API ключ на касата");
}

TEST_F(VelmApiSim, InjectedFaults) {
    struct Case {
        json fault;
        std::string error;
    };
    const Case cases[] = {
        {{{"kind", "status"}, {"status", 500}}, "VELM отговори с 500"},
        {{{"kind", "raw"}, {"status", 204}}, "VELM отговори с 204"},
        {{{"kind", "raw"}, {"status", 201}, {"body", R"({"status":"ok","data":1})"}}, "VELM отговори с 201"},
        {{{"kind", "notjson"}}, "VELM върна нещо, което не е JSON"},
        {{{"kind", "badutf8"}}, "VELM върна нещо, което не е JSON"},
        {{{"kind", "refuse"}, {"message", "Касата е спряна"}}, "VELM: Касата е спряна"},
        {{{"kind", "wrongtoken"}}, "VELM: Невалиден API ключ на касата"},
    };
    VelmApi api(sim_->url(), kToken);
    auto control = sim_->control();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        json f = c.fault;
        f["times"] = 1;
        control.fault(f);
        EXPECT_EQ(failure([&] { api.get("RPC.tavrik.Cashiers.getAllCashiers"); }), c.error);
        // The fault was for one answer only.
        EXPECT_TRUE(api.get("RPC.tavrik.Cashiers.getAllCashiers").is_array());
    }
}

TEST_F(VelmApiSim, TimeLimitsRunOutCleanly) {
    // One "second" of the time limits lasts 10 ms: GET 60 s = 600 ms, the test's 20 s = 200 ms, POST 30 s
    // = 300 ms. The simulator answers after 3 s.
    VelmApi api(sim_->url(), kToken, VelmApi::Options{std::chrono::milliseconds(10)});
    auto control = sim_->control();
    control.fault({{"kind", "slow"}, {"delay_ms", 3000}});

    auto timed = [](auto fn) {
        auto start = std::chrono::steady_clock::now();
        std::string text = failure(fn);
        return std::make_pair(text, std::chrono::steady_clock::now() - start);
    };
    auto [getText, getTook] = timed([&] {
        api.get("RPC.cash.CashApi.getAllItems", {{"cash_id", "1"}}, 20s);
    });
    EXPECT_EQ(getText.rfind("Сървърът " + sim_->url() + " не отговори за 20 s", 0), 0u) << getText;
    EXPECT_GE(getTook, 190ms);
    EXPECT_LT(getTook, 1500ms);
    expectClean(getText);

    auto [postText, postTook] =
        timed([&] { api.post("RPC.cash.CashApi.getAllMessagesResp", json::object()); });
    EXPECT_NE(postText.find("не отговори за 30 s"), std::string::npos) << postText;
    EXPECT_GE(postTook, 290ms);
    EXPECT_LT(postTook, 1500ms);
    expectClean(postText);

    auto [defText, defTook] = timed([&] { api.get("RPC.tavrik.Cashiers.getAllCashiers"); });
    EXPECT_NE(defText.find("не отговори за 60 s"), std::string::npos) << defText;
    EXPECT_GE(defTook, 590ms);
    control.clearFaults();
}

TEST(VelmApiTransport, FailuresNameTheServerWithoutSecrets) {
    VelmApi::Options fast{std::chrono::milliseconds(20)};
    // A server that stopped: connection refused on its port.
    std::string url;
    {
        velmsim::SimProcess sim;
        url = sim.url();
    }
    std::string refused = failure([&] { VelmApi(url, kToken, fast).get("M", {{"cash_id", "1"}}); });
    EXPECT_EQ(refused, "Няма връзка със сървъра " + url);
    expectClean(refused);

    // User name and password written into the address are not repeated either.
    std::string withUser = "http://tech:pa55word@127.0.0.1:" + url.substr(url.rfind(':') + 1);
    std::string text = failure([&] { VelmApi(withUser, kToken, fast).get("M"); });
    EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
    expectClean(text);

    std::string bad = failure([&] { VelmApi("ftp://h/?token=" + kToken, kToken, fast).get("M"); });
    EXPECT_EQ(bad.rfind("Неправилен адрес на сървъра", 0), 0u) << bad;
    expectClean(bad);
}

} // namespace

namespace {

// A server that breaks the first connection after the first item of its catalogue and answers in full
// the second time.
class BreakingServer {
public:
    BreakingServer() {
        server_.Get(R"(/EXECUTE/api/.*)", [this](const httplib::Request&, httplib::Response& res) {
            const bool cut = ++calls == 1;
            res.set_content_provider(
                body.size(), "application/json",
                [this, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (!cut) return sink.write(body.data() + offset, length);
                    sink.write(body.data(), body.find("},") + 2);
                    return false; // the connection closes
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Bound already: a connection waits in the queue until the server takes it.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~BreakingServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    const std::string body = R"({"status":"ok","data":{"items":[{"id":1},{"id":2}]}})";
    std::atomic<int> calls{0};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace

// A reader of a stream keeps the server waiting while it works on what came; a server that gives up on
// it meanwhile costs a second transfer, given whole, not the answer.
TEST(VelmApiStream, AConnectionThatBreaksAfterTheFirstItemIsMadeAgainWhole) {
    BreakingServer server;
    VelmApi api(server.url(), kToken);
    std::vector<json> ids;
    const auto whole =
        api.getStream("RPC.cash.CashApi.getAllItems", {}, 20s, 1u << 20, [&](tavrik::BodyStream& s) {
            return tavrik::catalogue_reader::read(
                s,
                [&](const tavrik::master_check::ItemFields& row) {
                    ids.push_back(row[tavrik::master_check::ItemFields::id]);
                },
                [](json&) {});
        });
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, server.body);
    EXPECT_EQ(server.calls, 2);
    EXPECT_EQ(ids, (std::vector<json>{json(1)})); // what went out before the break
}
