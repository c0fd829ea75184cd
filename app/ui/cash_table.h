#pragma once
// "CashTable": the shared table of the screens, in a white rounded card: a header row, rows of a fixed
// height (selected, odd and struck rows), "Няма записи" when empty, and an optional footer.

#include <QFrame>
#include <QStringList>

#include <optional>
#include <set>
#include <vector>

class QScrollArea;
class QScrollBar;
class QVBoxLayout;

namespace tavrik::ui {

struct Col {
    QString title;
    std::optional<double> width; // none: shares the remaining width with the other such columns
    bool right = false;
};

class CashTable : public QFrame {
public:
    static constexpr int kRowHeight = 46;

    explicit CashTable(std::vector<Col> columns, QWidget* parent = nullptr);
    void setRows(std::vector<QStringList> rows);
    // -1 = none. The selected row is scrolled into view.
    void setSelected(int index);
    void setStruck(std::set<int> rows);
    void setFooter(QWidget* footer);

    int selected() const { return selected_; }
    const std::vector<QStringList>& rows() const { return rows_; }
    const std::set<int>& struck() const { return struck_; }
    QScrollBar* controller() const;
    // Scrolls so that row index is visible.
    void reveal(int index);
    // How many whole rows the table shows at once (at least 1): the step of Page Up and Page Down.
    int visibleRows() const;
    // The scroll offset that shows row index, or none when the offset stays: the rule behind reveal.
    static std::optional<int> revealOffset(int index, int offset, int visibleHeight, int maxOffset);

    // Left edges and widths of the columns for a total width.
    std::vector<std::pair<int, int>> columnGeometry(int totalWidth) const;

private:
    friend class CashTableBody;
    friend class CashTableHeader;
    std::vector<Col> columns_;
    std::vector<QStringList> rows_;
    std::set<int> struck_;
    int selected_ = -1;
    QWidget* header_;
    QWidget* body_;
    QScrollArea* scroll_;
    QVBoxLayout* layout_;
    QWidget* footer_ = nullptr;
};

} // namespace tavrik::ui
