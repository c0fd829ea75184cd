#pragma once
// "Cash": the one application state, created at start-up and handed to every screen. Screens reach the
// store and the services only through it.

#include "base/loop.h"
#include "base/models.h"
#include "db/db.h"
#include "fiscal/device.h"
#include "ui/held_work.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrik {

class HostWindow;
class SyncService;
class FiscalService;
class CashFrameHost;
class UpdateService;
class UpdateInstaller;
namespace ui {
class FrameHost;
}

class Cash {
public:
    Cash(std::unique_ptr<Db> db, std::unique_ptr<SyncService> sync, std::unique_ptr<FiscalService> fiscal,
         Loop& loop, HostWindow* host);
    ~Cash();
    Cash(const Cash&) = delete;
    Cash& operator=(const Cash&) = delete;

    Db& db() { return *db_; }
    SyncService& sync() { return *sync_; }
    FiscalService& fiscal() { return *fiscal_; }
    // The self-update; none in tests that run screens without it.
    UpdateService* updates() { return updates_.get(); }
    // The hand-off to the setup program; none when this copy was not installed by it.
    UpdateInstaller* installer() { return installer_.get(); }
    // Hands the update service (and the installer, when there is one) to the state; the service then
    // waits while a screen holds work (HeldWork) or the fiscal device has work queued or running.
    void setUpdates(std::unique_ptr<UpdateService> updates, std::unique_ptr<UpdateInstaller> installer);
    // What the screens' frame shows of the till.
    ui::FrameHost& frame();
    Loop& loop() { return loop_; }
    // The host's window; none in tests that run screens on their own.
    HostWindow* host() { return host_; }

    // What the screens hold that closing the till would lose or cut short.
    ui::HeldWork& work() { return work_; }

    // How long a job has been waiting for the fiscal device (none: no wait worth telling), and who is told
    // when that changes.
    const std::optional<DeviceWait>& deviceWait() const { return deviceWait_; }
    int watchDeviceWait(std::function<void()> listener);
    void unwatchDeviceWait(int id);

    bool saleInProgress = false;
    std::optional<Cashier> cashier;
    std::string cashId;
    bool fiscalConfigured = false;

    // Reads the till number and whether a fiscal device is configured.
    void reload();
    // Today's local date (year-month-day).
    std::string today() const;

private:
    std::unique_ptr<Db> db_;
    std::unique_ptr<SyncService> sync_;
    std::unique_ptr<FiscalService> fiscal_;
    std::unique_ptr<CashFrameHost> frame_;
    std::unique_ptr<UpdateService> updates_;
    std::unique_ptr<UpdateInstaller> installer_;
    ui::HeldWork work_;
    Loop& loop_;
    HostWindow* host_;
    std::optional<DeviceWait> deviceWait_;
    std::map<int, std::function<void()>> waitWatchers_;
    int nextWatcher_ = 1;
    // The events log takes the system's own words of the failures the cashier reads in Bulgarian.
    int systemTexts_ = 0;
};

} // namespace tavrik
