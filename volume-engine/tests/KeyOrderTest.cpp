// Key order of the catalog and extents trees: the lower-case table against
// the fixture builder's independent table (itself checked against
// fsck.hfsplus), name pairs in the format's order, HFS names in the Mac Roman
// order and the HFS Plus decomposition.
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include "hfsfix/HfsUnicode.h"
#include "zk/engine/engine_utilities.h"
#include "zk/engine/key_order.h"

using namespace zk::engine;

TEST(KeyOrder, LowerCaseTableAgreesWithTheFixtureBuilderOverTheWholeBMP)
{
    int differences = 0;
    for (unsigned u = 0; u < 0x10000; ++u) {
        const char16_t mine = hfsPlusFoldUnit(char16_t(u));
        const char16_t truth = hfsfix::hfsFoldUnit(char16_t(u));
        if (mine != truth && ++differences < 10)
            ADD_FAILURE() << std::hex << "U+" << u << " folds to " << unsigned(mine)
                          << ", expected " << unsigned(truth);
    }
    EXPECT_EQ(differences, 0);
}

TEST(KeyOrder, NamePairsOrderAsTheFormatRequires)
{
    struct Case {
        std::u16string a, b;
        int caseFolding;    // expected compareUnicode on HFS Plus
        int binary;         // expected on HFSX
    } cases[] = {
        {u"a", u"A", 0, 1},
        {u"ab", u"AB", 0, 1},
        {u"abc", u"ab", 1, 1},
        {u"ab", u"abc", -1, -1},
        {u"", u"", 0, 0},
        {u"a\u200Cb", u"ab", 0, 1},           // ignorable unit skipped
        {u"a\uFEFFb", u"AB", 0, 1},
        {u"ab", u"ac", -1, -1},
        {u"e\u0301", u"E\u0301", 0, 1},        // decomposed accents fold like letters
        {u"e\u0301", u"f", -1, -1},            // the accent follows its letter
        {u"e\u0301", u"e", 1, 1},
        {u"\u00C6", u"\u00E6", 0, -1},         // AE ligature folds
        {u"\u0391", u"\u03B1", 0, -1},         // Greek capital alpha
        {u"\u0410", u"\u0430", 0, -1},         // Cyrillic A
        {u"\uFF21", u"\uFF41", 0, -1},         // fullwidth A
        {std::u16string(u"a\u0000", 2), u"az", 1, -1},   // NUL folds to 0xFFFF: last
        {u"Z", u"a", 1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareUnicode(c.a, c.b, false), c.caseFolding)
            << hfsfix::utf16ToUtf8(c.a) << " / " << hfsfix::utf16ToUtf8(c.b);
        EXPECT_EQ(compareUnicode(c.b, c.a, false), -c.caseFolding);
        EXPECT_EQ(compareUnicode(c.a, c.b, true), c.binary)
            << hfsfix::utf16ToUtf8(c.a) << " / " << hfsfix::utf16ToUtf8(c.b);
    }
}

TEST(KeyOrder, CatalogAndExtentKeys)
{
    // Parent first, then names, then the lengths (names equal but for an
    // ignorable unit still differ as keys).
    EXPECT_LT(compareLrgCatRecs({16, u"ab"}, {16, u"ac"}, false), 0);
    EXPECT_EQ(compareLrgCatRecs({16, u"ab"}, {16, u"AB"}, false), 0);
    EXPECT_LT(compareLrgCatRecs({15, u"z"}, {16, u"ab"}, false), 0);
    EXPECT_GT(compareLrgCatRecs({0x80000000u, u""}, {0x7FFFFFFFu, u"z"}, false), 0);
    EXPECT_LT(compareLrgCatRecs({16, u"ab"}, {16, u"a\u200Cb"}, false), 0);
    EXPECT_GT(compareLrgCatRecs({16, u"a"}, {16, u"A"}, true), 0);

    EXPECT_LT(compareLrgExtRecs({5, 0x00, 900}, {5, 0xFF, 0}), 0);
    EXPECT_GT(compareLrgExtRecs({0x80000000u, 0, 0}, {0x7FFFFFFFu, 0xFF, 9}), 0);
    EXPECT_LT(compareLrgExtRecs({5, 0, 10}, {5, 0, 500}), 0);
    EXPECT_EQ(compareLrgExtRecs({5, 0, 10}, {5, 0, 500}, true), 0);
    EXPECT_EQ(compareSmlExtRecs({5, 0, 10}, {5, 0, 500}, true), 0);
    EXPECT_LT(compareSmlExtRecs({5, 0, 10}, {5, 0, 500}), 0);
}

TEST(KeyOrder, MacRomanOrderIsCaseInsensitiveAndDiacriticSensitive)
{
    EXPECT_EQ(relStringMacRoman("abc", "ABC"), 0);
    EXPECT_LT(relStringMacRoman("ab", "abc"), 0);
    EXPECT_LT(relStringMacRoman("a", "b"), 0);
    // a-diaeresis (0x8A) and A-diaeresis (0x80) are one letter that sorts
    // after a and before b.
    EXPECT_EQ(relStringMacRoman("\x8A", "\x80"), 0);
    EXPECT_LT(relStringMacRoman("a", "\x8A"), 0);
    EXPECT_LT(relStringMacRoman("\x8A", "b"), 0);
    EXPECT_NE(relStringMacRoman("a", "\x88"), 0);   // a-grave differs from a
    EXPECT_LT(compareSmlCatRecs({1, "zz"}, {2, "a"}), 0);
    EXPECT_EQ(compareSmlCatRecs({2, "zz"}, {2, "a"}, true), 0);
    // Upper- and lower-case letters share their rank, nothing else does below 0x80.
    for (int c = 'A'; c <= 'Z'; ++c)
        EXPECT_EQ(macRomanOrder(uint8_t(c)), macRomanOrder(uint8_t(c + 32)));
}

TEST(KeyOrder, DecompositionMatchesTheFixtureBuilder)
{
    const char* names[] = {
        "Caf\xC3\xA9",                    // e-acute
        "\xC3\x85ngstr\xC3\xB6m",         // A-ring, o-diaeresis
        "\xED\x95\x9C\xEA\xB8\x80",       // Hangul syllables
        "\xE2\x84\xAB",                   // Angstrom sign: left as it is (U+2000-U+2FFF)
        "\xEF\xA4\x80",                   // CJK compatibility ideograph: left composed
        "plain.txt",
        "\xE1\xB8\x95",                   // e-macron-grave
    };
    for (const char* name : names) {
        std::u16string mine;
        ASSERT_TRUE(hfsPlusDecompose(name, mine)) << name;
        EXPECT_EQ(mine, hfsfix::hfsDecompose(name)) << name;
    }
    std::u16string out;
    EXPECT_FALSE(hfsPlusDecompose("bad\xC3", out));
    EXPECT_FALSE(hfsPlusDecompose(std::string(256, 'x'), out));
}

TEST(EngineUtilities, PascalStringsAndNames)
{
    uint8_t dst[256] = {};
    dst[0] = 250;
    uint8_t src[11] = {10, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    mergeStr255(dst, src);
    EXPECT_EQ(dst[0], 255);
    EXPECT_EQ(dst[251], '0');
    EXPECT_EQ(dst[255], '4');
    mergeStr255(dst, src);
    EXPECT_EQ(dst[0], 255);

    HFSUniStr255 name;
    const uint8_t roman[] = {5, 'C', 'a', 'f', 0x8E, '!'};   // 0x8E: e-acute in Mac Roman
    mergeToUniStr255(name, roman);
    EXPECT_EQ(std::u16string(name.view()), u"Cafe\u0301!");
    uint8_t back[256] = {};
    EXPECT_EQ(mergeFromUniStr255(back, name), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back + 1), back[0]), "Caf\x8E!");

    HFSUniStr255 cjk;
    cjk.length = 1;
    cjk.unicode[0] = 0x65E5;
    EXPECT_EQ(mergeFromUniStr255(back, cjk), kNameNotConvertible);
    EXPECT_EQ(back[0], 0);

    uint8_t buffer[4] = {1, 2, 3, 4};
    ClearMemory(buffer, 0);
    EXPECT_EQ(buffer[0], 1);
    ClearMemory(buffer, 4);
    EXPECT_EQ(buffer[3], 0);
}

TEST(EngineUtilities, RandomAndStopwatch)
{
    EXPECT_EQ(getRandom(1, 1, 0xFFFF), 1);
    EXPECT_EQ(getRandom(0, 9, 0), 0);
    EXPECT_EQ(getRandom(0, 9, 0xFFFF), 9);
    for (int i = 0; i < 200; ++i) {
        const int16_t v = getRandom(0, 9);
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 9);
    }
    static uint64_t now = 0;
    Stopwatch watch;
    watch.clock = [] { return now; };
    now = 0x1'0000'0010ull;
    const uint32_t start = watch.setTimer();
    now += 250;
    EXPECT_EQ(watch.getTimer(start), 250u);
    now = 0x2'0000'0001ull;   // the high word moved on
    EXPECT_EQ(watch.getTimer(start), 0xFFFFFFFFu);
}

TEST(KeyOrder, DecompositionOfEveryBmpCharacterIsTheUnicode32One)
{
    int differences = 0;
    for (char32_t c = 1; c < 0x10000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string utf8;
        if (c < 0x80) {
            utf8 = char(c);
        } else if (c < 0x800) {
            utf8 = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
        } else {
            utf8 = {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
        }
        std::u16string mine;
        ASSERT_TRUE(hfsPlusDecompose(utf8, mine)) << std::hex << unsigned(c);
        // The format's decomposition is frozen at Unicode 3.2: characters
        // assigned later are stored as they are.
        UVersionInfo age;
        u_charAge(UChar32(c), age);
        const bool known = age[0] < 3 || (age[0] == 3 && age[1] <= 2);
        const std::u16string expected = known ? hfsfix::hfsDecompose(utf8)
                                              : std::u16string(1, char16_t(c));
        if (mine != expected && ++differences < 10)
            ADD_FAILURE() << "U+" << std::hex << unsigned(c);
    }
    EXPECT_EQ(differences, 0);
}
