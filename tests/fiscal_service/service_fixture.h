#pragma once
// A fiscal service over a real store in a temporary folder, a manual loop standing for the user
// interface, and fiscal-sim as the printer, in either protocol.

#include "base/loop.h"
#include "db/db.h"
#include "fiscal/datecs_classic.h"
#include "fiscal/datecs_mx.h"
#include "fiscal/fiscal_service.h"
#include "fiscal/link.h"
#include "sim_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavrik::test {

// The device layer's second in these tests: the 5 s answer time-out becomes 150 ms.
inline DeviceClock fastDeviceClock() {
    return DeviceClock(std::chrono::milliseconds(30));
}

class ServiceFixture : public ::testing::Test {
protected:
    virtual std::string protocol() const = 0;
    // The simulator's time scale: 0 answers at once; a fault matrix that needs "late" waits sets its own.
    virtual std::string timeScale() const { return "0"; }

    void SetUp() override {
        sim = std::make_unique<sim::FiscalSim>(std::vector<std::string>{
            "--protocol", protocol(), "--time-scale", timeScale(), "--quiet", "--last-receipt", "41"});
        db = Db::open();
        db->setSetting("fiscal_port", sim->linkSpec());
        db->setSetting("fiscal_protocol", protocol());
        startService();
    }
    void TearDown() override {
        service.reset();
        sim.reset();
    }

    bool mx() const { return protocol() == "mx"; }

    // A fresh service, as after a restart of the till (the earlier one is gone first).
    void startService() {
        service.reset();
        FiscalService::Options o;
        o.deviceClock = fastDeviceClock();
        service = std::make_unique<FiscalService>(*db, loop, o);
    }

    // The job's result, after running the loop until it has arrived.
    template <typename T> Result<T> wait(const Future<T>& f) {
        auto r = waitFor(loop, f, std::chrono::seconds(30));
        if (!r) {
            ADD_FAILURE() << "no result within 30 s";
            return Result<T>::failure(std::make_exception_ptr(std::runtime_error("no result")));
        }
        return *r;
    }
    template <typename T> T value(const Future<T>& f) {
        auto r = wait(f);
        EXPECT_TRUE(r.ok()) << r.errorText();
        return r.value();
    }

    static SaleLine line(const std::string& name, double price, double qty = 1, std::int64_t id = 1) {
        SaleLine l;
        l.item.id = id;
        l.item.num = id;
        l.item.nm = name;
        l.item.price1 = price;
        l.item.taxDeal = "Б";
        l.qty = qty;
        return l;
    }
    static std::vector<SaleLine> threeLines() {
        return {line("Хляб бял", 1.20, 2, 1), line("Мляко 3%", 2.35, 1, 2), line("Сирене", 12.80, 0.45, 3)};
    }
    static double totalOf(const std::vector<SaleLine>& lines) {
        double t = 0;
        for (const auto& l : lines)
            t += l.sum();
        return t;
    }

    // A device object of the test's own, for steps the service would run inside one job.
    std::unique_ptr<FiscalDevice> directDevice() {
        auto link = FiscalLink::parse(sim->linkSpec(), 115200);
        if (mx()) return std::make_unique<DatecsMx>(std::move(link), DatecsMx::firstSeq, fastDeviceClock());
        return std::make_unique<DatecsClassic>(std::move(link), DatecsClassic::firstSeq, fastDeviceClock());
    }
    std::string password() const { return mx() ? "2957" : "4718"; }

    // Commands of the frames the simulator executed (or refused) since the last clear.
    std::vector<int> executedCommands() {
        std::vector<int> out;
        for (const auto& f : sim->frames())
            if (f.value("outcome", "") == "executed" || f.value("outcome", "") == "refused")
                out.push_back(f.value("cmd", 0));
        return out;
    }

    TempDataHome home;
    ManualLoop loop;
    std::unique_ptr<sim::FiscalSim> sim;
    std::unique_ptr<Db> db;
    std::unique_ptr<FiscalService> service;
};

class FiscalServiceTest : public ServiceFixture, public ::testing::WithParamInterface<std::string> {
protected:
    std::string protocol() const override { return GetParam(); }
};

inline std::string protocolName(const ::testing::TestParamInfo<std::string>& info) {
    return info.param;
}

} // namespace tavrik::test
