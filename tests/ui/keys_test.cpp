#include "key_events.h"
#include "ui/keys.h"

#include <gtest/gtest.h>

namespace tavrik {
namespace {

using test::keyEvent;
using test::physicalLetter;

TEST(Keys, LettersByPhysicalPositionInEveryLayout) {
    struct Case {
        const char* layout;
        int key;
        QString text;
    };
    // The physical Q key: Latin "q", BDS "," (Qt reports the comma key), phonetic "я".
    const Case qKey[] = {{"us", Qt::Key_Q, "q"}, {"bg", Qt::Key_Comma, ","}, {"bg(phonetic)", 0x42f, "я"}};
    for (const Case& c : qKey) {
        const QKeyEvent e = physicalLetter('Q', c.key, c.text);
        EXPECT_TRUE(ui::isLetter(&e, 'Q')) << c.layout;
        EXPECT_FALSE(ui::isLetter(&e, 'S')) << c.layout;
        EXPECT_FALSE(ui::isDot(&e)) << c.layout << ": the Q key must never type a dot";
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

} // namespace
} // namespace tavrik
