// The code/quantity entry without a screen: key sequences against a small catalogue, with a fake screen
// that performs what each step asks for (lookups, adding, deleting) and feeds the results back.

#include "entry/entry_model.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tavrik {
namespace {

using Kind = EntryKey::Kind;
using Mode = EntryModel::Mode;

// Builds one catalogue entry. The defaults stand for an unrestricted piece item: no second price,
// whole quantities only, no maximum, not blocked. A zero means "none" for price2 and max, so item
// 3 with max 0 still sells 0.455.
Item item(std::int64_t num, std::string nm, double price1, double price2 = 0, int digits = 0, double max = 0,
          bool blocked = false) {
    Item i;
    // id and num get the same value, so a test can tell items apart by num alone.
    i.id = num;
    i.num = num;
    i.nm = std::move(nm);
    i.price1 = price1;
    i.price2 = price2;
    i.quantityDigits = digits;
    i.maxQuantity = max;
    i.blocked = blocked;
    return i;
}

// What a screen does with the steps: it holds the lines, looks codes up and may refuse a line (as the
// device does line by line).
struct FakeScreen {
    // Without arguments the entry runs under the default rules, which the sale cases use; the
    // document editor's tests pass their own.
    explicit FakeScreen(EntryModel::Rules rules = {})
        : entry(std::move(rules)) {}

    EntryModel entry;
    // The key is the code as typed, not the item's number: the 14-digit barcode leads to item 6.
    // Each entry brings out one rule: 1 sells whole pieces, 2 has a second price, 3 takes three
    // decimals, 123 stops at 5 and 5 is blocked. Changing one changes the expected texts of the
    // cases that use it.
    std::map<std::string, Item> catalogue{
        {"1", item(1, "Хляб бял", 1.2)},
        {"2", item(2, "Кифла", 0.8, 0.6)},
        {"3", item(3, "Сирене", 12.8, 0, 3)},
        {"123", item(123, "Бира наливна", 1.5, 0, 3, 5)},
        {"5", item(5, "Торта", 20, 0, 0, 0, true)},
        {"12345678901234", item(6, "Вода", 0.9)},
    };
    struct Line {
        std::int64_t num;
        Milli qty;
        bool price2;
    };
    std::vector<Line> lines;
    // While this is set, an add step ends before entry.added(), so the entry still holds its item
    // and quantity.
    bool refuseLines = false;
    // The last message said. A step that says nothing leaves it standing, and only an accepted
    // line empties it here, so for "999E1E" to end without a message the entry itself has to say
    // an empty one.
    EntryMessage message;
    // Counters rather than flags, so that finishing or leaving twice for one script fails the
    // check.
    int finished = 0;
    int left = 0;
    std::vector<int> flipped;

    // Keys as characters: digits, "." dot, E Enter, B Backspace, X Esc, U up, D down, + plus,
    // V delete, Q finish, C the Q key that types a comma (the BDS layout).
    void keys(std::string_view script) {
        // The line count is read again for each key, because the key before may have added or
        // deleted a line. The entry does not hold the lines; it learns their number only from this
        // argument.
        for (char c : script)
            step(entry.press(keyOf(c), static_cast<int>(lines.size())));
    }

    static EntryKey keyOf(char c) {
        if (c >= '0' && c <= '9') return EntryKey::typed(c - '0');
        switch (c) {
        case '.':
            return EntryKey::of(Kind::dot);
        case 'E':
            return EntryKey::of(Kind::enter);
        case 'B':
            return EntryKey::of(Kind::backspace);
        case 'X':
            return EntryKey::of(Kind::escape);
        case 'U':
            return EntryKey::of(Kind::up);
        case 'D':
            return EntryKey::of(Kind::down);
        case '+':
            return EntryKey::of(Kind::plus);
        case 'V':
            return EntryKey::of(Kind::remove);
        case 'Q':
            return EntryKey::of(Kind::finish);
        case 'C':
            return EntryKey::of(Kind::commaOrFinish);
        }
        // Records a failure without stopping, so a mistyped script fails its test even if the
        // state happens to match. The Esc returned below only gives the function a value.
        ADD_FAILURE() << "no key for '" << c << "'";
        return EntryKey::of(Kind::escape);
    }

    // Carries out one step and feeds the result back. A look-up calls this again with the step the
    // entry makes of the answer, so one Enter can go from code to item within a single key. The
    // message is taken before the action, so what an accepted line or a nested step does to the
    // message comes last.
    void step(const EntryStep& s) {
        if (s.say) message = *s.say;
        switch (s.next) {
        case EntryStep::Next::none:
            return;
        case EntryStep::Next::lookUp: {
            const auto it = catalogue.find(s.code);
            // A code missing from the catalogue goes back as an empty optional; a blocked item is
            // passed on like the others, since refusing it is the entry's work.
            return step(entry.found(it == catalogue.end() ? std::nullopt : std::optional(it->second)));
        }
        case EntryStep::Next::add:
            // A refused line must return before entry.added() and before thenFinish is looked at.
            // The pending item and quantity then stay for another try, and nothing counts as
            // finished.
            if (refuseLines) {
                message = {"Апаратът не прие реда: отказ", true};
                return;
            }
            // The line is stored before entry.added(), since that call ends the pending item:
            // after it item() is null and could not be read.
            lines.push_back({entry.item()->num, s.qty, s.price2});
            entry.added();
            message = {};
            // Set when the finish key found a line still pending: "1E2Q" first stores 1×2.000,
            // then finishes once.
            if (s.thenFinish) ++finished;
            return;
        case EntryStep::Next::finish:
            ++finished;
            return;
        case EntryStep::Next::leave:
            ++left;
            return;
        case EntryStep::Next::remove:
            // A failed ASSERT returns from this step, so an index outside the lines never reaches
            // erase().
            ASSERT_GE(s.line, 0);
            ASSERT_LT(s.line, static_cast<int>(lines.size()));
            lines.erase(lines.begin() + s.line);
            // After the erase the old index would mean the following line, or none if the last one
            // went.
            entry.clearSelection();
            return;
        case EntryStep::Next::flipPrice2:
            // Only the request is recorded. The line keeps its price, so linesText() does not show
            // the switch.
            flipped.push_back(s.line);
            return;
        }
    }

    // "1×1.000 2×0.455+" (a "+" marks the second price).
    std::string linesText() const {
        std::string out;
        for (const Line& l : lines) {
            if (!out.empty()) out += ' ';
            out += std::to_string(l.num) + "×" + thousandthsText(l.qty) + (l.price2 ? "+" : "");
        }
        return out;
    }
};

// The table names only the fields a case is about; the others are the defaults, which GCC 12 takes for
// forgotten.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct Expect {
    // The defaults describe an untouched entry, and check() compares every field. A case that
    // leaves one out therefore demands its default: without .message the screen must be silent,
    // without .lines it must hold nothing.
    Mode mode = Mode::code;
    std::string code;
    std::string qty;
    std::int64_t item = 0; // the current item's number, 0 for none
    bool price2 = false;
    int selected = -1;
    std::string lines;
    std::string message;
    bool error = false;
    int finished = 0;
    int left = 0;
};

struct Case {
    const char* name;
    const char* keys;
    Expect expect;
};

// Uses EXPECT throughout, so one run shows all the fields that differ, each under the case's name.
void check(const FakeScreen& s, const Expect& e, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.entry.mode(), e.mode);
    EXPECT_EQ(s.entry.code(), e.code);
    EXPECT_EQ(s.entry.quantity(), e.qty);
    // No current item compares as 0, which is why no catalogue item may have the number 0.
    EXPECT_EQ(s.entry.item() ? s.entry.item()->num : 0, e.item);
    EXPECT_EQ(s.entry.price2(), e.price2);
    EXPECT_EQ(s.entry.selected(), e.selected);
    EXPECT_EQ(s.linesText(), e.lines);
    EXPECT_EQ(s.message.text, e.message);
    EXPECT_EQ(s.message.error, e.error);
    EXPECT_EQ(s.finished, e.finished);
    EXPECT_EQ(s.left, e.left);
}

// Q here is the expected mode; inside the key strings the letter Q is the finish key.
constexpr Mode Q = Mode::quantity;

// Designated initialisers have to follow the order of the fields in Expect. To trace a row: in
// "1E2.5EBBE" the first Enter finds item 1, the second refuses 2.5 and leaves it typed, two
// Backspaces take off the 5 and the point, and the last Enter sells 2.000. In "123E7EE" the 7
// exceeds 5, so the second Enter only puts 5.000 in its place and the third sells it. In "123E4BB"
// the first Backspace removes the 4, the second finds the quantity empty and returns to the code
// 123.
const Case kSaleCases[] = {
    // Codes.
    {"a 15th code digit is dropped", "123456789012345", {.code = "12345678901234"}},
    {"a barcode of 14 digits is found", "12345678901234E", {.mode = Q, .item = 6}},
    {"Enter on no code does nothing", "E", {}},
    {"an unknown code is said and cleared", "999E", {.message = "Няма артикул с код 999", .error = true}},
    {"a blocked item is refused", "5E", {.message = "Торта е блокиран за продажба", .error = true}},
    {"a found item clears the message", "999E1E", {.mode = Q, .item = 1}},
    {"Backspace in code mode", "12B", {.code = "1"}},
    {"Backspace on no code", "B", {}},
    // Quantities.
    {"an empty quantity sells one", "1EE", {.lines = "1×1.000"}},
    {"a whole item's point is said at once",
     "1E2.",
     {.mode = Q, .qty = "2.", .item = 1, .message = "Хляб бял се продава на цели бройки", .error = true}},
    {"a part of a piece is refused and stays typed, never 25",
     "1E2.5E",
     {.mode = Q, .qty = "2.5", .item = 1, .message = "Хляб бял се продава на цели бройки", .error = true}},
    {"a part of a piece corrected is taken", "1E2.5EBBE", {.lines = "1×2.000"}},
    {"zero is refused and stays typed",
     "3E0E",
     {.mode = Q, .qty = "0", .item = 3, .message = "Количеството не може да бъде 0", .error = true}},
    {"zero point is refused",
     "3E0.E",
     {.mode = Q, .qty = "0.", .item = 3, .message = "Количеството не може да бъде 0", .error = true}},
    {"a dot on nothing gives 0., a second is ignored", "3E..", {.mode = Q, .qty = "0.", .item = 3}},
    {"a weighed quantity", "3E.455E", {.lines = "3×0.455"}},
    {"a weighed quantity beyond thousandths rounds", "3E.4566E", {.lines = "3×0.457"}},
    {"eight quantity digits at most", "1E123456789", {.mode = Q, .qty = "12345678", .item = 1}},
    {"the dot whatever the length", "3E12345678.", {.mode = Q, .qty = "12345678.", .item = 3}},
    {"above the maximum the maximum stays typed",
     "123E7E",
     {.mode = Q,
      .qty = "5.000",
      .item = 123,
      .message = "Максималното позволено количество за Бира наливна е 5.000",
      .error = true}},
    {"a second Enter sells the maximum", "123E7EE", {.lines = "123×5.000"}},
    {"the maximum itself is taken", "123E5E", {.lines = "123×5.000"}},
    {"Backspace on an empty quantity brings the number back", "123E4BB", {.code = "123"}},
    {"Backspace after the second price drops it", "2E+B", {.code = "2"}},
    // The second price.
    {"plus toggles the second price", "2E+", {.mode = Q, .item = 2, .price2 = true}},
    {"plus twice is off again", "2E++", {.mode = Q, .item = 2}},
    {"the line takes the second price", "2E+3E", {.lines = "2×3.000+"}},
    {"an item without a second price",
     "1E+",
     {.mode = Q, .item = 1, .message = "Хляб бял няма втора цена", .error = true}},
    {"plus in code mode with nothing selected does nothing", "1EE+", {.lines = "1×1.000"}},
    // Selection.
    {"down with nothing selected stays", "1EE2EED", {.lines = "1×1.000 2×1.000"}},
    {"up selects the last line", "1EE2EEU", {.selected = 1, .lines = "1×1.000 2×1.000"}},
    {"down past the last wraps to the first", "1EE2EEUD", {.selected = 0, .lines = "1×1.000 2×1.000"}},
    {"up on the first stays", "1EE2EEUUU", {.selected = 0, .lines = "1×1.000 2×1.000"}},
    {"arrows without lines do nothing", "UD", {}},
    {"a digit clears the selection", "1EEU5", {.code = "5", .lines = "1×1.000"}},
    {"an added line clears the selection", "1EEU2EE", {.lines = "1×1.000 2×1.000"}},
    // Deleting.
    {"delete takes the last line without a selection", "1EE2EEV", {.lines = "1×1.000"}},
    {"delete takes the selected line", "1EE2EEUUV", {.lines = "2×1.000"}},
    {"delete without lines does nothing", "V", {}},
    // Esc.
    {"Esc clears a code", "12X", {}},
    {"Esc leaves quantity mode", "1E4X", {}},
    {"Esc clears only the selection", "1EEUX", {.lines = "1×1.000"}},
    {"Esc on an empty entry goes on", "1EEX", {.lines = "1×1.000", .left = 1}},
    // Finishing.
    {"Q with nothing pending finishes", "Q", {.finished = 1}},
    {"Q adds the pending line, then finishes", "1E2Q", {.lines = "1×2.000", .finished = 1}},
    {"Q with an empty quantity adds one piece", "1EQ", {.lines = "1×1.000", .finished = 1}},
    {"Q stops at a zero quantity",
     "3E0Q",
     {.mode = Q, .qty = "0", .item = 3, .message = "Количеството не може да бъде 0", .error = true}},
    {"Q stops above the maximum",
     "123E7Q",
     {.mode = Q,
      .qty = "5.000",
      .item = 123,
      .message = "Максималното позволено количество за Бира наливна е 5.000",
      .error = true}},
    {"Q after the refusal finishes once corrected", "3E0Q5Q", {.lines = "3×5.000", .finished = 1}},
    // The Q key that types a comma: the point of a pending quantity, else Q.
    {"the comma key is the point of a pending quantity", "3E2C5E", {.lines = "3×2.500"}},
    {"the comma key twice is one point", "3E2C5C", {.mode = Q, .qty = "2.5", .item = 3}},
    {"the comma key with nothing pending finishes", "C", {.finished = 1}},
    {"the comma key in code mode finishes", "12C", {.code = "12", .finished = 1}},
    {"the comma key on no quantity adds one and finishes", "3EC", {.lines = "3×1.000", .finished = 1}},
    {"the comma key of a whole item's quantity is refused aloud",
     "1E2C5E",
     {.mode = Q, .qty = "2.5", .item = 1, .message = "Хляб бял се продава на цели бройки", .error = true}},
};

TEST(EntryModel, SaleScreenKeySequences) {
    for (const Case& c : kSaleCases) {
        // A new screen for each case, so lines, messages and counters do not carry over.
        FakeScreen screen;
        screen.keys(c.keys);
        check(screen, c.expect, std::string(c.name) + " [" + c.keys + "]");
    }
}

TEST(EntryModel, AFailedLineStopsFinishingAndKeepsTheEntry) {
    FakeScreen screen;
    screen.refuseLines = true;
    // The point on an empty quantity gives "0.", the digits make it 0.25, and Q asks to add the
    // line and then finish.
    screen.keys("3E.25Q");
    check(screen,
          {.mode = Q, .qty = "0.25", .item = 3, .message = "Апаратът не прие реда: отказ", .error = true},
          "refused by the device");
    screen.refuseLines = false;
    // The same Q now succeeds without retyping. A finished count of 1, not 2, shows that the
    // refused attempt did not count.
    screen.keys("Q");
    check(screen, {.lines = "3×0.250", .finished = 1}, "accepted on the next Q");
}

TEST(EntryModel, PlusOnASelectedLineAsksTheScreen) {
    FakeScreen screen;
    screen.keys("2EE1EEUU+");
    EXPECT_EQ(screen.flipped, std::vector<int>{0});
    // The entry's own item comes first: in quantity mode "+" is the pending line's.
    screen.keys("2E+");
    EXPECT_EQ(screen.flipped, std::vector<int>{0});
    EXPECT_TRUE(screen.entry.price2());
}

TEST(EntryModel, ChoosingFromTheSearchIsChoosingACode) {
    FakeScreen screen;
    screen.keys("12");
    // The step goes through the same path as a typed key's. The half-typed "12" must disappear, as
    // the expected code is empty.
    screen.step(screen.entry.choose(screen.catalogue.at("2")));
    check(screen, {.mode = Q, .item = 2}, "chosen");
    // Esc leaves quantity mode first, so the blocked item is chosen from an empty entry.
    screen.keys("X");
    screen.step(screen.entry.choose(screen.catalogue.at("5")));
    check(screen, {.message = "Торта е блокиран за продажба", .error = true}, "blocked");
}

TEST(EntryModel, TheDocumentEditorsRules) {
    // No second price, its own wording for blocked items and for codes a delivery's supplier lacks.
    FakeScreen editor(EntryModel::Rules{false, " е блокиран", ", който да се доставя от доставчик"});
    editor.keys("2E+");
    check(editor, {.mode = Q, .item = 2}, "no second price");
    // The entry is still in quantity mode for item 2, so the 7 is its quantity, not a code. The
    // second line sells one piece, UU selects index 0, and the plus must then pass without a
    // request or a message.
    editor.keys("7EE2EEUU+");
    check(editor, {.selected = 0, .lines = "2×7.000 2×1.000"}, "no line switched");
    EXPECT_TRUE(editor.flipped.empty());
    // This Esc only clears the selection left by UU; the 5 then starts a new code.
    editor.keys("X5E");
    check(editor, {.lines = "2×7.000 2×1.000", .message = "Торта е блокиран", .error = true}, "blocked");
    editor.keys("77E");
    check(editor,
          {.lines = "2×7.000 2×1.000",
           .message = "Няма артикул с код 77, който да се доставя от доставчик",
           .error = true},
          "not found");
}

TEST(EntryModel, TheEditorTakesAnyQuantityAndNamesTheLineItReplaces) {
    // The last argument switches the maximum off: 7 of item 123 is taken although its limit is 5.
    FakeScreen editor(EntryModel::Rules{false, " е блокиран", "", false});
    // The greatest quantity of a sale does not limit a stock document.
    editor.keys("123E7E");
    check(editor, {.lines = "123×7.000"}, "above the sale maximum");
    // The editor says what the item's line holds; the entry goes on to its quantity.
    editor.keys("12");
    // The answer is given by hand, because the fake screen's own look-up never passes the quantity
    // already held. The text appears in the message as given, and the message is no error: the
    // entry moves on to the quantity.
    editor.step(editor.entry.found(editor.catalogue.at("3"), "7.000"));
    check(editor,
          {.mode = Q,
           .item = 3,
           .lines = "123×7.000",
           .message = "Вече има 7.000 — новото количество го заменя"},
          "already there");
    // Choosing while a quantity is pending replaces item 3 by item 1 and adds no line.
    editor.step(editor.entry.choose(editor.catalogue.at("1")));
    check(editor, {.mode = Q, .item = 1, .lines = "123×7.000"}, "a new item clears the notice");
    // An item the screen refuses (another supplier's): the code goes, the reason is said.
    editor.keys("X44");
    editor.step(editor.entry.refuse("Не може в една доставка артикули от различни доставчици (Хлебозавод)"));
    check(editor,
          {.lines = "123×7.000",
           .message = "Не може в една доставка артикули от различни доставчици (Хлебозавод)",
           .error = true},
          "refused");
}

// The amount of the payment and of a service sum: its limits, and the same comma rule as the quantity.
TEST(NumberInput, LimitsAndTheCommaKey) {
    using Outcome = NumberInput::Outcome;
    struct Case {
        const char* name;
        NumberInput input;
        const char* keys; // digits, "." the point, C the comma key, B Backspace
        const char* text;
        // The outcome of the last key only. A key that changes nothing can still report edited, as
        // the ninth digit of the payment does.
        Outcome last;
    };
    // The two differ at their full length: the payment still takes a point after eight digits, the
    // service sum takes none after nine and stops at two decimals.
    const NumberInput payment(8), serviceSum(9, 2, true);
    const Case cases[] = {
        {"eight digits at most", payment, "123456789", "12345678", Outcome::edited},
        {"the point whatever the length", payment, "12345678.", "12345678.", Outcome::edited},
        {"one point", payment, "1..5", "1.5", Outcome::edited},
        {"a point on nothing", payment, ".5", "0.5", Outcome::edited},
        {"the comma key on nothing finishes", payment, "C", "", Outcome::finish},
        {"the comma key of a typed amount is the point", payment, "20C5", "20.5", Outcome::edited},
        {"the comma key after the point does nothing", payment, "20.C", "20.", Outcome::edited},
        {"the comma key after Backspace to nothing finishes", payment, "2BC", "", Outcome::finish},
        {"two decimals at most", serviceSum, "12.345", "12.34", Outcome::edited},
        {"no point beyond the length", serviceSum, "123456789.", "123456789", Outcome::edited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // press() changes the input, so each case works on its own copy.
        NumberInput input = c.input;
        Outcome last = Outcome::none;
        for (const char* k = c.keys; *k != 0; ++k) {
            // Any other character is taken for a digit; unlike keyOf(), this reports no unknown
            // key.
            const EntryKey key = *k == '.'   ? EntryKey::of(EntryKey::Kind::dot)
                                 : *k == 'C' ? EntryKey::of(EntryKey::Kind::commaOrFinish)
                                 : *k == 'B' ? EntryKey::of(EntryKey::Kind::backspace)
                                             : EntryKey::typed(*k - '0');
            last = input.press(key);
        }
        EXPECT_EQ(input.text(), c.text);
        EXPECT_EQ(last, c.last);
    }
    // On an empty amount both finish and Enter end the input; the plus is not a key of this input,
    // so it gives none.
    NumberInput amount(8);
    EXPECT_EQ(amount.press(EntryKey::of(EntryKey::Kind::finish)), Outcome::finish);
    EXPECT_EQ(amount.press(EntryKey::of(EntryKey::Kind::enter)), Outcome::finish);
    EXPECT_EQ(amount.press(EntryKey::of(EntryKey::Kind::plus)), Outcome::none);
}

TEST(EntryModel, QuantityTextHasTheItemsDecimals) {
    EXPECT_EQ(EntryModel::quantityText(5, 3), "5.000");
    // Halves away from zero, on the decimal the double stands for.
    EXPECT_EQ(EntryModel::quantityText(2.5, 0), "3");
    // 0.125 is exact in binary, a true tie: rounding halves to even would give 0.12.
    EXPECT_EQ(EntryModel::quantityText(0.125, 2), "0.13");
    // The double nearest 4.725 lies slightly below it, so rounding the binary value would give
    // 4.72. The expected 4.73 needs the decimal form to be rounded.
    EXPECT_EQ(EntryModel::quantityText(4.725, 2), "4.73");
    EXPECT_EQ(EntryModel::quantityText(1.5, 1), "1.5");
    // Nine decimals are asked for and six come back: the count is capped.
    EXPECT_EQ(EntryModel::quantityText(12, 9), "12.000000");
}

} // namespace
} // namespace tavrik
