/*
 * Tests the property list reader and writer in binary, XML and OpenStep form. An external Python
 * script writes reference files and then checks our rewrites of them. Hand-built binary lists test
 * truncation and damaged structures, and file tests cover writing, refusals and kept permissions.
 * Tables of OpenStep and XML text give the expected value or a fragment of the error. Every decode
 * here goes through plist::decode or readFile, which detect the format; the tests check that
 * detected format.
 */
#include "zk/PropertyList.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>

using zk::Value;
namespace plist = zk::plist;

namespace {

// Serves as both the filter on the oracle's file names and the set of formats each value is
// rewritten in; OpenStep is not among them.
const std::vector<std::string> kOracleFormats = {"binary", "xml"};

// Gives the same spelling the oracle uses in its file names, so the detected format can be
// compared with the name's middle part. The "?" after the switch covers a value outside the three
// enumerators.
std::string formatName(plist::Format f) {
    switch (f) {
    case plist::Format::Binary: return "binary";
    case plist::Format::XML: return "xml";
    case plist::Format::OpenStep: return "openstep";
    }
    return "?";
}

// Wraps the bytes in a span so the byte overload of decode is chosen, rather than the string
// overload the text tables use.
plist::DecodeResult decodeBytes(const zk::Data& b) { return plist::decode(std::span<const std::uint8_t>(b)); }

// Assembles a binary property list from raw object bytes, with the trailer
// fields open to damage.
struct RawBplist {
    // Raw bytes of each object, laid end to end after the header in index order, so reference i
    // points at objects[i] unless offsetOverride says otherwise.
    std::vector<zk::Data> objects;
    // Number of bytes in each offset-table entry; it is also written into the trailer.
    unsigned offsetSize = 2;
    unsigned refSize = 1;
    std::uint64_t top = 0;
    // When unset, build writes the real object count; a set value lets a test claim more objects
    // than the table holds.
    std::optional<std::uint64_t> numObjects;
    std::optional<std::uint64_t> tableOffset;
    std::vector<std::uint64_t> offsetOverride;  // replaces the computed offsets when set

    // Lays out the 8-byte header, the objects, the offset table and a 32-byte trailer: six zero
    // bytes, the two size bytes, then object count, top index and table offset as 8-byte
    // big-endian numbers.
    zk::Data build() const {
        zk::Data out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<std::uint64_t> offsets;
        for (const auto& o : objects) {
            // The first object always starts at 8, just past the header.
            offsets.push_back(out.size());
            out.insert(out.end(), o.begin(), o.end());
        }
        if (!offsetOverride.empty()) offsets = offsetOverride;
        // The table still starts right after the last object when the offsets are overridden, so
        // only the entries are wrong.
        const std::uint64_t table = out.size();
        for (auto o : offsets)
            for (unsigned i = offsetSize; i-- > 0;) out.push_back(static_cast<std::uint8_t>(o >> (8 * i)));
        out.insert(out.end(), 6, 0);
        out.push_back(static_cast<std::uint8_t>(offsetSize));
        out.push_back(static_cast<std::uint8_t>(refSize));
        auto put64 = [&](std::uint64_t v) {
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        put64(numObjects.value_or(objects.size()));
        put64(top);
        put64(tableOffset.value_or(table));
        return out;
    }
};

} // namespace

// Reads each oracle file and checks its detected format, rewrites it in both formats and reads
// that back. The script then checks our files, and a few values are spot-checked by hand.
TEST(PropertyListOracle, AgreesWithPlistlibBothWays) {
    zk::test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string python = ZK_PYTHON3;
    const std::string oracle = ZK_PLIST_ORACLE;
    // The script must first fill the directory with its case files; a non-zero status stops the
    // test before any reading.
    auto w = zk::test::runCommand(python + " " + oracle + " write " + dir.path());
    ASSERT_EQ(w.status, 0) << w.output;

    int cases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".plist")) continue;
        // "integers.binary.plist" loses its six-character ".plist" to give stem "integers.binary",
        // whose part after the last dot, "binary", is the source format.
        const std::string stem = name.substr(0, name.size() - 6);  // <case>.<format>
        const std::string source = stem.substr(stem.rfind('.') + 1);
        if (std::find(kOracleFormats.begin(), kOracleFormats.end(), source) == kOracleFormats.end()) continue;
        auto r = plist::readFile(entry.path().string());
        ASSERT_TRUE(r) << name << ": " << r.error;
        EXPECT_EQ(formatName(r.format), source) << name;
        for (const auto& target : kOracleFormats) {
            // The ".ours" suffix keeps these outputs out of the ".plist" filter if the running
            // directory iteration happens to see them.
            const std::string out = dir.file(stem + "." + target + ".ours");
            if (target == "binary") zk::test::writeBytes(out, plist::encodeBinary(*r.value));
            else if (target == "xml") zk::test::writeBytes(out, plist::encodeXML(*r.value));
            // Our own output must read back to the same value.
            auto again = plist::readFile(out);
            ASSERT_TRUE(again) << out << ": " << again.error;
            EXPECT_EQ(*again.value, *r.value) << out;
        }
        ++cases;
    }
    // Guards against passing with nothing tested, as when the script writes no files or the name
    // filter drops every one.
    EXPECT_GT(cases, 10);
    std::string formats;
    for (const auto& f : kOracleFormats) formats += " " + f;
    // The script gets the directory and the format names as separate arguments; only its exit
    // status and output are checked here.
    auto c = zk::test::runCommand(python + " " + oracle + " check " + dir.path() + formats);
    EXPECT_EQ(c.status, 0) << c.output;

    // Spot checks of what the table holds, read from plistlib's own files.
    auto ints = plist::readFile(dir.file("integers.binary.plist"));
    ASSERT_TRUE(ints);
    // Values above the signed 64-bit range must keep their unsigned flag so they survive as
    // uint64.
    EXPECT_EQ(ints.value->operator[]("u64_max").toUInt64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(ints.value->operator[]("above_i64").integer()->isUnsigned);
    EXPECT_EQ(ints.value->operator[]("i64_min").toInt(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ints.value->operator[]("minus_one").toInt(), -1);
    auto uni = plist::readFile(dir.file("unicode.binary.plist"));
    ASSERT_TRUE(uni);
    EXPECT_EQ(uni.value->operator[]("emoji 😀").toString(), "grinning 😀 face");
    auto dates = plist::readFile(dir.file("dates.binary.plist"));
    ASSERT_TRUE(dates);
    // Seconds 0 is the reference instant; the OpenStep test shows Date{0} printing as 2001-01-01
    // 00:00:00 +0000, and toUnix converts to Unix seconds.
    EXPECT_EQ(dates.value->at(0).date().seconds, 0.0);
    EXPECT_EQ(dates.value->at(1).date().toUnix(), -14182940.0);

    // UIDs are read (as the customary one-key dictionary), never refused.
    auto uid = plist::readFile(dir.file("uid.binary.extra"));
    ASSERT_TRUE(uid) << uid.error;
    EXPECT_EQ(uid.value->operator[]("ref")["CF$UID"].toInt(), 7);
    EXPECT_EQ(uid.value->operator[]("big")["CF$UID"].toInt(), 70000);
}

TEST(PropertyListBinary, RoundTripsValuesBuiltInMemory) {
    // Holds one value of each kind the binary writer handles, including uint64 max and an empty
    // array and dictionary, so equality after decoding covers them all.
    Value v = Value::dictionary({
        {"int", -5},
        {"u64", static_cast<unsigned long long>(std::numeric_limits<std::uint64_t>::max())},
        {"real", 0.1},
        {"date", zk::Date{-1234.5}},
        {"data", zk::Data{1, 2, 3}},
        {"text", "naïve"},
        {"list", Value::array({true, false, Value::array(), Value::dictionary()})},
    });
    const zk::Data bytes = plist::encodeBinary(v);
    auto r = decodeBytes(bytes);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.format, plist::Format::Binary);
    EXPECT_EQ(*r.value, v);

    // Null members are left out; a lone string of 15 or more units uses the long count form.
    Value withNull = Value::array({Value(), "123456789012345", Value()});
    auto r2 = decodeBytes(plist::encodeBinary(withNull));
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2.value, Value::array({"123456789012345"}));
}

// Every prefix from 6 bytes up to one byte short of the whole must be refused with a non-empty
// error.
TEST(PropertyListBinary, EveryTruncationFailsCleanly) {
    Value v = Value::dictionary({{"a", Value::array({1, 2.5, "x", zk::Data{9}})}, {"b", "long string here!!"}});
    const zk::Data bytes = plist::encodeBinary(v);
    // Shorter than the "bplist" magic, the bytes are plain text (an unquoted word).
    for (std::size_t n = 6; n < bytes.size(); ++n) {
        // Cast because iterator arithmetic takes a signed difference.
        zk::Data cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        auto r = decodeBytes(cut);
        EXPECT_FALSE(r) << "length " << n;
        EXPECT_FALSE(r.error.empty());
    }
}

TEST(PropertyListBinary, DamagedStructuresGiveClearErrors) {
    // Pairs a hand-built list with a fragment that must appear in the error, so each case checks
    // which check fired and not just that decoding failed.
    struct Case {
        const char* name;
        RawBplist raw;
        const char* expected;  // part of the error text
    };
    // A valid leaf object; the sound list at the end shows it decoding to "a".
    const zk::Data str{0x51, 'a'};
    std::vector<Case> cases;
    {   // An array that holds itself.
        RawBplist r;
        r.objects = {{0xA1, 0x00}};
        cases.push_back({"self cycle", r, "cycle"});
    }
    {   // Two arrays that hold each other.
        RawBplist r;
        r.objects = {{0xA1, 0x01}, {0xA1, 0x00}};
        cases.push_back({"two-step cycle", r, "cycle"});
    }
    {   // A reference past the object count.
        RawBplist r;
        r.objects = {{0xA1, 0x05}};
        cases.push_back({"bad reference", r, "out of range"});
    }
    {   // An offset that points into the offset table.
        RawBplist r;
        r.objects = {str};
        r.offsetOverride = {200};
        cases.push_back({"bad offset", r, "offset"});
    }
    {   // A count of 2^64 - 1 elements.
        RawBplist r;
        r.objects = {{0xAF, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}};
        cases.push_back({"huge array count", r, "count"});
    }
    {   // Data whose length runs past the object area.
        RawBplist r;
        r.objects = {{0x4F, 0x12, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}};
        cases.push_back({"huge data length", r, "past"});
    }
    {   // A UTF-16 string count whose byte length would overflow.
        RawBplist r;
        r.objects = {{0x6F, 0x13, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
        cases.push_back({"huge string count", r, "past"});
    }
    {   // An object count larger than the offset table.
        RawBplist r;
        r.objects = {str};
        r.numObjects = std::numeric_limits<std::uint64_t>::max();
        // The trailer claims uint64 max objects while the table holds one entry, so the decoder
        // must compare the count with the table before allocating.
        cases.push_back({"huge object count", r, "object count"});
    }
    {   // Offset table placed past the end.
        RawBplist r;
        r.objects = {str};
        // 2^30 lies far beyond this file of 44 bytes (8 header, 2 object, 2 table, 32 trailer).
        r.tableOffset = 1u << 30;
        cases.push_back({"table past end", r, "offset table"});
    }
    {   // Top object out of range.
        RawBplist r;
        r.objects = {str};
        // With a single object only index 0 exists, so top 3 is out of range.
        r.top = 3;
        cases.push_back({"top object", r, "top object"});
    }
    {   // Zero-sized references.
        RawBplist r;
        r.objects = {str};
        r.refSize = 0;
        cases.push_back({"reference size", r, "reference size"});
    }
    {   // A dictionary keyed by an integer.
        RawBplist r;
        r.objects = {{0xD1, 0x01, 0x02}, {0x10, 0x05}, str};
        cases.push_back({"integer key", r, "key"});
    }
    {   // Unknown marker.
        RawBplist r;
        r.objects = {{0x70}};
        cases.push_back({"unknown marker", r, "marker"});
    }
    {   // A 16-byte integer beyond 64 bits.
        RawBplist r;
        r.objects = {{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}};
        cases.push_back({"128-bit integer", r, "integer"});
    }
    {   // Arrays shared so that the tree doubles at every level (2^40 leaves).
        // Object i references object i + 1 twice, so 41 objects describe a tree of 2^40 leaves;
        // the decoder must refuse with "expands" instead of building it.
        RawBplist r;
        for (unsigned i = 0; i < 40; ++i)
            r.objects.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
        r.objects.push_back(str);
        cases.push_back({"expanding graph", r, "expands"});
    }
    {   // Nesting deeper than any real list.
        RawBplist r;
        // References need two bytes, as 2000 objects exceed one-byte indexes; they are written
        // high byte then low byte, so a reference to 300 is 0x01 0x2C.
        r.refSize = 2;
        for (unsigned i = 0; i < 2000; ++i)
            r.objects.push_back({0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
        r.objects.push_back(str);
        cases.push_back({"deep nesting", r, "deep"});
    }
    // Every case must fail, and its message must contain the expected fragment; the name and full
    // error are printed on mismatch.
    for (const auto& c : cases) {
        auto r = decodeBytes(c.raw.build());
        EXPECT_FALSE(r) << c.name;
        EXPECT_NE(r.error.find(c.expected), std::string::npos) << c.name << ": " << r.error;
    }

    // The same builder makes a sound list when nothing is damaged.
    RawBplist good;
    // Referencing one object twice with no cycle is allowed and expands to two copies of "a".
    good.objects = {{0xA2, 0x01, 0x01}, str};
    auto ok = decodeBytes(good.build());
    ASSERT_TRUE(ok) << ok.error;
    EXPECT_EQ(*ok.value, Value::array({"a", "a"}));
}

// Covers writing and reading a file, refusing missing paths and non-regular files, leaving no
// stray files, and keeping an existing file's mode in every format.
TEST(PropertyListFiles, WriteThenReadAndMissingFiles) {
    zk::test::TempDir dir;
    const Value v = Value::dictionary({{"k", "v"}, {"n", 3}});
    std::string error;
    ASSERT_TRUE(plist::writeFile(dir.file("a.plist"), v, plist::Format::Binary, &error)) << error;
    auto r = plist::readFile(dir.file("a.plist"));
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(*r.value, v);
    EXPECT_FALSE(plist::readFile(dir.file("missing.plist")));
    // The parent folders do not exist, so the write must fail and fill in the error text.
    EXPECT_FALSE(plist::writeFile(dir.file("no/such/folder/a.plist"), v, plist::Format::Binary, &error));
    EXPECT_FALSE(error.empty());
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

    // Things that are not regular files are refused without blocking.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    auto fifo = plist::readFile(dir.file("fifo"));
    EXPECT_FALSE(fifo);
    EXPECT_NE(fifo.error.find("not a regular file"), std::string::npos) << fifo.error;
    // A directory path is refused too.
    EXPECT_FALSE(plist::readFile(dir.path()));

    // Every format through the file helpers; an existing file keeps its mode.
    for (auto f : {plist::Format::XML, plist::Format::Binary, plist::Format::OpenStep}) {
        ::chmod(dir.file("a.plist").c_str(), 0640);
        ASSERT_TRUE(plist::writeFile(dir.file("a.plist"), v, f, &error)) << error;
        struct stat st {};
        ASSERT_EQ(::stat(dir.file("a.plist").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        auto back = plist::readFile(dir.file("a.plist"));
        ASSERT_TRUE(back) << back.error;
        EXPECT_EQ(back.format, f);
        // OpenStep turns the integer 3 into the string "3", so only the format is checked for it.
        if (f != plist::Format::OpenStep) {
            EXPECT_EQ(*back.value, v);
        }
    }
}

TEST(PropertyListXML, ReadsUtf16Documents) {
    const std::u16string doc = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>\u00e9t\u00e9 \U0001F600</string></plist>";
    // FF FE marks little-endian UTF-16; each unit is then written low byte first. The emoji is
    // already two units (a surrogate pair) in the u16string.
    std::string bytes = "\xFF\xFE";
    for (char16_t u : doc) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    auto r = plist::decode(bytes);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.format, plist::Format::XML);
    EXPECT_EQ(*r.value, Value("été 😀"));
}

namespace {

struct TextCase {
    std::string input;
    // An empty optional means the input must fail; a present one must decode to exactly that
    // value.
    std::optional<Value> expected;  // nothing: the input must be refused
    std::string errorPart;          // part of the error text when refused
};

// Each input goes through format detection, so a success must also report the expected format. A
// refusal must carry errorPart, and an unexpected success prints what was decoded.
void runTextCases(const std::vector<TextCase>& cases, plist::Format format) {
    for (const auto& c : cases) {
        auto r = plist::decode(c.input);
        if (c.expected) {
            ASSERT_TRUE(r) << c.input << ": " << r.error;
            EXPECT_EQ(r.format, format) << c.input;
            EXPECT_EQ(*r.value, *c.expected) << c.input;
        } else {
            EXPECT_FALSE(r) << c.input << " gave " << (r.value ? r.value->debugString() : "");
            EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << c.input << ": " << r.error;
        }
    }
}

} // namespace

TEST(PropertyListOpenStep, TableOfCases) {
    // Shortens the many nested dictionary literals in the table below.
    const auto dict = [](std::initializer_list<std::pair<const std::string, Value>> items) { return Value::dictionary(items); };
    // Unquoted numbers stay strings, and a repeated key keeps its last value. Top-level "key =
    // value;" pairs without braces read as a dictionary. \U takes four hex digits, and octal \101
    // is 'A'. A lone high surrogate becomes U+FFFD. 100000 open parentheses must fail on depth,
    // not overflow the stack, and errors give the line number.
    std::vector<TextCase> cases = {
        {"{ a = b; \"c d\" = \"e\\nf\"; }", dict({{"a", "b"}, {"c d", "e\nf"}}), ""},
        {"( 1, two, \"three\", )", Value::array({"1", "two", "three"}), ""},
        {"<0fbd 7777 ab>", Value(zk::Data{0x0f, 0xbd, 0x77, 0x77, 0xab}), ""},
        {"\"key\" = \"value\"; // comment\n/* block\n comment */ k2 = v2;", dict({{"key", "value"}, {"k2", "v2"}}), ""},
        {"{ nested = { list = ( (), {}, <> ); }; }",
         dict({{"nested", dict({{"list", Value::array({Value::array(), Value::dictionary(), Value(zk::Data{})})}})}}), ""},
        {"\"\\U00e9\\u00E8 \\101\\t\\\\ \\\" \\'\"", Value("éè A\t\\ \" '"), ""},
        {"\"\\UD83D\\UDE00\"", Value("😀"), ""},
        {"\"\\UD83D alone\"", Value("\xEF\xBF\xBD alone"), ""},
        {"'single quoted'", Value("single quoted"), ""},
        {"\"\"", Value(""), ""},
        {"{}", Value::dictionary(), ""},
        {"()", Value::array(), ""},
        {"\xEF\xBB\xBF{a=b;}", dict({{"a", "b"}}), ""},
        {"path/to:file-1.0_$+", Value("path/to:file-1.0_$+"), ""},
        {"\"Grüße\" = \"日本\";", dict({{"Grüße", "日本"}}), ""},
        {"{ a = 1; a = 2; }", dict({{"a", "2"}}), ""},
        {"{ a = b }", std::nullopt, "';' expected"},
        {"{ a b; }", std::nullopt, "'=' expected"},
        {"( a b )", std::nullopt, "',' or ')'"},
        {"\"unterminated", std::nullopt, "unterminated quoted"},
        {"<0g>", std::nullopt, "bad character"},
        {"<abc>", std::nullopt, "odd number"},
        {"<ab", std::nullopt, "unterminated data"},
        {"/* open", std::nullopt, "unterminated comment"},
        {"a b", std::nullopt, "unexpected text"},
        {"", std::nullopt, "no value"},
        {"   // only a comment\n", std::nullopt, "no value"},
        {"{ a = (", std::nullopt, "unterminated array"},
        {"{ a = b;", std::nullopt, "unterminated dictionary"},
        {"@", std::nullopt, "unexpected character"},
        {"\"a\";", std::nullopt, "'=' expected"},
        {std::string(100000, '('), std::nullopt, "nesting too deep"},
        {"{\n a = b;\n c = ;\n}", std::nullopt, "line 3"},
    };
    runTextCases(cases, plist::Format::OpenStep);

    // UTF-16 text with a byte-order mark, both byte orders.
    const std::u16string text = u"{ k = \"\u00e9t\u00e9\"; }";
    // The same text is encoded with the FE FF (big-endian) and the FF FE (little-endian) mark;
    // both must give the same dictionary.
    for (bool big : {true, false}) {
        std::string bytes = big ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t u : text) {
            const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            bytes += big ? std::string{hi, lo} : std::string{lo, hi};
        }
        auto r = plist::decode(bytes);
        ASSERT_TRUE(r) << r.error;
        EXPECT_EQ(*r.value, dict({{"k", "été"}}));
    }
}

TEST(PropertyListOpenStep, WritesWhatItReads) {
    const Value strings = Value::dictionary({
        {"plain", "word"},
        {"spaces and \"quotes\"", "line\nbreak\ttab\\slash"},
        {"", Value::array({"", "//not a comment", "a/*b", "ünï", "\x01\x7f"})},
        {"data", zk::Data{0, 1, 2, 3, 4, 255}},
        {"nested", Value::dictionary({{"empty", Value::array()}, {"none", Value::dictionary()}})},
    });
    // Includes an empty key, comment-like text, non-ASCII, control bytes and every data byte
    // pattern, so the writer's quoting and escaping are all exercised on the way back.
    const std::string text = plist::encodeOpenStep(strings);
    auto r = plist::decode(text);
    ASSERT_TRUE(r) << r.error << "\n" << text;
    EXPECT_EQ(r.format, plist::Format::OpenStep);
    EXPECT_EQ(*r.value, strings) << text;

    // Kinds the format lacks come back as their text.
    const Value kinds = Value::dictionary({{"flag", true}, {"off", false}, {"n", -5}, {"r", 2.5}, {"d", zk::Date{0}}});
    auto k = plist::decode(plist::encodeOpenStep(kinds));
    ASSERT_TRUE(k) << k.error;
    EXPECT_EQ(*k.value, Value::dictionary({{"flag", "YES"}, {"off", "NO"}, {"n", "-5"}, {"r", "2.5"},
                                           {"d", "2001-01-01 00:00:00 +0000"}}));
}

TEST(PropertyListXML, TableOfCases) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    const std::string tail = "</plist>";
    const auto doc = [&](const std::string& body) { return head + body + tail; };
    std::string deep = head;
    // 600 nested arrays must be refused; only the general "XML property list" prefix is checked
    // for this case.
    for (int i = 0; i < 600; ++i) deep += "<array>";
    for (int i = 0; i < 600; ++i) deep += "</array>";
    deep += tail;
    // Integers allow hex and surrounding whitespace, while string whitespace is kept. 2^64 is a
    // bad integer, while one below the signed minimum is out of range. Nested entity definitions
    // are refused.
    std::vector<TextCase> cases = {
        {doc("<integer>0x1F</integer>"), Value(31), ""},
        {doc("<integer> -42 </integer>"), Value(-42), ""},
        {doc("<integer>-9223372036854775808</integer>"), Value(static_cast<long long>(INT64_MIN)), ""},
        {doc("<real>+1.5</real>"), Value(1.5), ""},
        {doc("<real>-inf</real>"), Value(-std::numeric_limits<double>::infinity()), ""},
        {doc("<string>a &amp; b &lt; c &#x263A;</string>"), Value("a & b < c ☺"), ""},
        {doc("<string><![CDATA[<raw> & text]]></string>"), Value("<raw> & text"), ""},
        {doc("<string>  </string>"), Value("  "), ""},
        {doc("<string/>"), Value(""), ""},
        {doc("<date>2001-01-01T00:01:00Z</date>"), Value(zk::Date{60}), ""},
        {doc("<data>Zm9v\n  YmFy</data>"), Value(zk::Data{'f', 'o', 'o', 'b', 'a', 'r'}), ""},
        {doc("<dict><!-- note --><key>k</key><true/><key>e</key><dict/></dict>"),
         Value::dictionary({{"k", true}, {"e", Value::dictionary()}}), ""},
        {"<plist><array><false/></array></plist>", Value::array({false}), ""},
        {"<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
         "<plist><string>&b;&b;&b;</string></plist>",
         std::nullopt, "entity"},
        {doc("<dict><key>a</key></dict>"), std::nullopt, "without a value"},
        {doc("<dict><string>a</string></dict>"), std::nullopt, "where a <key> belongs"},
        {doc("<integer>12x</integer>"), std::nullopt, "bad integer"},
        {doc("<integer>18446744073709551616</integer>"), std::nullopt, "bad integer"},
        {doc("<integer>-9223372036854775809</integer>"), std::nullopt, "out of range"},
        {doc("<integer></integer>"), std::nullopt, "bad integer"},
        {doc("<real>one</real>"), std::nullopt, "bad real"},
        {doc("<data>!!</data>"), std::nullopt, "Base64"},
        {doc("<date>2020-13-01T00:00:00Z</date>"), std::nullopt, "bad date"},
        {doc("<foo/>"), std::nullopt, "unknown element"},
        {doc("<string>a</string><string>b</string>"), std::nullopt, "more than one"},
        {doc("<string><b>x</b></string>"), std::nullopt, "unexpected element"},
        {doc(""), std::nullopt, "no value"},
        {head + "<string>a", std::nullopt, "XML property list"},
        {deep, std::nullopt, "XML property list"},
    };
    runTextCases(cases, plist::Format::XML);
}

TEST(PropertyListXML, EscapesSurviveARoundTrip) {
    // The key tests escaping in element names' content, and "\x07" is a control character XML 1.0
    // cannot carry.
    const Value v = Value::dictionary({{"a<&>b", "x & y < z > w\r\n\tend"}, {"ctl", std::string("bell\x07")}});
    auto r = plist::decode(plist::encodeXML(v));
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ((*r.value)["a<&>b"].toString(), "x & y < z > w\r\n\tend");
    // XML 1.0 cannot carry most control characters: they become U+FFFD.
    EXPECT_EQ((*r.value)["ctl"].toString(), "bell\xEF\xBF\xBD");
}
