/*
 * Tests how zk::StringTable parses key/value string files and answers lookups. The helper utf16
 * builds the same text in several byte encodings. The helper parseBytes runs the parser on those
 * raw bytes; when parsing fails it reports the parser's error as a test failure and hands back an
 * empty table, so the later expectations in the test still run. The cases cover byte encodings and
 * byte-order marks, lookup and escape rules, empty and malformed files, and loading from disk.
 */
#include "zk/StringTable.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Writes each UTF-16 unit as two bytes, high byte first when bigEndian, optionally preceded by the
// byte-order mark for that order. Example: u"A" big-endian with mark gives FE FF 00 41, and
// little-endian without mark gives 41 00.
std::string utf16(const std::u16string& s, bool bigEndian, bool bom) {
    std::string out;
    if (bom) out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : s) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

zk::StringTable parseBytes(const std::string& bytes) {
    std::string error;
    // The string's chars are reinterpreted as unsigned bytes without copying, so the span is only
    // valid while bytes lives.
    auto t = zk::StringTable::parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), &error);
    EXPECT_TRUE(t) << error;
    return t.value_or(zk::StringTable{});
}

} // namespace

TEST(StringTable, TableOfFiles) {
    const std::string body = "/* Title of the window */\n\"Window\" = \"Fenêtre\";\n// line comment\n\"Quote \\\"x\\\"\" = \"Tab\\there\\nline\";\n";
    // The UTF-16 body has a different comment from the UTF-8 body, but the same two entries, so
    // one set of expectations fits every encoding.
    const std::u16string body16 = u"/* c */\n\"Window\" = \"Fen\u00eatre\";\n\"Quote \\\"x\\\"\" = \"Tab\\there\\nline\";\n";
    const std::pair<const char*, std::string> files[] = {
        {"UTF-8", body},
        {"UTF-8 with mark", "\xEF\xBB\xBF" + body},
        {"UTF-16 big-endian with mark", utf16(body16, true, true)},
        {"UTF-16 little-endian with mark", utf16(body16, false, true)},
        {"UTF-16 little-endian without mark", utf16(body16, false, false)},
    };
    // Each encoding, with or without a mark, must give exactly two entries; comments of either
    // style add none.
    for (const auto& [name, bytes] : files) {
        const auto t = parseBytes(bytes);
        EXPECT_EQ(t.size(), 2u) << name;
        EXPECT_EQ(t.lookup("Window"), "Fenêtre") << name;
        // The key's escaped quotes and the value's \t and \n escapes must come out as a real
        // quote, tab and newline.
        EXPECT_EQ(t.lookup("Quote \"x\""), "Tab\there\nline") << name;
    }
}

TEST(StringTable, LookupRules) {
    const auto t = parseBytes(
        "\"Result\" = \"Passed\";\n"
        "\"Lone\";\n"                 // stands for "Lone" = "Lone";
        "Unquoted = value;\n"
        "\"Twice\" = \"first\";\n\"Twice\" = \"second\";\n"
        "\"Escapes\" = \"\\U00e9\\101\\\\\";\n"
        "\"Empty\" = \"\";\n");
    EXPECT_EQ(t.lookup("Result"), "Passed");
    // A key given alone, with no value, maps to itself.
    EXPECT_EQ(t.lookup("Lone"), "Lone");
    EXPECT_EQ(t.lookup("Unquoted"), "value");
    // When a key appears twice, the later assignment wins.
    EXPECT_EQ(t.lookup("Twice"), "second");
    EXPECT_EQ(t.lookup("Escapes"), "éA\\");
    EXPECT_EQ(t.lookup("Empty"), "");
    // A missing key stands for itself.
    EXPECT_EQ(t.lookup("Not in the table %@"), "Not in the table %@");
    // find tells a missing key (nullopt) apart from a key that is present with an empty value;
    // lookup cannot, because it answers the key itself when missing.
    EXPECT_EQ(t.find("Not in the table %@"), std::nullopt);
    EXPECT_EQ(t.find("Empty"), std::optional<std::string>(""));
    EXPECT_EQ(zk::StringTable{}.lookup(""), "");
}

TEST(StringTable, EmptyAndMalformedFiles) {
    // A file that is empty, or holds only a comment, is valid and gives an empty table.
    EXPECT_TRUE(parseBytes("").empty());
    EXPECT_TRUE(parseBytes("/* nothing but a comment */\n").empty());
    // Missing semicolon, missing '=', a non-string value, an unterminated quote, an unterminated
    // comment and a missing key must each fail, with an error that mentions "string table".
    for (const char* bad : {"\"a\" = \"b\"", "\"a\" \"b\";", "\"a\" = (x, y);", "\"open = \"b\";", "/* open", "= \"b\";"}) {
        std::string error;
        EXPECT_FALSE(zk::StringTable::parse(std::string_view(bad), &error)) << bad;
        EXPECT_NE(error.find("string table"), std::string::npos) << bad << ": " << error;
    }
}

TEST(StringTable, LoadFromFile) {
    zk::test::TempDir dir;
    // The file is written as UTF-16 little-endian with a mark, so load must detect the encoding
    // from the bytes on disk.
    zk::test::writeBytes(dir.file("Localizable.strings"), utf16(u"\"Hello\" = \"Hallo\";", false, true));
    std::string error;
    auto t = zk::StringTable::load(dir.file("Localizable.strings"), &error);
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(t->lookup("Hello"), "Hallo");
    EXPECT_FALSE(zk::StringTable::load(dir.file("missing.strings"), &error));
    // When the file cannot be loaded, the error text must name the path it tried.
    EXPECT_NE(error.find("missing.strings"), std::string::npos);
}
