#include "cash.h"

#include "base/clock.h"
#include "base/sys_error.h"
#include "cash_frame_host.h"
#include "fiscal/fiscal_service.h"
#include "ui/background.h"
#include "update/update_service.h"
#include "velm/sync.h"

namespace tavrik {

Cash::Cash(std::unique_ptr<Db> db, std::unique_ptr<SyncService> sync, std::unique_ptr<FiscalService> fiscal,
           Loop& loop, HostWindow* host)
    : db_(std::move(db))
    , sync_(std::move(sync))
    , fiscal_(std::move(fiscal))
    , frame_(std::make_unique<CashFrameHost>(*this))
    , loop_(loop)
    , host_(host) {
    Db* store = db_.get();
    systemTexts_ = setSystemTextRecorder([store](const std::string& text) { store->log(text, "warn"); });
    fiscal_->onWait([this](const std::optional<DeviceWait>& wait) {
        deviceWait_ = wait;
        const auto watchers = waitWatchers_; // a watcher may unwatch while it is told
        for (const auto& [id, watcher] : watchers)
            watcher();
    });
}

int Cash::watchDeviceWait(std::function<void()> listener) {
    const int id = nextWatcher_++;
    waitWatchers_[id] = std::move(listener);
    return id;
}

void Cash::unwatchDeviceWait(int id) {
    waitWatchers_.erase(id);
}

// The services stop their workers before the store they use goes.
Cash::~Cash() {
    clearSystemTextRecorder(systemTexts_);
    fiscal_->onWait(nullptr);
    ui::waitForBackground();
    updates_.reset();
    sync_.reset();
    fiscal_.reset();
}

void Cash::setUpdates(std::unique_ptr<UpdateService> updates, std::unique_ptr<UpdateInstaller> installer) {
    updates_ = std::move(updates);
    installer_ = std::move(installer);
    // Idle means idle: nothing held on a screen (a receipt, document lines, a typed amount, a reversal,
    // the change of the last receipt still on the screen) and no device job (a Z report, a reversal)
    // that the closing of the till could cut.
    if (updates_) updates_->isBusy = [this] { return work_.any().has_value() || fiscal_->hasWork(); };
}

void Cash::reload() {
    cashId = db_->setting("cash_id").value_or("");
    fiscalConfigured = fiscal_->configured();
}

ui::FrameHost& Cash::frame() {
    return *frame_;
}

std::string Cash::today() const {
    return isoDate(systemClock().now());
}

} // namespace tavrik
