#pragma once
// "ItemSearchDialog": finds an item by part of its name or by its number. Every change of the text
// searches the catalogue (best matches first, blocked items never offered); arrows move the selection,
// Enter or a click takes the item, Esc or a click outside goes back with nothing.

#include "base/models.h"
#include "ui/dialogs.h"

#include <functional>
#include <optional>
#include <vector>

class QLineEdit;
class QScrollArea;

namespace tavrik {
class Db;
}

namespace tavrik::screens {

class ItemSearchDialog : public ui::CashDialog {
    Q_OBJECT
public:
    // deliveryOnly: only items with a supplier are offered (a delivery document). done gets the chosen
    // item, or none.
    static ItemSearchDialog* open(QWidget* parent, Db& db, bool deliveryOnly,
                                  std::function<void(std::optional<Item>)> done);

    QLineEdit* field() const { return field_; }
    const std::vector<Item>& results() const { return results_; }
    int selected() const { return selected_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ItemSearchDialog(QWidget* parent, Db& db, bool deliveryOnly);
    void _search(const QString& text);
    bool _onKey(QKeyEvent* event);
    void _select(int index);
    void _choose(int index);
    void _warmUp();

    Db& db_;
    bool deliveryOnly_;
    QLineEdit* field_ = nullptr;
    class QWidget* list_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::vector<Item> results_;
    int selected_ = 0;
    std::optional<Item> answer_;
};

} // namespace tavrik::screens
