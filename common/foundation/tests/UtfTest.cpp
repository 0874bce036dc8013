#include "zk/Utf.h"

#include <gtest/gtest.h>

TEST(Utf, ConversionsAndRepairs) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } pairs[] = {
        {"", u""}, {"plain", u"plain"}, {"été", u"\u00e9t\u00e9"}, {"日本", u"\u65e5\u672c"}, {"😀!", u"\U0001F600!"},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(zk::utf::utf8ToUtf16(p.utf8), p.utf16) << p.utf8;
        EXPECT_EQ(zk::utf::utf16ToUtf8(p.utf16), p.utf8) << p.utf8;
        EXPECT_TRUE(zk::utf::isValidUtf8(p.utf8));
    }
    // Malformed UTF-8: stray continuation, overlong form, encoded surrogate,
    // truncated sequence, beyond U+10FFFF. Each bad byte becomes U+FFFD.
    const std::pair<std::string, std::string> bad[] = {
        {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"x\xE6\x97", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [in, repaired] : bad) {
        EXPECT_FALSE(zk::utf::isValidUtf8(in));
        EXPECT_EQ(zk::utf::utf16ToUtf8(zk::utf::utf8ToUtf16(in)), repaired);
    }
    EXPECT_TRUE(zk::utf::isValidUtf8("\xEF\xBF\xBD"));  // a real U+FFFD is fine
    // Unpaired surrogates in UTF-16.
    EXPECT_EQ(zk::utf::utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(zk::utf::utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
    // Byte forms, with an odd trailing byte.
    const std::uint8_t be[] = {0x00, 0x41, 0x00, 0xE9, 0x42};
    EXPECT_EQ(zk::utf::utf16BytesToUtf8(be, true), "Aé\xEF\xBF\xBD");
    const std::uint8_t le[] = {0x41, 0x00, 0xE9, 0x00};
    EXPECT_EQ(zk::utf::utf16BytesToUtf8(le, false), "Aé");
    EXPECT_TRUE(zk::utf::isAscii("abc~"));
    EXPECT_FALSE(zk::utf::isAscii("é"));
}
