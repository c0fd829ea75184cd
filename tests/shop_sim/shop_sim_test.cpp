// The shop simulator in the suite: a fixed set of seeds in both protocols must hold every invariant, and
// each planted fault must make one of those same seeds report a broken invariant (so the invariants can
// fail at all). A failure's text carries the command that replays it.

#include "shop_sim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace tavrik::test {
namespace {

struct Seed {
    std::uint64_t seed;
    const char* protocol;
    double killRate = shop::Options().killRate;
    double storeRate = shop::Options().storeRate;
};

// The suite's seeds: 1 to 12, the protocols in turn, after them every run that once found a defect, and
// runs that catch a planted fault the others miss.
const std::vector<Seed>& ciSeeds() {
    static const std::vector<Seed> seeds = [] {
        std::vector<Seed> out;
        for (std::uint64_t s = 1; s <= 12; ++s)
            out.push_back({s, s % 2 == 1 ? "classic" : "mx"});
        // The head office refused a receipt with 1.900 kg at 9.45 (17.955, printed 17.96): it rounded the
        // binary product down.
        out.push_back({6, "mx", 0.3});
        // A store that fails often: a receipt settled after a lost answer whose journal entry went before the
        // store had it is missed.
        out.push_back({2, "mx", shop::Options().killRate, 0.3});
        return out;
    }();
    return seeds;
}

shop::Options optionsOf(const Seed& s) {
    shop::Options o;
    o.seed = s.seed;
    o.protocol = s.protocol;
    o.killRate = s.killRate;
    o.storeRate = s.storeRate;
    o.days = 3;
    return o;
}

class ShopSimSeeds : public ::testing::TestWithParam<Seed> {};

TEST_P(ShopSimSeeds, EveryInvariantHoldsThroughTheShopDays) {
    const shop::Options o = optionsOf(GetParam());
    const shop::Outcome out = shop::run(o);
    const auto& f = out.figures;
    std::printf("seed %llu %s: %lld steps, %lld receipts, %lld reversals, %lld Z reports, %lld invariants, "
                "%.2f CPU s, %.2f wall s\n",
                static_cast<unsigned long long>(o.seed), o.protocol.c_str(), static_cast<long long>(f.steps),
                static_cast<long long>(f.receipts), static_cast<long long>(f.reversals),
                static_cast<long long>(f.zReports), static_cast<long long>(f.invariants), f.cpuSeconds,
                f.wallSeconds);
    ASSERT_FALSE(out.failure) << shop::failureText(o, *out.failure);
    // The run did what a shop's days do.
    EXPECT_EQ(f.zReports, o.days);
    EXPECT_GT(f.receipts, 0);
    EXPECT_FALSE(f.faults.empty());
}

std::string seedName(const ::testing::TestParamInfo<Seed>& info) {
    const bool ownRate = info.param.killRate != shop::Options().killRate;
    const bool ownStoreRate = info.param.storeRate != shop::Options().storeRate;
    return std::string(info.param.protocol) + "_" + std::to_string(info.param.seed) +
           (ownRate ? "_kills" + std::to_string(std::lround(info.param.killRate * 100)) : "") +
           (ownStoreRate ? "_storeFaults" + std::to_string(std::lround(info.param.storeRate * 100)) : "");
}

INSTANTIATE_TEST_SUITE_P(Ci, ShopSimSeeds, ::testing::ValuesIn(ciSeeds()), seedName);

// Found by the soak: a reversal hangs on its first line, the till takes the uncertain path and is killed
// while its next start annuls the open reversal. The device counts the annulled reversal in its document
// counter, so the counter alone would take it for one that came out and annul the receipt in the store.
TEST(ShopSimFound, AnAnnulledReversalIsNotTakenForOneThatCameOut) {
    shop::Options o = optionsOf({20154, "classic"});
    o.days = 2;
    const shop::Outcome out = shop::run(o);
    EXPECT_FALSE(out.failure) << shop::failureText(o, *out.failure);
}

// Where two texts first differ: the line's number and both lines; empty when they are the same.
std::string firstDifference(const std::string& a, const std::string& b) {
    if (a == b) return {};
    std::istringstream x(a);
    std::istringstream y(b);
    std::string lx;
    std::string ly;
    for (int n = 1;; ++n) {
        const bool gx = static_cast<bool>(std::getline(x, lx));
        const bool gy = static_cast<bool>(std::getline(y, ly));
        if (!gx && !gy) return "the same lines, other line ends";
        if (!gx || !gy || lx != ly)
            return "line " + std::to_string(n) + ":\n  first:  " + (gx ? lx : "(end)") +
                   "\n  second: " + (gy ? ly : "(end)");
    }
}

// The deterministic mode: a seed gives one run, byte for byte (the paper, every frame the device read, the
// store and the device journal), through kills, disk faults and clock jumps; another seed gives another.
TEST(ShopSimDeterministic, TheSameSeedGivesTheSameRunByteForByte) {
    for (const Seed& s : {Seed{3, "classic", 0.3, 0.3}, Seed{8, "mx", 0.3, 0.3}}) {
        shop::Options o = optionsOf(s);
        o.days = 2;
        o.clockRate = 0.3;
        SCOPED_TRACE(shop::replayCommand(o));
        const shop::Outcome first = shop::run(o);
        const shop::Outcome second = shop::run(o);
        ASSERT_FALSE(first.failure) << shop::failureText(o, *first.failure);
        // The run met what makes a run hard to repeat.
        const auto met = [&](std::initializer_list<const char*> kinds) {
            for (const char* k : kinds)
                if (first.figures.faults.count(k) != 0) return true;
            return false;
        };
        EXPECT_TRUE(met({"kill", "killStore", "killSettling"}));
        EXPECT_TRUE(met({"diskFull", "diskIoError", "storeBusy"}));
        EXPECT_TRUE(met({"clockForward", "clockBack", "clockMidnight"}));
        EXPECT_GT(first.figures.receipts, 0);
        EXPECT_EQ(firstDifference(first.record.paper, second.record.paper), "") << "the paper";
        EXPECT_EQ(firstDifference(first.record.frames, second.record.frames), "") << "the frame log";
        EXPECT_EQ(firstDifference(first.record.store, second.record.store), "") << "the store";
        EXPECT_EQ(first.figures.faults, second.figures.faults);
        EXPECT_EQ(first.figures.invariants, second.figures.invariants);

        o.seed += 100;
        const shop::Outcome other = shop::run(o);
        EXPECT_NE(firstDifference(first.record.paper, other.record.paper), "");
        EXPECT_NE(firstDifference(first.record.frames, other.record.frames), "");
    }
}

// Each planted fault is caught by one of the suite's seeds.
class ShopSimPlants : public ::testing::TestWithParam<std::string> {};

TEST_P(ShopSimPlants, BreakAnInvariantWithinTheSuitesSeeds) {
    for (const Seed& s : ciSeeds()) {
        shop::Options o = optionsOf(s);
        o.plant = GetParam();
        const shop::Outcome out = shop::run(o);
        if (!out.failure) continue;
        std::printf("%s\n", shop::failureText(o, *out.failure).c_str());
        return;
    }
    ADD_FAILURE() << GetParam() << " went through every seed unnoticed";
}

std::vector<std::string> plants() {
    std::vector<std::string> out;
    for (const auto& [name, id] : shop::plantNames())
        out.push_back(name);
    return out;
}

std::string plantName(const ::testing::TestParamInfo<std::string>& info) {
    std::string n;
    for (char c : info.param)
        n += c == '-' ? '_' : c;
    return n;
}

INSTANTIATE_TEST_SUITE_P(Planted, ShopSimPlants, ::testing::ValuesIn(plants()), plantName);

} // namespace
} // namespace tavrik::test
