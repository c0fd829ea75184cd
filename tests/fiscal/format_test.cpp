/*
 * Pins down the conversions between raw device bytes and program values: CP1251 text, numbers,
 * dates, amounts, split fields and status bits, plus the collector that cuts one answer frame out
 * of a byte stream. The conversion tests pass literals straight to the functions, with no link,
 * clock or thread. Much of the weight lies on bad input, which must give a fixed fallback ("?", 0
 * or an empty optional) and not a partial reading. The collector is the stateful piece: bytes are
 * fed first, then its result and frame are read, and restart() readies it for another round.
 */
#include "fiscal/answer.h"
#include "fiscal/cp1251.h"
#include "fiscal/device.h"
#include "fiscal/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tavrik {
namespace {

TEST(Cp1251, EncodesCyrillicAndTheMappedPunctuation) {
    EXPECT_EQ(cp1251Encode("Хляб №5 – 1€"),
              (Bytes{0xD5, 0xEB, 0xFF, 0xE1, 0x20, 0xB9, 0x35, 0x20, 0x96, 0x20, 0x31, 0x88}));
    EXPECT_EQ(cp1251Encode("ў”"), (Bytes{0x3F, 0x3F})); // other Windows-1251 characters are left out
    EXPECT_EQ(cp1251Encode("АаЯяЁё„“—«»"),
              (Bytes{0xC0, 0xE0, 0xDF, 0xFF, 0xA8, 0xB8, 0x84, 0x93, 0x97, 0xAB, 0xBB}));
    // Malformed UTF-8 (a lone continuation byte, a truncated sequence) is one "?" per bad byte.
    EXPECT_EQ(cp1251Encode(std::string("a\x80z\xD0", 4)), (Bytes{'a', 0x3F, 'z', 0x3F}));
}

TEST(Cp1251, DecodesEveryByte) {
    EXPECT_EQ(cp1251Decode(Bytes{0xD5, 0xEB, 0xFF, 0xE1, 0x20, 0xB9, 0x88, 0x96}), "Хляб №€–");
    // Bytes 0x80..0xBF without a mapping become "?"; a decode/encode round trip keeps every mapped byte.
    EXPECT_EQ(cp1251Decode(Bytes{0x80, 0xA0, 0xBF}), "???");
    // Each byte must decode to exactly one character, or the size check fails. A result of 0x3F is
    // skipped because it stands both for an unmapped byte and for "?" itself.
    for (int b = 0; b < 256; ++b) {
        const Bytes one{static_cast<std::uint8_t>(b)};
        const Bytes back = cp1251Encode(cp1251Decode(one));
        ASSERT_EQ(back.size(), 1U) << b;
        if (back[0] != 0x3F) {
            EXPECT_EQ(back[0], b);
        }
    }
}

TEST(DeviceFormat, HexAndNumbers) {
    EXPECT_EQ(hex(48), "30h");
    EXPECT_EQ(hex(0x4A), "4Ah");
    EXPECT_EQ(hex(5), "05h");
    EXPECT_EQ(hex(0x1234), "1234h");
    // Four bytes, high nibble first, each 0x30 plus the nibble: F becomes 0x3F, not the letter
    // 'F'.
    EXPECT_EQ(hexDigits(0x01FD), (Bytes{0x30, 0x31, 0x3F, 0x3D}));
    EXPECT_EQ(hexDigits(0x2C), (Bytes{0x30, 0x30, 0x32, 0x3C}));
    EXPECT_DOUBLE_EQ(toNum("+0012.50"), 12.5);
    EXPECT_DOUBLE_EQ(toNum(" -3.5 "), -3.5);
    // A comma spoils the whole text: the result is 0, not the 12 before it.
    EXPECT_DOUBLE_EQ(toNum("12,50"), 0);
    EXPECT_DOUBLE_EQ(toNum("1e999"), 0); // never infinity
    EXPECT_EQ(toInt("  007  "), 7);
    EXPECT_EQ(toInt("-111024"), -111024);
    EXPECT_EQ(toInt("abc"), 0);
    EXPECT_EQ(toInt(""), 0);
    EXPECT_EQ(toInt("99999999999999999999999"), 0);
    EXPECT_EQ(amount2(4.4), "4.40");
    EXPECT_EQ(amount2(-4.4), "-4.40");
    // An amount that rounds to zero must lose its minus sign too.
    EXPECT_EQ(amount2(-0.001), "0.00");
    // The double nearest to 2.005 lies slightly below it, so printing it directly with two
    // decimals would give 2.00.
    EXPECT_EQ(amount2(2.005), "2.01"); // half away from zero on the cent
    EXPECT_EQ(quantity3(2.5), "2.500");
    // Seven digits is a minimum width: longer numbers stay whole.
    EXPECT_EQ(padNumber(42), "0000042");
    EXPECT_EQ(padNumber(123456789), "123456789");
}

TEST(DeviceFormat, ItemNameAndTextLine) {
    // itemName trims the ends, while textLine keeps them, so there the final line feed survives as
    // a space.
    EXPECT_EQ(itemName("  Хляб\tбял\n", 22), "Хляб бял");
    EXPECT_EQ(textLine("  Хляб\tбял\n", 22), "  Хляб бял ");
    // Thirty Cyrillic characters are cut to their first 22, whole characters.
    const std::string thirty = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЬЮЯ";
    EXPECT_EQ(itemName(thirty, 22), "АБВГДЕЖЗИЙКЛМНОПРСТУФХ");
    // The limit counts characters, not UTF-8 bytes: these 22 letters take 44 bytes.
    EXPECT_EQ(charCount(itemName(thirty, 22)), 22U);
    EXPECT_EQ(textLine("ab", 36), "ab");
    // The bytes that frame a command, other control bytes and the field separators become spaces.
    EXPECT_EQ(itemName("Хляб\x01\x04\x05бял\x03", 22), "Хляб   бял");
    // The second argument names extra characters to blank out. Nothing is trimmed, so 0x7F and
    // 0x1B leave two spaces at the end.
    EXPECT_EQ(frameText("a,b\tc\x7f\x1b", ","), "a b c  ");
    EXPECT_EQ(lastChars("12345678901", 7), "5678901");
    EXPECT_EQ(lastChars("123", 7), "123");
}

TEST(DeviceFormat, ParseDeviceDate) {
    const struct {
        const char* text;
        const char* want; // nullptr: none
    } cases[] = {
        {"05-03-24 09:07:00 DST", "2024-03-05 09:07:00"},
        {"5-3-24 9:07:00", "2024-03-05 09:07:00"},
        {"0\t31-12-26  23:59:59\t", "2026-12-31 23:59:59"},
        {"дата 01-02-03 4:5:6 край", "2003-02-01 04:05:06"},
        {"", nullptr},
        {"05-03-2024 09:07:00", nullptr},
        {"05-03-24T09:07:00", nullptr},
        {"05-03-24 09:07", nullptr},
    };
    // The date is day-month-year with a two-digit year put in the 2000s, and it may sit anywhere
    // in the text. One-digit parts are padded; a four-digit year, a "T" or missing seconds give no
    // date.
    for (const auto& c : cases) {
        const auto got = parseDeviceDate(c.text);
        if (c.want) {
            EXPECT_EQ(got.value_or("none"), c.want) << c.text;
        } else {
            // *got is evaluated just when the check fails, and then it holds a value.
            EXPECT_FALSE(got.has_value()) << c.text << " gave " << *got;
        }
    }
}

TEST(DeviceFormat, SplitAroundSeparatorsAndWhiteSpace) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitAround("a , b,c", ","), (V{"a", "b", "c"}));
    EXPECT_EQ(splitAround("a,,b", ","), (V{"a", "", "b"}));
    EXPECT_EQ(splitAround("", ","), (V{""}));
    EXPECT_EQ(splitAround("a b", ","), (V{"a b"}));
    // A tab is white space and a separator at once: a run of tabs is one separator.
    EXPECT_EQ(splitAround("FP-700X\t\t 1.0 ,x", ",\t"), (V{"FP-700X", "1.0", "x"}));
    // Here every tab counts, so empty fields keep their position, even after the last tab.
    EXPECT_EQ(splitTrimmed("0\t\t 5 \t", '\t'), (V{"0", "", "5", ""}));
}

TEST(DeviceRecords, AnswerBitsAndText) {
    // Bits count from the lowest: 0x02 in byte 1 is bit 1, 0x08 in byte 2 is bit 3.
    Answer a{cp1251Encode("  Хляб \r\n"), Bytes{0x80, 0x02, 0x08}};
    EXPECT_EQ(a.text(), "Хляб");
    EXPECT_TRUE(a.bit(1, 1));
    EXPECT_TRUE(a.bit(2, 3));
    EXPECT_FALSE(a.bit(2, 2));
    EXPECT_FALSE(a.bit(3, 0)); // beyond the status bytes
    EXPECT_FALSE(Answer{}.bit(0, 0));
}

TEST(DeviceRecords, ReportTotalsJsonHasEveryGroup) {
    // Three sums fill a to c, and the other groups must still appear as 0.0. Comparing the dumped
    // text fixes the key order as well.
    const ReportTotals r{"0042", 12.5, {1.5, 2, 9}};
    EXPECT_EQ(
        r.toJson().dump(),
        R"({"z_num":"0042","total":12.5,"a":1.5,"b":2.0,"c":9.0,"d":0.0,"e":0.0,"f":0.0,"g":0.0,"h":0.0})");
}

TEST(ByteCollector, PicksTheFrameOutOfTheStream) {
    ByteCollector c;
    const Bytes in{0x16, 0xAA, 0x16, 0x01, 0x15, 0x16, 0x03, 0x01, 0x03};
    EXPECT_EQ(c.feed(in.data(), 3), 2U); // two SYN, garbage ignored
    EXPECT_FALSE(c.settled());
    EXPECT_EQ(c.feed(in.data() + 3, in.size() - 3), 0U); // NAK and SYN inside a frame are data
    EXPECT_EQ(c.result(), ByteCollector::Result::answer);
    EXPECT_EQ(c.frame(), (Bytes{0x01, 0x15, 0x16, 0x03}));
    // Just 0xAA counts as skipped. The first 0x03 closed the frame, so the 0x01 0x03 after it is
    // neither collected nor counted.
    EXPECT_EQ(c.skipped(), 1U);

    ByteCollector overflow;
    const Bytes start{0x01};
    overflow.feed(start.data(), 1);
    // With the 0x01 already fed, this makes maxAnswer + 1 bytes without a closing 0x03.
    const Bytes junk(ByteCollector::maxAnswer, 0x41);
    overflow.feed(junk.data(), junk.size());
    EXPECT_EQ(overflow.result(), ByteCollector::Result::overflow);
}

TEST(ByteCollector, PassesOverFramesTheFilterRejects) {
    ByteCollector c;
    // True means "pass over": both 'o' frames are set aside, the 'n' frame settles the collector,
    // and the 'x' frame after it is ignored.
    c.setFilter([](const Bytes& f) { return f.size() > 1 && f[1] == 'o'; }); // "old" frames
    const Bytes in{0x01, 'o', 0x03, 0x16, 0xAA, 0x01, 'o', 'o', 0x03, 0x01, 'n', 0x03, 0x01, 'x', 0x03};
    EXPECT_EQ(c.feed(in.data(), in.size()), 1U); // the SYN between old frames still counts
    EXPECT_EQ(c.result(), ByteCollector::Result::answer);
    EXPECT_EQ(c.frame(), (Bytes{0x01, 'n', 0x03}));
    EXPECT_EQ(c.passedOver().size(), 2U);
    c.restart();
    EXPECT_FALSE(c.settled());
    EXPECT_TRUE(c.passedOver().empty());
    // Outside a frame 0x15 settles the collector as a NAK; inside one it is plain data.
    const Bytes nak{0x15};
    c.feed(nak.data(), 1);
    EXPECT_EQ(c.result(), ByteCollector::Result::nak);
}

TEST(Format, CountsAndAmountsAreReadExactly) {
    EXPECT_EQ(parseCount(" 0000042 ").value_or(-1), 42);
    EXPECT_EQ(parseCount("0").value_or(-1), 0);
    for (const char* bad : {"", " ", "-1", "+1", "4 2", "42a", "0x10", "1.0", "99999999999999999999"})
        EXPECT_FALSE(parseCount(bad).has_value()) << bad;

    // Extra decimals pass if they are zeros: "4.7200" is 472 cents, but "1.234" is refused, not
    // rounded. In "-0.05" the sign must survive a whole part of zero.
    const std::pair<const char*, std::int64_t> good[] = {
        {"8.5", 850}, {"8.50", 850}, {" 12 ", 1200},  {"+0.05", 5},          {"-0.05", -5},
        {".5", 50},   {"7.", 700},   {"4.7200", 472}, {"-1234.56", -123456}, {"0", 0},
    };
    for (auto [text, cents] : good)
        EXPECT_EQ(parseAmountCents(text).value_or(-999), cents) << text;
    for (const char* bad : {"", ".", "-", "+.", "1,50", "1.234", "1.2.3", "1e3", "0x10", "12 3", "--1",
                            "999999999999999999999"})
        EXPECT_FALSE(parseAmountCents(bad).has_value()) << bad;
}

TEST(Format, NibbleBytesReadBack) {
    EXPECT_EQ(readHexDigits(hexDigits(0x01FD), 0).value_or(0), 0x01FDU);
    EXPECT_EQ(readHexDigits(Bytes{0x00, 0x3F, 0x3F, 0x3F, 0x3F}, 1).value_or(0), 0xFFFFU);
    // 0x40 is one past 0x3F, the highest nibble byte.
    EXPECT_FALSE(readHexDigits(Bytes{0x30, 0x30, 0x40, 0x30}, 0).has_value());
    EXPECT_FALSE(readHexDigits(Bytes{0x30, 0x30, 0x30}, 0).has_value());
    // A start beyond the end gives no value, just like too few bytes.
    EXPECT_FALSE(readHexDigits(Bytes{0x30, 0x30, 0x30, 0x30}, 5).has_value());
}

} // namespace
} // namespace tavrik
