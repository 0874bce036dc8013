// Every fixture the builder writes must check clean with fsck.hfsplus and read
// back byte for byte with sleuthkit.
#include "hfsfix/Build.h"
#include "hfsfix/HfsUnicode.h"
#include "testkit/Oracle.h"
#include "testkit/TempDir.h"
#include "testkit/Verify.h"

#include <gtest/gtest.h>

#include <functional>

using hfsfix::Manifest;
using hfsfix::pattern;

namespace {

// Pairs what the builder reports it wrote (offsets, sizes, node IDs) with what the oracles found.
struct Checked {
    hfsfix::BuildInfo info;
    testkit::VerifyReport report;
};

// Builds, checks with fsck, lists with fls and reads every fork back.
Checked buildAndVerify(const Manifest& m, const testkit::TempDir& dir, bool expectFsckOk = true)
{
    Checked c;
    // Every build in a test writes to the same vol.img in the given folder, so a second build
    // overwrites the first.
    std::string img = dir.file("vol.img");
    c.info = hfsfix::build(m, img);
    c.report = testkit::verifyImage(img, m, testkit::VerifyOptions::of(c.info));
    // Turning this off lets a test expect fsck to complain and then inspect the text itself.
    if (expectFsckOk) {
        EXPECT_TRUE(c.report.fsck.ok) << c.report.fsck.text;
    }
    EXPECT_TRUE(c.report.listed);
    EXPECT_TRUE(c.report.missing.empty() && c.report.unexpected.empty() && c.report.differing.empty())
        << c.report.summary();
    // fls shows the catalog node IDs the builder gave.
    for (const auto& [path, cnid] : c.info.cnids) {
        // The listing holds only paths below the root, so the root is not looked up. Every other
        // path must show the node ID the builder recorded.
        if (path == "/") continue;
        auto it = c.report.inodes.find(testkit::storedPath(path));
        EXPECT_TRUE(it != c.report.inodes.end() && it->second == cnid) << path;
    }
    return c;
}

// Each file gets a distinct seed and a size of i * 37 % 3000 bytes: file 0 is empty, file 81 has
// 2997 bytes and file 82 wraps to 34. The long names make every catalog record large, so a few
// hundred files need many catalog nodes.
void addMany(Manifest& m, const std::string& folder, int count, std::uint32_t seed)
{
    for (int i = 0; i < count; ++i)
        m.addFile(folder + "/file number " + std::to_string(i) + " with a longer name to fill nodes",
                  pattern(seed + std::uint32_t(i), std::size_t(i * 37 % 3000)));
}

// One named manifest factory; its name becomes the test's parameter name.
struct Case {
    const char* name;
    std::function<Manifest()> make;
};

// Baseline content that several cases reuse: nested folders, an empty file, a file with a resource
// fork, a file of exactly 4096 bytes and an empty folder.
Manifest plain()
{
    Manifest m;
    m.addFolder("/Documents/Letters");
    m.addFile("/Documents/Letters/note.txt", std::string("Dear reader,\n"));
    m.addFile("/Documents/empty", hfsfix::Bytes{});
    m.addFile("/photo.raw", pattern(1, 300000)).resourceFork(pattern(2, 5000));
    m.addFile("/Documents/exact-block", pattern(3, 4096));
    m.addFolder("/Empty Folder");
    return m;
}

const std::vector<Case>& cases()
{
    // A function-local static, so the same vector answers cases().size() at registration, the name
    // generator and every test body.
    static const std::vector<Case> all = {
        {"PlainFilesAndFolders", plain},
        {"HfsxUnicodeAndCaseOnlyNames", [] {
             Manifest m;
             // HFSX keeps names that differ only in case apart, so README, readme and ReadMe, and
             // the folders Sub and sub, can all exist. Without HFSX the builder refuses such
             // pairs, as RefusesWhatTheFormatCannotHold checks.
             m.hfsx = true;
             m.addFolder("/Mixed/Sub/Deeper");
             m.addFolder("/Mixed/sub");
             m.addFile("/Mixed/README", std::string("upper"));
             m.addFile("/Mixed/readme", std::string("lower"));
             m.addFile("/Mixed/ReadMe", std::string("camel"));
             m.addFile("/Mixed/Ünïcödé", std::string("decomposes"));
             m.addFile("/Mixed/Sub/Ω and ω", std::string("greek"));
             m.addFile("/Mixed/Sub/日本語", std::string("kept"));
             return m;
         }},
        {"CaseFoldingOrderOfManyScripts", [] {
             Manifest m;
             // Each name is also its file's contents, so a file read back under the wrong name
             // fails the data comparison.
             for (const char* n : {"apple", "Banana", "ähnlich", "Zebra", "zz", "Æther", "ßtraße", "Ωmega", "αlpha",
                                   "Жук", "ёлка", "Ђак", "ıi", "İ dot", "Łódź", "Œuvre", "emoji 😀", "\u2126 ohm",
                                   "Ⅻ twelve", "Ｆull", "ａbc", "zero\u200dwidth", "_under", "1 first", "~tilde",
                                   // letters without decompositions whose folded forms sit far away
                                   "\u019D x", "\u019F x", "\u01AA x", "\u01A6 x", "\u01E4 x", "\u01F2 x",
                                   "\u018E x", "\u01C5 x", "\u0186 x", "\u0460 x", "\u04C3 x", "\u0531 x",
                                   "\u10A0 x", "\u24B6 x"})
                 m.addFile(std::string("/") + n, std::string(n));
             return m;
         }},
        {"FileOfMoreThanEightExtents", [] {
             Manifest m;
             // HFS+ fork records hold eight extents, so 20 data fragments and 11 resource
             // fragments both need overflow records.
             m.addFile("/fragmented", pattern(4, 200000)).fragments(20);
             m.addFile("/rsrc", std::string("x")).resourceFork(pattern(5, 90000)).resourceFragments(11);
             m.addFile("/placed", pattern(6, 30000)).fragmented({{1500, 2}, {1200, 3}, {1700, 1}, {1800, 2}});
             return m;
         }},
        {"FragmentedCatalogWithIndexNodes", [] {
             Manifest m;
             // Twelve fragments likewise exceed the eight extents of the catalog file's own fork
             // record.
             m.catalogPlacement.fragments = 12;
             m.catalogMinNodes = 48;
             addMany(m, "/many", 400, 100);
             return m;
         }},
        {"LargeExtendedAttribute", [] {
             Manifest m;
             m.addFolder("/tagged");
             // Puts large attributes on the folder and small ones on the file; verifyImage
             // compares only attributes it can read inline.
             m.xattr("/tagged", "com.example.big", pattern(7, 50000));
             m.xattr("/tagged", "com.example.also-big", pattern(8, 9000), true);
             m.addFile("/tagged/file", std::string("body"))
                 .xattr("com.example.small", {'a', 'b', 'c'})
                 .xattr("com.example.inline-but-bigger", pattern(11, 900))
                 .xattr("a.first", {'1'});
             return m;
         }},
        {"WrappedVolume", [] {
             Manifest m = plain();
             m.wrapped = true;
             m.sizeBytes = 20 * 1024 * 1024;
             return m;
         }},
        {"HalfKilobyteBlocks", [] {
             Manifest m = plain();
             // With 512-byte blocks the 20000-byte file spans 40 blocks, split into 12 fragments.
             m.blockSize = 512;
             m.addFile("/pieces", pattern(9, 20000)).fragments(12);
             return m;
         }},
        {"EightKilobyteCatalogNodes", [] {
             Manifest m;
             m.catalogNodeSize = 8192;
             addMany(m, "/lots", 300, 500);
             return m;
         }},
        {"JournaledVolume", [] {
             Manifest m = plain();
             m.journal.enabled = true;
             m.journal.sizeBytes = 256 * 1024;
             return m;
         }},
        {"WrappedHalfKilobyteBlocks", [] {
             Manifest m;
             m.wrapped = true;
             m.blockSize = 512;
             m.sizeBytes = 6 * 1024 * 1024;
             m.addFile("/a/A", std::string("1"));
             m.addFile("/a/b", pattern(10, 7000)).fragments(9);
             return m;
         }},
        {"EmptyVolume", [] { return Manifest(); }},
        {"LongestNames", [] {
             Manifest m;
             // Names of 255 ASCII characters, and a folder pair both at that length, exercise the
             // longest names HFS+ allows.
             m.addFile("/" + std::string(255, 'n'), std::string("ascii"));
             std::string accented; // 127 x "é" decomposes to 254 units
             for (int i = 0; i < 127; ++i) accented += "\u00e9";
             m.addFile("/" + accented, std::string("decomposed"));
             m.addFolder("/" + std::string(255, 'd') + "/" + std::string(255, 'e'));
             return m;
         }},
        {"EverythingTogether", [] {
             Manifest m;
             m.blockSize = 512;
             m.sizeBytes = 12 * 1024 * 1024;
             m.catalogNodeSize = 8192;
             m.catalogPlacement.fragments = 10;
             m.journal.enabled = true;
             m.wrapped = true;
             // Combines small blocks, large catalog nodes, a fragmented catalog, a journal, a
             // wrapper and a GPT map in one volume.
             m.partitionMap = hfsfix::PartitionMap::GPT;
             addMany(m, "/bulk", 60, 900);
             m.addFile("/bulk/overflow", pattern(12, 40000)).fragments(30).resourceFork(pattern(13, 9000)).resourceFragments(9);
             m.xattr("/bulk", "com.example.big", pattern(14, 30000));
             return m;
         }},
        {"ApplePartitionMap", [] {
             Manifest m = plain();
             m.partitionMap = hfsfix::PartitionMap::APM;
             return m;
         }},
        {"GuidPartitionMap", [] {
             Manifest m = plain();
             m.partitionMap = hfsfix::PartitionMap::GPT;
             return m;
         }},
        {"MbrPartitionMap", [] {
             Manifest m = plain();
             m.partitionMap = hfsfix::PartitionMap::MBR;
             return m;
         }},
    };
    return all;
}

class ManifestCase : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ManifestCase, ChecksCleanAndReadsBack)
{
    const Case& c = cases()[GetParam()];
    // The folder and the image inside it are removed when the test ends.
    testkit::TempDir dir("zk-hfsfix");
    buildAndVerify(c.make(), dir);
}

// Registers one test per case, named after the case, for example
// Manifests/ManifestCase.ChecksCleanAndReadsBack/PlainFilesAndFolders.
INSTANTIATE_TEST_SUITE_P(Manifests, ManifestCase, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& i) { return cases()[i.param].name; });

TEST(Builder, NonEmptyJournalIsSeenAsNeedingReplay)
{
    // A journal holding transactions must make fsck ask for replay, so the fsck OK check is off
    // for the first build. The rebuild with an empty journal in the same folder must check clean
    // and mention no replay.
    Manifest m = plain();
    m.journal.enabled = true;
    m.journal.nonEmpty = true;
    testkit::TempDir dir("zk-hfsfix");
    Checked c = buildAndVerify(m, dir, false);
    EXPECT_NE(c.report.fsck.text.find("Journal need to be replayed"), std::string::npos) << c.report.fsck.text;
    m.journal.nonEmpty = false;
    Checked empty = buildAndVerify(m, dir);
    EXPECT_EQ(empty.report.fsck.text.find("replayed"), std::string::npos);
}

TEST(Builder, SameManifestGivesSameBytes)
{
    hfsfix::BuildInfo a, b;
    Manifest m = plain();
    m.hfsx = true;
    m.journal.enabled = true;
    // Two builds of one manifest must give identical bytes, compared by SHA-256 digest, and
    // identical node IDs.
    EXPECT_EQ(testkit::sha256(hfsfix::buildImage(m, &a)), testkit::sha256(hfsfix::buildImage(m, &b)));
    EXPECT_EQ(a.cnids, b.cnids);
}

TEST(Builder, TextManifestMatchesTheCodeBuiltOne)
{
    Manifest code;
    code.volumeName = "Text Form";
    code.hfsx = true;
    code.addFolder("/d");
    code.addFile("/d/f", std::string("hello")).fragments(1).resourceFork({0xDE, 0xAD});
    code.addFile("/g", pattern(3, 9000)).fragments(3);
    code.xattr("/g", "com.example.x", {'v'});
    // The text lines mirror the code above: pattern=3:9000 stands for pattern(3, 9000) and
    // rsrc-hex=dead for the bytes 0xDE 0xAD. The two images must match byte for byte.
    Manifest text = Manifest::parse("# comment\n"
                                    "volume name=\"Text Form\" hfsx=1\n"
                                    "folder /d\n"
                                    "file /d/f text=hello rsrc-hex=dead\n"
                                    "file /g pattern=3:9000 fragments=3\n"
                                    "xattr /g com.example.x text=v\n");
    EXPECT_EQ(hfsfix::buildImage(code), hfsfix::buildImage(text));
}

TEST(Verify, NoticesWhatDiffersFromTheManifest)
{
    Manifest m;
    m.addFile("/kept", std::string("same"));
    m.addFile("/changed", std::string("original"));
    testkit::TempDir dir("zk-hfsfix");
    hfsfix::BuildInfo info = hfsfix::build(m, dir.file("vol.img"));
    Manifest other;
    other.addFile("/kept", std::string("same"));
    other.addFile("/changed", std::string("different"));
    other.addFile("/absent", std::string("x"));
    // fsck is off because only the listing and data comparison are under test.
    testkit::VerifyOptions o = testkit::VerifyOptions::of(info);
    o.fsck = false;
    testkit::VerifyReport r = testkit::verifyImage(dir.file("vol.img"), other, o);
    EXPECT_FALSE(r.ok());
    // /absent is missing and /changed differs; every listed path is in this manifest, so nothing
    // is unexpected.
    EXPECT_EQ(r.missing, std::vector<std::string>{"/absent"});
    EXPECT_EQ(r.differing, std::vector<std::string>{"/changed (data fork)"});
    EXPECT_TRUE(r.unexpected.empty());
    Manifest fewer;
    fewer.addFile("/kept", std::string("same"));
    r = testkit::verifyImage(dir.file("vol.img"), fewer, o);
    // With /changed dropped from the manifest, the image lists a path the manifest lacks.
    EXPECT_EQ(r.unexpected, std::vector<std::string>{"/changed"});
    // Default options, checked against the manifest that built the image, must pass.
    EXPECT_TRUE(testkit::verifyImage(dir.file("vol.img"), m).ok());
}

TEST(Builder, SizeZeroGrowsTheVolumeToFit)
{
    Manifest m;
    m.sizeBytes = 0;
    // With size zero, the 20 MiB file gets a 32 MiB volume of 8192 blocks of 4096 bytes.
    m.addFile("/big", pattern(1, 20 * 1024 * 1024));
    hfsfix::BuildInfo info;
    hfsfix::Bytes img = hfsfix::buildImage(m, &info);
    EXPECT_EQ(img.size(), 32u * 1024 * 1024);
    EXPECT_EQ(info.totalBlocks, 32u * 1024 * 1024 / 4096);
    m.addFile("/small", std::string("x"));
    m.sizeBytes = 8 * 1024 * 1024;
    // An explicit 8 MiB size is too small and throws instead of growing.
    EXPECT_THROW(hfsfix::buildImage(m), hfsfix::BuildError); // a given size is kept
}

TEST(Builder, RefusesWhatTheFormatCannotHold)
{
    // Returns true when building throws any std::runtime_error and false when the build succeeds.
    auto fails = [](std::function<void(Manifest&)> f) {
        Manifest m;
        f(m);
        try {
            hfsfix::buildImage(m);
        } catch (const std::runtime_error&) {
            return true;
        }
        return false;
    };
    // Names that differ only in case are refused on plain HFS+ but accepted on HFSX.
    EXPECT_TRUE(fails([](Manifest& m) { m.addFile("/Name", std::string("1")); m.addFile("/NAME", std::string("2")); }));
    EXPECT_FALSE(fails([](Manifest& m) { m.hfsx = true; m.addFile("/Name", std::string("1")); m.addFile("/NAME", std::string("2")); }));
    // Precomposed and decomposed spellings are one name even on HFSX.
    EXPECT_TRUE(fails([](Manifest& m) { m.hfsx = true; m.addFile("/caf\u00e9", std::string("1")); m.addFile("/cafe\u0301", std::string("2")); }));
    EXPECT_TRUE(fails([](Manifest& m) { m.addFile("/a", pattern(1, 9000)).fragmented({{100, 1}}); }));
    EXPECT_TRUE(fails([](Manifest& m) {
        m.addFile("/a", pattern(1, 4000)).fragmented({{100, 1}});
        m.addFile("/b", pattern(1, 4000)).fragmented({{100, 1}});
    }));
    EXPECT_TRUE(fails([](Manifest& m) { m.addFile("/a", pattern(1, 4000)).fragmented({{999999, 1}}); }));
    EXPECT_TRUE(fails([](Manifest& m) { m.blockSize = 3000; }));
    EXPECT_TRUE(fails([](Manifest& m) { m.hfsx = true; m.wrapped = true; }));
    EXPECT_TRUE(fails([](Manifest& m) { m.addFile("/big", pattern(1, 9 * 1024 * 1024)); }));
    // Parse errors throw ManifestError, here for an unknown volume key and a path without a
    // leading slash.
    EXPECT_THROW(Manifest::parse("volume bogus=1\n"), hfsfix::ManifestError);
    EXPECT_THROW(Manifest::parse("file relative text=x\n"), hfsfix::ManifestError);
}

TEST(HfsUnicode, DecomposesTheHfsPlusWay)
{
    EXPECT_EQ(hfsfix::hfsDecompose("caf\u00e9"), u"cafe\u0301");
    EXPECT_EQ(hfsfix::hfsDecompose("\u1e69"), u"s\u0323\u0307");      // canonical order of the marks
    EXPECT_EQ(hfsfix::hfsDecompose("\u2126"), u"\u2126");             // kept: inside U+2000-U+2FFF
    EXPECT_EQ(hfsfix::hfsDecompose("\uf900"), u"\uf900");             // kept: compatibility ideograph
    EXPECT_EQ(hfsfix::hfsDecompose("\xf0\x9f\x98\x80"), u"\U0001F600");
    // A lone lead byte is malformed UTF-8 and throws std::invalid_argument.
    EXPECT_THROW(hfsfix::hfsDecompose("\xc3"), std::invalid_argument);
}

TEST(HfsUnicode, CaseFoldingCompare)
{
    using hfsfix::hfsCaseFoldCompare;
    EXPECT_EQ(hfsCaseFoldCompare(u"README", u"readme"), 0);
    EXPECT_EQ(hfsCaseFoldCompare(u"\u0416", u"\u0436"), 0);           // Ж ж
    EXPECT_EQ(hfsCaseFoldCompare(u"a\u200db", u"ab"), 0);             // joiner ignored
    // An empty name sorts before any other.
    EXPECT_LT(hfsCaseFoldCompare(u"", u"a"), 0);
    // Case folding orders a before B, while the binary compare puts B (0x42) before a (0x61).
    EXPECT_LT(hfsCaseFoldCompare(u"a", u"B"), 0);
    EXPECT_GT(hfsfix::hfsBinaryCompare(u"a", u"B"), 0);
    EXPECT_LT(hfsCaseFoldCompare(u"ab", u"abc"), 0);
}

} // namespace
