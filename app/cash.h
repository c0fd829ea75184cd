#pragma once
// "Cash": the one application state, created at start-up and handed to every screen. Screens reach the
// store and the services only through it.

#include "base/loop.h"
#include "base/models.h"
#include "db/db.h"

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
    // waits while a sale is in progress or the fiscal device has work queued or running.
    void setUpdates(std::unique_ptr<UpdateService> updates, std::unique_ptr<UpdateInstaller> installer);
    // What the screens' frame shows of the till.
    ui::FrameHost& frame();
    Loop& loop() { return loop_; }
    // The host's window; none in tests that run screens on their own.
    HostWindow* host() { return host_; }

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
    Loop& loop_;
    HostWindow* host_;
};

} // namespace tavrik
