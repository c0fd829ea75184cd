#include "cash.h"

#include "base/clock.h"
#include "cash_frame_host.h"
#include "fiscal/fiscal_service.h"
#include "ui/background.h"
#include "velm/sync.h"

namespace tavrik {

Cash::Cash(std::unique_ptr<Db> db, std::unique_ptr<SyncService> sync, std::unique_ptr<FiscalService> fiscal,
           Loop& loop, HostWindow* host)
    : db_(std::move(db))
    , sync_(std::move(sync))
    , fiscal_(std::move(fiscal))
    , frame_(std::make_unique<CashFrameHost>(*this))
    , loop_(loop)
    , host_(host) {}

// The services stop their workers before the store they use goes.
Cash::~Cash() {
    ui::waitForBackground();
    sync_.reset();
    fiscal_.reset();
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
