// TEMPORARY local placeholder (not committed)
#include "screens/payment_dialog.h"
#include "text.h"
#include "ui/keys.h"
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <cmath>
namespace tavrik::screens {
using namespace tavrik::ui;
PaymentDialog::PaymentDialog(QWidget* parent, double total) : CashDialog(parent, QStringLiteral("Плащане в брой")), total_(total) {}
double PaymentDialog::paid() const { return given_.isEmpty() ? total_ : parseReal(given_.toStdString()).value_or(0.0); }
double PaymentDialog::change() const { return std::max(0.0, paid() - total_); }
void PaymentDialog::_refresh() {}
bool PaymentDialog::_onKey(QKeyEvent* e) {
    error_.clear();
    if (auto d = digitOf(e)) { if (given_.size() < 8) given_ += QChar(u'0' + *d); }
    else if (isEnter(e) || isLetter(e, 'Q')) { if (paid() + 0.0001 >= total_) { answer_ = std::round(paid() * 100) / 100; dismiss(); } else error_ = QStringLiteral("Даденото е по-малко от сумата"); }
    else if (isDot(e)) { if (!given_.contains(u'.')) given_ = given_.isEmpty() ? QStringLiteral("0.") : given_ + u'.'; }
    else if (e->key() == Qt::Key_Backspace) given_.chop(1);
    else if (e->key() == Qt::Key_Escape) dismiss();
    return true;
}
PaymentDialog* PaymentDialog::open(QWidget* parent, double total, std::function<void(std::optional<double>)> done) {
    auto* d = new PaymentDialog(parent, total);
    d->setKeyHandler([d](QKeyEvent* e) { return d->_onKey(e); });
    QObject::connect(d, &CashDialog::closed, d, [d, done] { done(d->answer_); });
    d->show();
    return d;
}
}
