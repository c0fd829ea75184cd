// TEMPORARY local placeholder (not committed)
#include "screens/item_search_dialog.h"
#include "db/db.h"
#include "text.h"
#include "ui/keys.h"
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>
namespace tavrik::screens {
using namespace tavrik::ui;
ItemSearchDialog::ItemSearchDialog(QWidget* parent, Db& db, bool deliveryOnly) : CashDialog(parent, QStringLiteral("Търсене на артикул")), db_(db), deliveryOnly_(deliveryOnly) {
    field_ = new QLineEdit(this); body()->addWidget(field_);
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& t) { _search(t); });
    field_->installEventFilter(this);
}
void ItemSearchDialog::mousePressEvent(QMouseEvent*) {}
void ItemSearchDialog::_search(const QString& text) { const auto t = trim(text.toStdString()); results_ = t.empty() ? std::vector<Item>{} : db_.searchItems(t, deliveryOnly_); selected_ = 0; }
bool ItemSearchDialog::_onKey(QKeyEvent* e) {
    if (isEnter(e)) { if (!results_.empty()) _choose(selected_); return true; }
    if (e->key() == Qt::Key_Escape) { dismiss(); return true; }
    return false;
}
void ItemSearchDialog::_choose(int i) { answer_ = results_[static_cast<std::size_t>(i)]; dismiss(); }
ItemSearchDialog* ItemSearchDialog::open(QWidget* parent, Db& db, bool deliveryOnly, std::function<void(std::optional<Item>)> done) {
    auto* d = new ItemSearchDialog(parent, db, deliveryOnly);
    d->setKeyHandler([d](QKeyEvent* e) { return d->_onKey(e); });
    QObject::connect(d, &CashDialog::closed, d, [d, done] { done(d->answer_); });
    d->show(); d->field_->setFocus();
    return d;
}
}
