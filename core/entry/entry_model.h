#pragma once
// The code/quantity entry of the screens that build a list of item lines (the sale screen, the stock
// document editor): digits build an item number or barcode, Enter looks it up, then digits (and one "."
// for an item sold by weight) build its quantity and Enter adds the line. The model also keeps which line
// is selected.
//
// It holds no lines and reaches no store or device: each key gives the new state and a step that tells
// the screen what to do next (look a code up, add a line, finish, leave, delete or flip a line). The
// screen does that and feeds the result back (found, added), so the same rules serve screens whose lines,
// lookups and device work differ.

#include "base/models.h"
#include "base/money.h"
#include "entry/number_input.h"

#include <optional>
#include <string>

namespace tavrik {

// A text for the screen's status line.
struct EntryMessage {
    std::string text; // "" clears the status line
    bool error = false;

    bool operator==(const EntryMessage&) const = default;
};

// What the screen must do after a key or a fed-back result.
struct EntryStep {
    enum class Next {
        none,       // nothing but redrawing the new state
        lookUp,     // find the item for `code`, then call found()
        add,        // add a line of item() with `qty` and `price2`, then call added() when it was added
        finish,     // finish the document (nothing pending in the entry)
        leave,      // Esc with nothing to clear: the screen's next layer (cancel the receipt, leave)
        remove,     // delete line `line`, then call lineRemoved() when it was deleted
        flipPrice2, // switch line `line` to or from its second price (the screen knows its lines)
    };
    Next next = Next::none;
    std::string code;        // lookUp
    Milli qty = 0;           // add: thousandths, whole units for an item not sold by weight
    bool price2 = false;     // add
    bool thenFinish = false; // add: the entry was pending when finishing; finish only once it is added
    int line = -1;           // remove, flipPrice2
    std::optional<EntryMessage> say;
};

class EntryModel {
public:
    enum class Mode { code, quantity };

    // What differs between the screens that share the entry.
    struct Rules {
        // "+" toggles the second price of the item being entered, or of the selected line.
        bool secondPrice = true;
        // Follows the item's name when the item cannot be chosen.
        std::string blocked = " е блокиран за продажба";
        // Follows "Няма артикул с код " and the code.
        std::string notFoundSuffix;
        // An item's greatest quantity (`Item::maxQuantity`) limits what may be entered.
        bool maxQuantity = true;
    };

    static constexpr int codeLimit = 14;
    static constexpr int quantityLimit = 8;

    EntryModel() = default;
    explicit EntryModel(Rules rules)
        : rules_(std::move(rules)) {}

    // A key, with the number of lines the screen holds now (for the selection and deleting).
    EntryStep press(EntryKey key, int lineCount);
    // The result of a lookUp: the item of the code, or none. existing: on a screen that holds each item
    // once, the quantity text of the line the item already has there (its new line replaces it).
    EntryStep found(const std::optional<Item>& item, const std::optional<std::string>& existing = {});
    // An item chosen otherwise (the search by name): chosen exactly as a found code.
    EntryStep choose(const Item& item, const std::optional<std::string>& existing = {});
    // The item of a lookUp or a search may not be entered for a reason of the screen's: the code input is
    // cleared and the reason said as an error.
    EntryStep refuse(std::string reason);
    // The line of an add step was added: the entry starts over and nothing is selected.
    void added();
    // The line of a remove step was deleted, or the lines were replaced: nothing is selected.
    void clearSelection() { selected_ = -1; }
    // Back to an empty code entry (the receipt was finished or cancelled).
    void reset();

    Mode mode() const { return mode_; }
    const std::string& code() const { return code_; }
    const std::string& quantity() const { return qty_.text(); }
    const std::optional<Item>& item() const { return item_; }
    bool price2() const { return price2_; }
    int selected() const { return selected_; }
    const Rules& rules() const { return rules_; }

    // The text of the greatest quantity an item allows, as the cashier sees it ("5.000").
    static std::string quantityText(double qty, int digits);

private:
    void _typeDigit(int d);
    EntryStep _typeDot();
    void _backspace();
    EntryStep _enter(bool finishing);
    EntryStep _escape();
    void _move(int delta, int lineCount);
    EntryStep _plus();

    Rules rules_;
    Mode mode_ = Mode::code;
    std::string code_;
    NumberInput qty_{quantityLimit};
    std::optional<Item> item_;
    bool price2_ = false;
    int selected_ = -1;
};

// An item sold by weight takes a decimal quantity; all others whole ones.
bool soldByWeight(const Item& item);
// The item has a second price the cashier can choose.
bool hasSecondPrice(const Item& item);

} // namespace tavrik
