#include "zk/PropertyList.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

using zk::Value;
namespace plist = zk::plist;

namespace {

const std::vector<std::string> kOracleFormats = {"binary"};

std::string formatName(plist::Format f) {
    switch (f) {
    case plist::Format::Binary: return "binary";
    case plist::Format::XML: return "xml";
    case plist::Format::OpenStep: return "openstep";
    }
    return "?";
}

plist::DecodeResult decodeBytes(const zk::Data& b) { return plist::decode(std::span<const std::uint8_t>(b)); }

// Assembles a binary property list from raw object bytes, with the trailer
// fields open to damage.
struct RawBplist {
    std::vector<zk::Data> objects;
    unsigned offsetSize = 2;
    unsigned refSize = 1;
    std::uint64_t top = 0;
    std::optional<std::uint64_t> numObjects;
    std::optional<std::uint64_t> tableOffset;
    std::vector<std::uint64_t> offsetOverride;  // replaces the computed offsets when set

    zk::Data build() const {
        zk::Data out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<std::uint64_t> offsets;
        for (const auto& o : objects) {
            offsets.push_back(out.size());
            out.insert(out.end(), o.begin(), o.end());
        }
        if (!offsetOverride.empty()) offsets = offsetOverride;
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

TEST(PropertyListOracle, AgreesWithPlistlibBothWays) {
    zk::test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string python = ZK_PYTHON3;
    const std::string oracle = ZK_PLIST_ORACLE;
    auto w = zk::test::runCommand(python + " " + oracle + " write " + dir.path());
    ASSERT_EQ(w.status, 0) << w.output;

    int cases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".plist")) continue;
        const std::string stem = name.substr(0, name.size() - 6);  // <case>.<format>
        const std::string source = stem.substr(stem.rfind('.') + 1);
        if (std::find(kOracleFormats.begin(), kOracleFormats.end(), source) == kOracleFormats.end()) continue;
        auto r = plist::readFile(entry.path().string());
        ASSERT_TRUE(r) << name << ": " << r.error;
        EXPECT_EQ(formatName(r.format), source) << name;
        for (const auto& target : kOracleFormats) {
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
    EXPECT_GT(cases, 10);
    std::string formats;
    for (const auto& f : kOracleFormats) formats += " " + f;
    auto c = zk::test::runCommand(python + " " + oracle + " check " + dir.path() + formats);
    EXPECT_EQ(c.status, 0) << c.output;

    // Spot checks of what the table holds, read from plistlib's own files.
    auto ints = plist::readFile(dir.file("integers.binary.plist"));
    ASSERT_TRUE(ints);
    EXPECT_EQ(ints.value->operator[]("u64_max").toUInt64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(ints.value->operator[]("above_i64").integer()->isUnsigned);
    EXPECT_EQ(ints.value->operator[]("i64_min").toInt(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ints.value->operator[]("minus_one").toInt(), -1);
    auto uni = plist::readFile(dir.file("unicode.binary.plist"));
    ASSERT_TRUE(uni);
    EXPECT_EQ(uni.value->operator[]("emoji 😀").toString(), "grinning 😀 face");
    auto dates = plist::readFile(dir.file("dates.binary.plist"));
    ASSERT_TRUE(dates);
    EXPECT_EQ(dates.value->at(0).date().seconds, 0.0);
    EXPECT_EQ(dates.value->at(1).date().toUnix(), -14182940.0);

    // UIDs are read (as the customary one-key dictionary), never refused.
    auto uid = plist::readFile(dir.file("uid.binary.extra"));
    ASSERT_TRUE(uid) << uid.error;
    EXPECT_EQ(uid.value->operator[]("ref")["CF$UID"].toInt(), 7);
    EXPECT_EQ(uid.value->operator[]("big")["CF$UID"].toInt(), 70000);
}

TEST(PropertyListBinary, RoundTripsValuesBuiltInMemory) {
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

TEST(PropertyListBinary, EveryTruncationFailsCleanly) {
    Value v = Value::dictionary({{"a", Value::array({1, 2.5, "x", zk::Data{9}})}, {"b", "long string here!!"}});
    const zk::Data bytes = plist::encodeBinary(v);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        zk::Data cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        auto r = decodeBytes(cut);
        EXPECT_FALSE(r) << "length " << n;
        EXPECT_FALSE(r.error.empty());
    }
}

TEST(PropertyListBinary, DamagedStructuresGiveClearErrors) {
    struct Case {
        const char* name;
        RawBplist raw;
        const char* expected;  // part of the error text
    };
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
        cases.push_back({"huge object count", r, "object count"});
    }
    {   // Offset table placed past the end.
        RawBplist r;
        r.objects = {str};
        r.tableOffset = 1u << 30;
        cases.push_back({"table past end", r, "offset table"});
    }
    {   // Top object out of range.
        RawBplist r;
        r.objects = {str};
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
        RawBplist r;
        for (unsigned i = 0; i < 40; ++i)
            r.objects.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
        r.objects.push_back(str);
        cases.push_back({"expanding graph", r, "expands"});
    }
    {   // Nesting deeper than any real list.
        RawBplist r;
        r.refSize = 2;
        for (unsigned i = 0; i < 2000; ++i)
            r.objects.push_back({0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
        r.objects.push_back(str);
        cases.push_back({"deep nesting", r, "deep"});
    }
    for (const auto& c : cases) {
        auto r = decodeBytes(c.raw.build());
        EXPECT_FALSE(r) << c.name;
        EXPECT_NE(r.error.find(c.expected), std::string::npos) << c.name << ": " << r.error;
    }

    // The same builder makes a sound list when nothing is damaged.
    RawBplist good;
    good.objects = {{0xA2, 0x01, 0x01}, str};
    auto ok = decodeBytes(good.build());
    ASSERT_TRUE(ok) << ok.error;
    EXPECT_EQ(*ok.value, Value::array({"a", "a"}));
}

TEST(PropertyListFiles, WriteThenReadAndMissingFiles) {
    zk::test::TempDir dir;
    const Value v = Value::dictionary({{"k", "v"}, {"n", 3}});
    std::string error;
    ASSERT_TRUE(plist::writeFile(dir.file("a.plist"), v, plist::Format::Binary, &error)) << error;
    auto r = plist::readFile(dir.file("a.plist"));
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(*r.value, v);
    EXPECT_FALSE(plist::readFile(dir.file("missing.plist")));
    EXPECT_FALSE(plist::writeFile(dir.file("no/such/folder/a.plist"), v, plist::Format::Binary, &error));
    EXPECT_FALSE(error.empty());
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}
