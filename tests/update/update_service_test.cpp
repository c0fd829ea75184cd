/*
 * Tests the update service against a local HTTP server, from reading the manifest to a verified
 * installer on disk. The manifest tests call static functions and need no server or loop. The
 * others take the server, the manual loop and the logged lines from the fixture, publish a
 * manifest, run check() and, for the download tests, pass the build that update() then offers to
 * download(). A check has to succeed first, since update() is empty before it. Limits on the
 * network run on seconds of 10 ms, while the timers of automatic checks follow the loop's own
 * clock, moved by advance().
 */
#include "update_fixture.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

namespace tavrik::test {
namespace {

using nlohmann::json;

// ---- the manifest

TEST(UpdateManifest, EveryFaultIsReportedWithItsReason) {
    // The https scheme matters to the cases below: it makes sha256 compulsory and rules out an
    // installer over plain http. The same entries read from an http base would pass some of those
    // checks.
    const std::string base = "https://files.example.bg/tavrik/latest.json";
    // A complete entry that parses over https, so each case built from it fails only for what it
    // changes. The relative url resolves to https through the base, and the md5 mixes upper and
    // lower case, which is accepted.
    const json good = {{"build", 7},
                       {"url", "setup.exe"},
                       {"size", 10},
                       {"md5", "0123456789abcdef0123456789ABCDEF"},
                       {"sha256", std::string(64, 'a')}};
    // Builds a whole manifest from the good entry with some members replaced; a null value removes
    // the member instead. So {"build", nullptr} with {"md5", nullptr} leaves url, size and sha256,
    // and the expected reason lists just build and md5. The good entry is copied on each call, so
    // cases do not affect one another.
    auto with = [&](const json& change) {
        json w = good;
        for (auto& [k, v] : change.items())
            if (v.is_null())
                w.erase(k);
            else
                w[k] = v;
        return json{{"platforms", {{"windows", w}}}}.dump();
    };
    struct Case {
        std::string body;
        std::string reason; // a prefix of the reason
    };
    // Missing and malformed members are gathered into one reason, in the order build, url, size,
    // md5, sha256, whatever the order in the manifest. Types are strict: a size in quotes and a
    // build of 5.0 count as lacking. File names are judged after percent-decoding, so
    // "..%5C..%5Cevil.exe" is refused for the backslashes it turns into.
    const std::vector<Case> cases = {
        {"{nope", "latest.json is not JSON — "},
        // A number no number type holds.
        {R"({"platforms": {"windows": {"size": 2222222222222222222222222222.2e2222222222}}})",
         "latest.json is not JSON — "},
        // Nested past any real manifest: refused before a parser walks it.
        {std::string(100000, '[') + std::string(100000, ']'), "latest.json is not JSON — nested deeper"},
        {"[1,2]", "latest.json has no \"platforms\""},
        {R"({"platforms": []})", "latest.json has no \"platforms\""},
        {R"({"platforms": {"linux": {}}})", "latest.json has no \"windows\" yet"},
        {R"({"platforms": {"windows": "7"}})", "\"windows\" in latest.json is not an object"},
        {with({{"build", 0}, {"url", "  "}, {"size", "100"}, {"md5", "0123456789abcdef0123456789abcde"}}),
         "\"windows\" in latest.json lacks build, url, size, md5"},
        {with({{"build", 5.0}}), "\"windows\" in latest.json lacks build"},
        {with({{"build", nullptr}, {"md5", nullptr}}), "\"windows\" in latest.json lacks build, md5"},
        {with({{"size", -3}}), "\"windows\" in latest.json lacks size"},
        {with({{"url", "ftp://files.example.bg/setup.exe"}}), "\"windows\" in latest.json lacks url"},
        {with({{"md5", "0123456789abcdef0123456789abcdeg"}}), "\"windows\" in latest.json lacks md5"},
        {with({{"sha256", "abc"}}), "\"windows\" in latest.json lacks sha256"},
        // A file name that would leave the download folder, or that is no plain name.
        {with({{"url", "..%5C..%5Cevil.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "x/a%2F..%2Fb.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "C%3Aevil.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "https://files.example.bg/tavrik/"}}),
         "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "https://files.example.bg"}}),
         "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "setup%00.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        // Names Windows keeps for its devices, with any extension and in any case.
        {with({{"url", "con.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "nul.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "COM1.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "Lpt9.setup.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "aux%20.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "com%C2%B9.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        {with({{"url", "conout$.exe"}}), "\"windows\" in latest.json names no usable installer file"},
        // A manifest read over https vouches for the installer only over https and by its sha256.
        {with({{"sha256", nullptr}}), "\"windows\" in latest.json lacks sha256"},
        {with({{"md5", "x"}, {"sha256", nullptr}}), "\"windows\" in latest.json lacks md5, sha256"},
        {with({{"url", "http://files.example.bg/tavrik/setup.exe"}}),
         "\"windows\" in latest.json names an installer over plain http, but latest.json came over https: "
         "http://files.example.bg/tavrik/setup.exe"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> reports;
        auto info =
            UpdateService::parseManifest(c.body, base, [&](const std::string& r) { reports.push_back(r); });
        EXPECT_FALSE(info) << c.body;
        // One report for a refused manifest, even when several members are at fault. The assertion
        // also has to stop the test here, because the next line reads reports[0].
        ASSERT_EQ(reports.size(), 1u) << c.body;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // The JSON reasons need that, as what follows the dash is the parser's own wording.
        EXPECT_EQ(reports[0].rfind(c.reason, 0), 0u) << c.body << " -> " << reports[0];
    }
}

// Covers what a usable manifest may leave out or write loosely: no version, blanks around the url,
// upper-case digests and unknown members such as "commit". None of these may produce a report.
TEST(UpdateManifest, GoodManifestGivesTheBuild) {
    std::vector<std::string> reports;
    // Shared by the three parses below, so the single check at the end that no report came in
    // covers them all.
    auto report = [&](const std::string& r) { reports.push_back(r); };
    const std::string base = "https://files.example.bg/tavrik/latest.json";
    const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The first raw string ends just before the digest and a second one begins after it, so that
    // sha can be spliced in and compared again further down.
    auto info = UpdateService::parseManifest(
        R"({"platforms": {"windows": {"build": 12, "url": " TavrikCash%20setup.exe ", "size": 4096,
            "md5": "0123456789ABCDEF0123456789abcdef", "sha256": ")" +
            sha + R"(", "commit": {"any": 1}}}})",
        base, report);
    ASSERT_TRUE(info) << (reports.empty() ? "" : reports[0]);
    // A missing version is no fault: it reads as "?", which then shows up in full() and
    // toString(), while label() gives the build alone.
    EXPECT_EQ(info->version, "?");
    EXPECT_EQ(info->build, 12);
    // The relative url replaces the last segment of the manifest's address, latest.json, once its
    // blanks are trimmed. The escape %20 stays in the url, which is requested as it is, but
    // becomes a space in fileName(), which names a file on disk.
    EXPECT_EQ(info->url, "https://files.example.bg/tavrik/TavrikCash%20setup.exe");
    EXPECT_EQ(info->fileName(), "TavrikCash setup.exe");
    EXPECT_EQ(info->md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(info->label(), "v12");
    EXPECT_EQ(info->full(), "?+12");
    EXPECT_EQ(info->toString(),
              "windows ?+12 (https://files.example.bg/tavrik/TavrikCash%20setup.exe, 4096 B, "
              "md5 0123456789abcdef0123456789abcdef)");
    EXPECT_EQ(info->sha256, sha);

    // Over plain http the MD5 alone is taken (a local or a test server), and so is an installer's name
    // that merely begins like a device's.
    auto plain = UpdateService::parseManifest(
        R"({"platforms": {"windows": {"build": 12, "url": "console.exe", "size": 1,
            "md5": "0123456789abcdef0123456789abcdef"}}})",
        "http://127.0.0.1:8080/tavrik/latest.json", report);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->sha256);
    EXPECT_EQ(plain->url, "http://127.0.0.1:8080/tavrik/console.exe");

    // An absolute url may point to another host, as long as it is https like the manifest. Its
    // query stays in the url and is left out of the file name: "b.exe?x=1" is saved as b.exe.
    auto absolute = UpdateService::parseManifest(
        R"({"platforms": {"windows": {"version": "1.3.0", "build": 13, "url": "https://cdn.example.bg/a/b.exe?x=1",
            "size": 1, "md5": "0123456789abcdef0123456789abcdef",
            "sha256": "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"}}})",
        base, report);
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->url, "https://cdn.example.bg/a/b.exe?x=1");
    EXPECT_EQ(absolute->fileName(), "b.exe");
    EXPECT_EQ(absolute->full(), "1.3.0+13");
    // Digests are kept in lower case however the manifest writes them, so they compare equal to a
    // computed one in lower-case hex.
    EXPECT_EQ(absolute->sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(reports.empty());
}

// The build is the number after the plus, and the text there must be digits to its end: "+5a"
// gives 0, not 5. Since 0 is also the answer when there is no plus, such a version counts as older
// than any build a manifest can announce, as build 0 is refused there.
TEST(UpdateManifest, InstalledBuildComesAfterThePlus) {
    EXPECT_EQ(UpdateService::buildOf("1.0.0+5"), 5);
    EXPECT_EQ(UpdateService::buildOf("2.1+117"), 117);
    EXPECT_EQ(UpdateService::buildOf("1.0.0"), 0);
    EXPECT_EQ(UpdateService::buildOf("1.0.0+"), 0);
    EXPECT_EQ(UpdateService::buildOf("1.0.0+5a"), 0);
    EXPECT_EQ(UpdateService::buildOf(""), 0);
    // A setting of blanks alone counts as not set and falls back to the default address; a real
    // one is trimmed before use.
    EXPECT_EQ(UpdateService::manifestUrlFrom(std::string("   ")), kDefaultManifestUrl);
    EXPECT_EQ(UpdateService::manifestUrlFrom(std::string(" http://127.0.0.1:9/l.json ")),
              "http://127.0.0.1:9/l.json");
}

// ---- check

using UpdateCheckTest = UpdateFixture;

// Runs each case in two checks on a fresh service: the first makes build 6 an offer, the second
// meets the arranged situation. Only so can it be seen whether an outcome replaces the earlier
// offer, keeps it or takes it back.
TEST_F(UpdateCheckTest, EachOutcomeAgainstTheServer) {
    struct Case {
        const char* name;
        // Called between the two checks, after the server has been reset, and not when the table
        // is built. It changes the server through references to the fixture.
        std::function<void()> arrange;
        UpdateCheck expected;
        std::string line; // the diagnostic line that tells why
    };
    const std::string m = server_.url(kManifest);
    const std::string size = std::to_string(installer_.size());
    const std::vector<Case> cases = {
        {"newer build", [&] { publish(windows(7, installer_)); }, UpdateCheck::available,
         "[Update] manual check: new version 1.2.0+7 (installed 5) — windows 1.2.0+7 (" + server_.url(kFile) +
             ", " + size + " B, md5 " + updatesim::md5Hex(installer_) + ")"},
        {"equal build", [&] { publish(windows(5, installer_)); }, UpdateCheck::upToDate,
         "[Update] manual check: up to date (installed 5, latest.json 5)"},
        {"lower build", [&] { publish(windows(4, installer_)); }, UpdateCheck::upToDate,
         "[Update] manual check: up to date (installed 5, latest.json 4)"},
        {"file missing",
         [&] {
             // The manifest itself is sound here; it is the request for the installer's headers
             // that finds the 404. A build is offered only once its file is seen to be there at
             // the announced length.
             publish(windows(7, installer_));
             server_.remove(kFile);
         },
         UpdateCheck::notReady,
         "[Update] manual check: build 7 in latest.json, but the file returns 404 — no button"},
        {"wrong length", [&] { publish(windows(7, installer_ + "x")); }, UpdateCheck::notReady,
         "[Update] manual check: build 7 in latest.json, but the file is " + size + " B, latest.json says " +
             std::to_string(installer_.size() + 1) + " — no button"},
        {"no length",
         [&] {
             publish(windows(7, installer_));
             server_.behave(kFile, {.noLength = true});
         },
         UpdateCheck::notReady,
         "[Update] manual check: build 7 in latest.json, but the file is -1 B, latest.json says " + size +
             " — no button"},
        {"nothing published", [&] { server_.remove(kManifest); }, UpdateCheck::upToDate,
         "[Update] manual check: " + m + " is 404 — nothing published"},
        {"server error",
         [&] {
             publish(windows(7, installer_));
             // The manifest already holds build 7, but the 500 keeps the service from reading it.
             // That is why build 6 is still expected as the offer afterwards.
             server_.behave(kManifest, {.status = 500});
         },
         UpdateCheck::unreachable, "[Update] manual check: " + m + " unreachable — HTTP 500"},
        {"unusable manifest", [&] { server_.put(kManifest, "<html>"); }, UpdateCheck::upToDate, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what an earlier case left behind: "file missing" removed the installer, and
        // others set a behaviour that would spoil the first check. The manifest needs no reset of
        // its own, as publishing build 6 overwrites it.
        server_.put(kFile, installer_);
        server_.clearBehaviours();
        {
            // Old lines go, so that said() cannot find one from an earlier case. The lock is
            // confined to this block because the service's diagnostics take the same non-recursive
            // mutex; holding it through a check would deadlock.
            std::lock_guard lock(mu_);
            lines_.clear();
        }
        auto service = makeService();
        // A build offered before: every outcome but "available" and "unreachable" takes it back.
        publish(windows(6, installer_));
        // The argument true marks a manual check, which the log lines name as such; check()
        // without it logs "automatic check".
        ASSERT_EQ(wait(service->check(true)).value(), UpdateCheck::available);
        c.arrange();
        EXPECT_EQ(wait(service->check(true)).value(), c.expected);
        // The unusable manifest has no line of its own to look for here; its reasons are tested
        // with parseManifest.
        if (!c.line.empty()) {
            EXPECT_TRUE(said(c.line)) << allLines();
        }
        // A failure to reach the server says nothing about the build, so the offer of 6 stands.
        // The remaining outcomes are answers from the server that there is nothing to install, and
        // they clear it.
        switch (c.expected) {
        case UpdateCheck::available:
            ASSERT_TRUE(service->update());
            EXPECT_EQ(service->update()->build, 7);
            break;
        case UpdateCheck::unreachable:
            ASSERT_TRUE(service->update());
            EXPECT_EQ(service->update()->build, 6);
            break;
        default:
            EXPECT_FALSE(service->update());
        }
        EXPECT_EQ(service->installed(), 5);
    }
}

TEST_F(UpdateCheckTest, UnreachableWhenRefusedOrTooSlow) {
    publish(windows(7, installer_));
    {
        // Nothing listens on the port of a server that has gone.
        auto gone = std::make_unique<updatesim::UpdateServer>();
        // The address has to be read while the server still exists, as it carries the port that
        // server listened on.
        const std::string address = gone->url(kManifest);
        gone.reset();
        // Set up by hand because makeService() always points at the fixture's running server.
        UpdateService::Options o;
        o.second = std::chrono::milliseconds(10);
        o.productVersion = [] { return "1.0.0+5"; };
        o.diagnostics = [this](const std::string& l) {
            std::lock_guard lock(mu_);
            lines_.push_back(l);
        };
        UpdateService service(address, loop_, o);
        EXPECT_EQ(wait(service.check()).value(), UpdateCheck::unreachable);
        // Searched for as a part of the log and not with said(), which compares whole lines: the
        // text after the dash is the system's reason for the failed connection.
        EXPECT_NE(allLines().find("[Update] automatic check: " + address + " unreachable — "),
                  std::string::npos)
            << allLines();
    }
    // The answer starts but its body does not come within 20 s (200 ms here).
    server_.behave(kManifest, {.chunkDelayMs = 2500});
    auto service = makeService();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(service->check()).value(), UpdateCheck::unreachable);
    // The server holds its body back for 2500 ms, so an end before 2400 ms must come from the
    // service's own limit and not from the answer arriving.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
    EXPECT_NE(allLines().find("unreachable — timed out"), std::string::npos) << allLines();
}

// A manifest is a few hundred bytes: a gigabyte, or one without end, is refused while it comes in,
// long before its time limit, and the build offered before is taken back.
TEST_F(UpdateCheckTest, AManifestPastItsLimitIsRefusedWhileItComesIn) {
    // One gigabyte, a body without end, and a single byte over the limit. The last shows the exact
    // edge, together with the body of exactly the limit that is read further down.
    const long long sizes[] = {1LL << 30, -1, UpdateService::kMaxManifestBytes + 1};
    for (long long size : sizes) {
        SCOPED_TRACE(size);
        // Has to come before publishing: the generated body of the previous round would otherwise
        // still be served in place of the manifest for build 6, and the first check would fail.
        server_.clearBehaviours();
        publish(windows(6, installer_));
        auto service = makeService();
        ASSERT_EQ(wait(service->check(true)).value(), UpdateCheck::available);
        server_.behave(kManifest, {.generated = size});
        // Only the second check is timed. Staying under 190 ms, below the 200 ms limit, shows that
        // the size ended it and not the clock.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(wait(service->check(true)).value(), UpdateCheck::upToDate);
        // Well within the 20 s (200 ms here) the body may take.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
        EXPECT_FALSE(service->update());
        EXPECT_TRUE(said("[Update] manual check: latest.json is larger than 64 KiB — not read"))
            << allLines();
    }
    // At the limit it is read (and is no manifest).
    server_.behave(kManifest, {.generated = static_cast<long long>(UpdateService::kMaxManifestBytes)});
    {
        // The rounds above logged the refusal for size, so their lines are dropped before the log
        // is read for this one.
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    auto service = makeService();
    EXPECT_EQ(wait(service->check(true)).value(), UpdateCheck::upToDate);
    EXPECT_NE(allLines().find("[Update] manual check: latest.json is not JSON"), std::string::npos);
    EXPECT_EQ(allLines().find("larger than 64 KiB", allLines().rfind("is not JSON") - 200),
              std::string::npos);
}

TEST_F(UpdateCheckTest, RequestsCarryNoCacheAndNothingOfTheTill) {
    publish(windows(7, installer_));
    auto service = makeService();
    ASSERT_EQ(wait(service->check()).value(), UpdateCheck::available);
    auto file = wait(service->download(*service->update(), tmp_.path() / "dl"));
    ASSERT_TRUE(file.ok()) << file.errorText();
    const auto requests = server_.requests();
    std::vector<std::string> seen;
    for (const auto& r : requests) {
        seen.push_back(r.method + " " + r.target);
        // Looks the header up in both usual spellings, since header names have no fixed case in
        // HTTP and the keys here may be as the client sent them.
        auto cc = r.headers.find("cache-control");
        if (cc == r.headers.end()) cc = r.headers.find("Cache-Control");
        ASSERT_NE(cc, r.headers.end()) << r.method << " " << r.target;
        EXPECT_EQ(cc->second, "no-cache");
        for (const auto& [k, v] : r.headers) {
            // The first letter is left out so that "Token" and "token" both match, also inside a
            // longer name such as X-Auth-Token; "ookie" works the same way.
            EXPECT_EQ(k.find("oken"), std::string::npos) << k;
            EXPECT_EQ(k.find("ookie"), std::string::npos) << k;
        }
    }
    // The full traffic of one update, in order: the check reads the manifest and asks for the
    // installer's headers only, and the download fetches the file once without reading the
    // manifest again.
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /tavrik/latest.json", "HEAD " + std::string(kFile),
                                              "GET " + std::string(kFile)}));
}

// The first automatic check comes 60 s after start() and the next ones every 21600 s, which is six
// hours. Each is approached in two steps, one second short and then the last second, to show that
// it comes neither early nor late.
TEST_F(UpdateCheckTest, AutomaticChecksFollowTheTimers) {
    publish(windows(7, installer_));
    auto service = makeService();
    service->start();
    service->start(); // once only
    EXPECT_TRUE(said("[Update] Installed 5, platform windows, checking " + server_.url(kManifest)));
    loop_.advance(std::chrono::seconds(59));
    loop_.runPending();
    EXPECT_TRUE(server_.requests().empty());
    loop_.advance(std::chrono::seconds(1));
    // Advancing the clock only sets the check off. The answers still travel over a real
    // connection, so the loop has to run until they are in.
    ASSERT_TRUE(loop_.runUntil([&] { return service->update().has_value(); }));
    EXPECT_TRUE(allLines().find("[Update] automatic check: new version") != std::string::npos);

    // Six hours later the next check finds the build gone.
    server_.remove(kManifest);
    loop_.advance(std::chrono::seconds(21599));
    loop_.runPending();
    EXPECT_TRUE(service->update());
    loop_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(loop_.runUntil([&] { return !service->update().has_value(); }));
    loop_.advance(std::chrono::seconds(21600));
    // The offer is already gone after the second check, so the third can be seen only in the log:
    // two "nothing published" lines, one from each check since the manifest was removed.
    ASSERT_TRUE(loop_.runUntil([&] {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [](const std::string& l) {
                   return l.find("is 404 — nothing published") != std::string::npos;
               }) == 2;
    }));
}

// ---- download

using UpdateDownloadTest = UpdateFixture;

TEST_F(UpdateDownloadTest, VerifiedFileAndWholePercents) {
    // In pieces of 16 KiB the 307217 bytes take 19 chunks, enough for the ten or more different
    // progress values asked for below.
    server_.behave(kFile, {.chunkSize = 16 * 1024});
    publish(windows(7, installer_));
    auto service = makeService();
    ASSERT_EQ(wait(service->check()).value(), UpdateCheck::available);
    std::vector<double> seen;
    // Listeners are called without saying what changed, so a value is noted only when there is
    // progress and it differs from the last one noted.
    service->addListener([&] {
        if (service->progress() && (seen.empty() || seen.back() != *service->progress()))
            seen.push_back(*service->progress());
    });
    // Neither level of this path exists yet; the download has to create both.
    const auto folder = tmp_.path() / "a" / "b";
    auto file = wait(service->download(*service->update(), folder));
    ASSERT_TRUE(file.ok()) << file.errorText();
    // The name keeps its .part ending even after the digest has matched. In the install tests the
    // finished file lies there without it, so dropping it belongs to the install and not to
    // download().
    EXPECT_EQ(file.value(), folder / "TavrikCash-setup-7.exe.part");
    std::ifstream in(file.value(), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(got == installer_);
    ASSERT_GE(seen.size(), 10u);
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GT(seen[i], seen[i - 1]);
        // Progress moves in whole percents: 16384 of 307217 bytes is 5.33 %, which may be shown as
        // 0.05 but not as 0.0533. The comparison allows for rounding, as 0.07 * 100 is not exactly
        // 7 in a double.
        EXPECT_DOUBLE_EQ(seen[i] * 100, std::round(seen[i] * 100));
    }
    EXPECT_TRUE(said("[Update] Downloaded 1.2.0+7 → " + file.value().string() + ", md5 OK"));
}

TEST_F(UpdateDownloadTest, EveryFailureLeavesNoPartFile) {
    struct Case {
        const char* name;
        updatesim::Behaviour behaviour;
        // Alters the build handed to download(), for faults that lie in the manifest and not in
        // the server. Cases that need no change pass nullptr, which gives an empty function, so it
        // is tested before the call.
        std::function<void(UpdateInfo&)> change;
        std::string error; // a prefix of the failure's text
    };
    const std::string size = std::to_string(installer_.size());
    const std::vector<Case> cases = {
        {"one byte short",
         {.delta = -1},
         nullptr,
         "downloaded " + std::to_string(installer_.size() - 1) + " B, latest.json says " + size},
        {"one byte long",
         {.delta = 1},
         nullptr,
         "downloaded " + std::to_string(installer_.size() + 1) + " B, latest.json says " + size},
        {"wrong md5",
         {},
         [](UpdateInfo& i) { i.md5 = std::string(32, '0'); },
         "md5 " + updatesim::md5Hex(installer_) + " does not match 00000000000000000000000000000000"},
        {"wrong sha256",
         {},
         [](UpdateInfo& i) { i.sha256 = std::string(64, 'a'); },
         "sha256 " + updatesim::sha256Hex(installer_) + " does not match " + std::string(64, 'a')},
        {"server error", {.status = 500}, nullptr, "download returned HTTP 500"},
        {"stalled", {.stallMs = 2500}, nullptr, "download failed: timed out"},
    };
    publish(windows(7, installer_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check needs a well-behaved server: with the last case's wrong length or error still
        // in force, it would answer notReady and leave no build to download. The new behaviour is
        // therefore set only after the check.
        server_.clearBehaviours();
        auto service = makeService();
        ASSERT_EQ(wait(service->check()).value(), UpdateCheck::available);
        // A copy, so that a falsified digest does not touch the build the service itself holds.
        UpdateInfo info = *service->update();
        if (c.change) c.change(info);
        server_.behave(kFile, c.behaviour);
        // A folder for each case, so a file found in it can only come from this download.
        const auto folder = tmp_.path() / c.name;
        auto r = wait(service->download(info, folder));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.isA<UpdateException>());
        EXPECT_EQ(r.errorText().rfind(c.error, 0), 0u) << r.errorText();
        // filesIn() also returns an empty list for a folder that does not exist, so this holds
        // whether or not the download got as far as creating it.
        EXPECT_TRUE(filesIn(folder).empty());
    }
}

TEST_F(UpdateDownloadTest, SlowButSteadyDownloadSucceeds) {
    // Each chunk comes after 150 ms: far below the 60 s (600 ms) pause that counts as a stall, and the
    // whole download takes longer than that pause; 4 KiB a second on average is above the 1 KiB a
    // second the download is held to here.
    server_.behave(kFile, {.chunkDelayMs = 150, .chunkSize = 64 * 1024});
    publish(windows(7, installer_));
    // At 1 KiB a second the 300 KiB are allowed 60 s plus about 300 s, some 3.6 s of real time.
    // The five chunks need about 750 ms, which is past the 600 ms pause limit but well inside that
    // bound.
    auto service = makeService("1.0.0+5", 1024);
    ASSERT_EQ(wait(service->check()).value(), UpdateCheck::available);
    auto r = wait(service->download(*service->update(), tmp_.path() / "slow"));
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(std::filesystem::file_size(r.value()), installer_.size());
}

} // namespace
} // namespace tavrik::test
