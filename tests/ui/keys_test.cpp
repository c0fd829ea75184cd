#include "key_events.h"
#include "ui/keys.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrik {
namespace {

using test::keyEvent;
using test::physicalLetter;

TEST(Keys, LettersByPhysicalPositionInEveryLayout) {
    for (const test::Layout& layout : test::kLayouts) {
        const QKeyEvent e = layout.q.event();
        EXPECT_TRUE(ui::isLetter(&e, 'Q')) << layout.name;
        EXPECT_FALSE(ui::isLetter(&e, 'S')) << layout.name;
    }
    const QKeyEvent s = physicalLetter('S', 0x421, "с");
    EXPECT_TRUE(ui::isLetter(&s, 'S'));
    // Letters outside the till's set are never recognised.
    const QKeyEvent a = physicalLetter('A', Qt::Key_A, "a");
    EXPECT_FALSE(ui::isLetter(&a, 'A'));
    // Without a scan code (some platforms) the Latin key decides.
    const QKeyEvent noScan = keyEvent(Qt::Key_V, "v");
    EXPECT_TRUE(ui::isLetter(&noScan, 'V'));
}

// The character the layout gives is read first: "," and "." are decimal points on whatever key they are;
// the Q key finishes by its place, and where it types the comma (BDS) it is both, for the entry to decide.
TEST(Keys, TheCommaAndTheQKeyInEveryLayout) {
    using Kind = EntryKey::Kind;
    struct Case {
        const char* layout;
        Kind q, comma, period;
    };
    const Case cases[] = {
        {"Latin", Kind::finish, Kind::dot, Kind::dot},
        {"BDS", Kind::commaOrFinish, Kind::commaOrFinish, Kind::dot},
        {"phonetic", Kind::finish, Kind::dot, Kind::dot},
    };
    for (const test::Layout& layout : test::kLayouts) {
        const auto c = std::find_if(std::begin(cases), std::end(cases),
                                    [&](const Case& x) { return std::string(x.layout) == layout.name; });
        ASSERT_NE(c, std::end(cases)) << layout.name;
        const QKeyEvent q = layout.q.event(), comma = layout.comma.event(), period = layout.period.event();
        EXPECT_EQ(ui::entryKeyOf(&q)->kind, c->q) << layout.name;
        EXPECT_EQ(ui::entryKeyOf(&comma)->kind, c->comma) << layout.name;
        EXPECT_EQ(ui::entryKeyOf(&period)->kind, c->period) << layout.name;
        EXPECT_TRUE(ui::isDot(&comma)) << layout.name;
        EXPECT_TRUE(ui::isDot(&period)) << layout.name;
    }
}

TEST(Keys, DotsDigitsAndEnter) {
    // "." and "," on their own keys (the scan codes of the period and comma keys, not letters).
    const QKeyEvent period = keyEvent(Qt::Key_Period, ".", 60);
    const QKeyEvent comma = keyEvent(Qt::Key_Comma, ",", 59);
    const QKeyEvent keypad = keyEvent(Qt::Key_Comma, ",", 91, Qt::KeypadModifier);
    const QKeyEvent unknownKey = keyEvent(Qt::Key_Period, ".");
    EXPECT_TRUE(ui::isDot(&period));
    EXPECT_TRUE(ui::isDot(&comma));
    EXPECT_TRUE(ui::isDot(&keypad));
    EXPECT_TRUE(ui::isDot(&unknownKey));
    const QKeyEvent slash = keyEvent(Qt::Key_Slash, "/", 61);
    EXPECT_FALSE(ui::isDot(&slash));

    const QKeyEvent seven = keyEvent(Qt::Key_7, "7");
    const QKeyEvent keypadSeven = keyEvent(Qt::Key_7, "", 0, Qt::KeypadModifier);
    const QKeyEvent superscriptTwo = keyEvent(Qt::Key_twosuperior, QStringLiteral("\u00b2"));
    const QKeyEvent arabicIndic = keyEvent(0, QStringLiteral("\u0663"));
    EXPECT_EQ(ui::digitOf(&seven), 7);
    EXPECT_EQ(ui::digitOf(&keypadSeven), 7);
    EXPECT_EQ(ui::digitOf(&superscriptTwo), std::nullopt);
    EXPECT_EQ(ui::digitOf(&arabicIndic), std::nullopt);

    const QKeyEvent ret = keyEvent(Qt::Key_Return, "\r");
    const QKeyEvent enter = keyEvent(Qt::Key_Enter, "\r", 0, Qt::KeypadModifier);
    const QKeyEvent space = keyEvent(Qt::Key_Space, " ");
    EXPECT_TRUE(ui::isEnter(&ret));
    EXPECT_TRUE(ui::isEnter(&enter));
    EXPECT_FALSE(ui::isEnter(&space));
}

// The pad's keys by their scan codes, whatever NumLock says: with it off, Qt reports the navigation keys
// (the decimal key is Delete) and no text.
TEST(Keys, TheNumericPadByPhysicalKeyWithNumLockOnAndOff) {
    using platform::PadKey;
    using platform::padScanCode;
    struct Case {
        PadKey pad;
        int numLockOn;
        QString text;
        int numLockOff;
    };
    const Case cases[] = {
        {PadKey::d0, Qt::Key_0, "0", Qt::Key_Insert},      {PadKey::d1, Qt::Key_1, "1", Qt::Key_End},
        {PadKey::d2, Qt::Key_2, "2", Qt::Key_Down},        {PadKey::d3, Qt::Key_3, "3", Qt::Key_PageDown},
        {PadKey::d4, Qt::Key_4, "4", Qt::Key_Left},        {PadKey::d5, Qt::Key_5, "5", Qt::Key_Clear},
        {PadKey::d6, Qt::Key_6, "6", Qt::Key_Right},       {PadKey::d7, Qt::Key_7, "7", Qt::Key_Home},
        {PadKey::d8, Qt::Key_8, "8", Qt::Key_Up},          {PadKey::d9, Qt::Key_9, "9", Qt::Key_PageUp},
        {PadKey::dot, Qt::Key_Comma, ",", Qt::Key_Delete},
    };
    for (const Case& c : cases) {
        const int digit = static_cast<int>(c.pad);
        for (const QKeyEvent& e : {keyEvent(c.numLockOn, c.text, padScanCode(c.pad), Qt::KeypadModifier),
                                   keyEvent(c.numLockOff, {}, padScanCode(c.pad), Qt::KeypadModifier)}) {
            SCOPED_TRACE(e.key());
            if (c.pad == PadKey::dot) {
                EXPECT_TRUE(ui::isDot(&e));
                EXPECT_EQ(ui::digitOf(&e), std::nullopt);
            } else {
                EXPECT_EQ(ui::digitOf(&e), digit);
                EXPECT_FALSE(ui::isDot(&e));
            }
            EXPECT_FALSE(ui::isEnter(&e));
        }
    }
    const QKeyEvent padEnter = keyEvent(Qt::Key_Enter, "\r", padScanCode(PadKey::enter), Qt::KeypadModifier);
    const QKeyEvent padPlus = keyEvent(Qt::Key_Plus, "+", padScanCode(PadKey::plus), Qt::KeypadModifier);
    const QKeyEvent padMinus = keyEvent(Qt::Key_Minus, "-", padScanCode(PadKey::minus), Qt::KeypadModifier);
    EXPECT_TRUE(ui::isEnter(&padEnter));
    EXPECT_TRUE(ui::isPlus(&padPlus));
    EXPECT_FALSE(ui::isMinus(&padPlus));
    EXPECT_TRUE(ui::isMinus(&padMinus));
    EXPECT_FALSE(ui::isPlus(&padMinus));

    // The grey keys beside the pad keep their meaning: Delete, Home and the arrows are no digits or dots.
    for (int key : {Qt::Key_Delete, Qt::Key_Home, Qt::Key_Up, Qt::Key_Insert}) {
        const QKeyEvent grey = keyEvent(key, {}, 0);
        EXPECT_EQ(ui::digitOf(&grey), std::nullopt) << key;
        EXPECT_FALSE(ui::isDot(&grey)) << key;
    }
    // X11 key codes of the grey Delete, Home and Up.
    for (std::uint32_t scan : {119u, 110u, 111u}) {
        const QKeyEvent grey = keyEvent(Qt::Key_Delete, {}, scan);
        EXPECT_EQ(ui::digitOf(&grey), std::nullopt) << scan;
        EXPECT_FALSE(ui::isDot(&grey)) << scan;
    }
}

// The entry's meaning of a key: the pad's keys count as the pad whatever NumLock says, so its decimal key
// (Delete with NumLock off) is a dot and never removes a line, and its 8 (Up) is a digit.
TEST(Keys, WhatAKeyMeansToTheEntry) {
    using platform::PadKey;
    using platform::padScanCode;
    using Kind = EntryKey::Kind;
    struct Case {
        const char* name;
        QKeyEvent event;
        std::optional<Kind> kind;
        int digit = 0;
    };
    const Case cases[] = {
        {"7", keyEvent(Qt::Key_7, "7"), Kind::digit, 7},
        {"pad 8, NumLock off", keyEvent(Qt::Key_Up, {}, padScanCode(PadKey::d8), Qt::KeypadModifier),
         Kind::digit, 8},
        {"pad dot, NumLock off", keyEvent(Qt::Key_Delete, {}, padScanCode(PadKey::dot), Qt::KeypadModifier),
         Kind::dot},
        {"pad +", keyEvent(Qt::Key_Plus, "+", padScanCode(PadKey::plus), Qt::KeypadModifier), Kind::plus},
        {"pad Enter", keyEvent(Qt::Key_Enter, "\r", padScanCode(PadKey::enter), Qt::KeypadModifier),
         Kind::enter},
        {"Backspace", keyEvent(Qt::Key_Backspace, {}), Kind::backspace},
        {"grey Delete", keyEvent(Qt::Key_Delete, {}, 119), Kind::remove},
        {"V", physicalLetter('V', Qt::Key_V, "v"), Kind::remove},
        {"grey Up", keyEvent(Qt::Key_Up, {}, 111), Kind::up},
        {"Down", keyEvent(Qt::Key_Down, {}), Kind::down},
        {"Escape", keyEvent(Qt::Key_Escape, {}), std::nullopt},
        {"Q", physicalLetter('Q', Qt::Key_Q, "q"), Kind::finish},
        {"BDS Q", physicalLetter('Q', Qt::Key_Comma, ","), Kind::commaOrFinish},
        {"F2", keyEvent(Qt::Key_F2, {}), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto key = ui::entryKeyOf(&c.event);
        ASSERT_EQ(key.has_value(), c.kind.has_value()) << c.name;
        if (!key) continue;
        EXPECT_EQ(key->kind, *c.kind) << c.name;
        EXPECT_EQ(key->digit, c.digit) << c.name;
    }
}

} // namespace
} // namespace tavrik
