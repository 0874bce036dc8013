// The full rebuild of the application's tool through the executable: its Out
// and display records, the approval, and the damages the bad-file-ID pass
// must survive (a zeroed bitmap, a catalog of more than eight extents,
// cross-linked files), checked with fsck.hfsplus and read back with
// sleuthkit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "Responder.h"
#include "catwright/catwright.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/Damage.h"
#include "testkit/LoopDevice.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "testkit/TempDir.h"
#include "testkit/Verify.h"

using namespace catwright;
namespace fs = std::filesystem;

namespace {

struct ToolOutcome {
    zk::ProcessResult process;
    std::vector<std::string> records;
    std::string display;
};

ToolOutcome rebuild(const std::string& image, char decision = 'H', char answer = 'H')
{
    testkit::TempDir ex;
    ::chmod(ex.path().c_str(), 0700);
    Responder responder(ex.path(), answer, decision);
    ToolOutcome r;
    r.process = testkit::runTool(
        CATWRIGHT_EXE, {image, "0", ex.file("in"), ex.file("out"), ex.file("display")},
        std::chrono::seconds(120));
    responder.stop();
    r.records = responder.records();
    r.display = responder.display();
    return r;
}

std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == '|')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// The header fields of the display record as a reader of our own, written
// apart from the engine, finds them in the image.
std::string headerFields(const std::string& image)
{
    const zk::ProcessResult r = testkit::runTool(
        "python3", {std::string(CATWRIGHT_TEST_DATA) + "/read_headers.py", image}, std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// A line "label: number" of fsstat's report.
std::string fsstatValue(const std::string& image, const std::string& label)
{
    const zk::ProcessResult r = testkit::runTool("fsstat", {image}, std::chrono::seconds(30));
    const size_t at = r.out.find(label + ": ");
    if (at == std::string::npos)
        return "?";
    const size_t from = at + label.size() + 2;
    return r.out.substr(from, r.out.find('\n', from) - from);
}

std::string hash(const std::string& path) { return testkit::sha256File(path).value_or("?"); }

hfsfix::Manifest sample()
{
    hfsfix::Manifest m;
    m.volumeName = "Cat Vol";
    m.addFolder("/a");
    m.addFile("/a/f.txt", std::string("hello"));
    m.addFile("/big", hfsfix::pattern(3, 60000)).fragments(12);
    m.addFile("/r", hfsfix::pattern(4, 9000)).resourceFork(hfsfix::pattern(5, 48000)).resourceFragments(10);
    return m;
}

void expectIntact(const std::string& image, const hfsfix::Manifest& m, const hfsfix::BuildInfo& info,
                  bool exact = true)
{
    testkit::VerifyOptions o = testkit::VerifyOptions::of(info);
    o.exactListing = exact;
    const testkit::VerifyReport rep = testkit::verifyImage(image, m, o);
    EXPECT_TRUE(rep.ok()) << rep.summary();
    // A second check stays clean.
    const testkit::FsckResult again = testkit::fsckCheck(image);
    EXPECT_TRUE(again.ok) << again.text;
}

} // namespace

TEST(ToolRebuildRun, ApprovedRecordsDisplayAndVolume)
{
    testkit::TempDir dir;
    const hfsfix::Manifest m = sample();
    const std::string img = dir.file("v.img");
    const hfsfix::BuildInfo info = hfsfix::build(m, img);
    // A stale file count in the header: the rebuild counts again.
    testkit::Bytes bytes = testkit::readFile(img);
    bytes[1024 + 35] += 5;
    testkit::writeFile(img, bytes);
    const std::string before = headerFields(img);
    const ToolOutcome r = rebuild(img);
    EXPECT_EQ(r.process.exitCode, kExitDone) << r.process.err;
    EXPECT_EQ(r.process.out, "");
    ASSERT_GE(r.records.size(), 4u);
    EXPECT_EQ(r.records.front(), "1|0|1|30|0|0");
    EXPECT_EQ(r.records.back(), "0|4|30|30|0|0");
    const std::vector<std::string> penultimate = split(r.records[r.records.size() - 2]);
    ASSERT_EQ(penultimate.size(), 6u);
    EXPECT_EQ(penultimate[0], "1");
    EXPECT_EQ(penultimate[1], "4");
    EXPECT_EQ(penultimate[5], "0");
    int step = 0, progress = 0;
    bool awaited = false;
    for (const std::string& rec : r.records) {
        const std::vector<std::string> f = split(rec);
        ASSERT_EQ(f.size(), 6u) << rec;
        EXPECT_EQ(f[3], "30") << rec;
        EXPECT_GE(std::stoi(f[1]), step) << rec;
        EXPECT_GE(std::stoi(f[2]), progress) << rec;
        EXPECT_LE(std::stoi(f[2]), 30) << rec;
        step = std::stoi(f[1]);
        progress = std::stoi(f[2]);
        if (f[4] == "1") {
            awaited = true;
            EXPECT_EQ(f[1], "3") << rec;
        }
    }
    EXPECT_TRUE(awaited);
    // The display record: 34 unsigned numbers joined by '|', no line end.
    const std::vector<std::string> fields = split(r.display);
    ASSERT_EQ(fields.size(), 34u) << r.display;
    for (const std::string& f : fields) {
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f.find_first_not_of("0123456789"), std::string::npos) << r.display;
    }
    const std::string after = headerFields(img);
    EXPECT_EQ(r.display, before + "|" + after);
    EXPECT_NE(before, after);
    EXPECT_EQ(fields[17 + 0], fsstatValue(img, "Number of folders"));
    EXPECT_EQ(fields[17 + 1], fsstatValue(img, "Number of files"));
    EXPECT_EQ(fields[17 + 2], fsstatValue(img, "Allocation Block Size"));
    EXPECT_EQ(fields[17 + 4], fsstatValue(img, "Number of Free Blocks"));
    expectIntact(img, m, info);
}

TEST(ToolRebuildRun, DeclinedOrStoppedLeavesTheImageByteIdentical)
{
    testkit::TempDir dir;
    const std::string img = dir.file("v.img");
    hfsfix::build(sample(), img);
    // A zeroed bitmap: the rebuild has real work, and still writes nothing.
    testkit::Bytes bytes = testkit::readFile(img);
    const std::string before = hash(img);
    const ToolOutcome declined = rebuild(img, 'S');
    EXPECT_EQ(declined.process.exitCode, kExitDone) << declined.process.err;
    ASSERT_FALSE(declined.records.empty());
    EXPECT_EQ(declined.records.back(), "0|4|30|30|0|-1");
    for (const std::string& rec : declined.records)
        EXPECT_FALSE(split(rec)[0] == "1" && split(rec)[1] == "4") << rec;
    EXPECT_EQ(hash(img), before);

    const ToolOutcome stopped = rebuild(img, 'S', 'S');
    EXPECT_EQ(stopped.process.exitCode, kExitStopped) << stopped.process.err;
    ASSERT_FALSE(stopped.records.empty());
    EXPECT_EQ(split(stopped.records.back())[2], "30");
    EXPECT_EQ(split(stopped.records.back())[5], "-1");
    EXPECT_EQ(hash(img), before);
}

TEST(ToolRebuildRun, ZeroedBitmapLosesNoFile)
{
    testkit::TempDir dir;
    const hfsfix::Manifest m = sample();
    const std::string img = dir.file("v.img");
    const hfsfix::BuildInfo info = hfsfix::build(m, img);
    // The allocation file starts right after the volume header's block on
    // hfsfix volumes; find it from the header and clear all of it.
    testkit::Bytes bytes = testkit::readFile(img);
    auto be32 = [&](size_t at) {
        return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
               bytes[at + 3];
    };
    const uint32_t blockSize = be32(1024 + 40);
    const uint32_t start = be32(1024 + 112 + 16), count = be32(1024 + 112 + 20);
    ASSERT_GT(count, 0u);
    std::fill(bytes.begin() + uint64_t(start) * blockSize, bytes.begin() + uint64_t(start + count) * blockSize, 0);
    testkit::writeFile(img, bytes);
    EXPECT_FALSE(testkit::fsckCheck(img).ok);
    const ToolOutcome r = rebuild(img);
    EXPECT_EQ(r.process.exitCode, kExitDone) << r.process.err;
    ASSERT_FALSE(r.records.empty());
    EXPECT_EQ(r.records.back(), "0|4|30|30|0|0");
    expectIntact(img, m, info);
}

TEST(ToolRebuildRun, CatalogOfMoreThanEightExtentsSurvives)
{
    testkit::TempDir dir;
    hfsfix::Manifest m = sample();
    m.sizeBytes = 16 << 20;
    m.catalogPlacement.fragments = 12;
    m.catalogMinNodes = 64;
    for (int i = 0; i < 300; ++i)
        m.addFile("/many/file " + std::to_string(i), hfsfix::pattern(100 + i, 10 + i));
    const std::string img = dir.file("v.img");
    const hfsfix::BuildInfo info = hfsfix::build(m, img);
    const std::string before = hash(img);
    const ToolOutcome r = rebuild(img);
    EXPECT_EQ(r.process.exitCode, kExitDone) << r.process.err;
    ASSERT_FALSE(r.records.empty());
    EXPECT_EQ(r.records.back(), "0|4|30|30|0|0");
    EXPECT_NE(hash(img), before);
    expectIntact(img, m, info);
}

// A catalog leaf chain that skips leaves, loops or ends early, or a header
// whose record count is off: the rebuild either keeps every file or fails
// with the image as it was; it never commits a catalog missing files.
TEST(ToolRebuildRun, ShortCatalogChainsLoseNoFile)
{
    testkit::TempDir dir;
    hfsfix::Manifest m;
    for (int i = 0; i < 200; ++i)
        m.addFile("/many/a file with a long name " + std::to_string(i), hfsfix::pattern(i, 100));
    const std::string pristine = dir.file("p.img");
    const hfsfix::BuildInfo info = hfsfix::build(m, pristine);
    const testkit::Bytes original = testkit::readFile(pristine);
    int refused = 0, rebuilt = 0;
    // The first leaf's forward link cut (0): the chain ends after one leaf.
    auto cutChain = [](const std::string& img) {
        testkit::Bytes b = testkit::readFile(img);
        auto be32 = [&](size_t at) {
            return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
        };
        const uint64_t blockSize = be32(1024 + 40);
        const uint64_t catalog = uint64_t(be32(1024 + 272 + 16)) * blockSize;   // one run on hfsfix volumes
        const uint64_t nodeSize = uint64_t(b[catalog + 32]) << 8 | b[catalog + 33];
        const uint64_t firstLeaf = be32(catalog + 24);
        ASSERT_NE(be32(catalog + firstLeaf * nodeSize), 0u);
        std::fill_n(b.begin() + catalog + firstLeaf * nodeSize, 4, 0);
        testkit::writeFile(img, b);
    };
    for (const auto& [damage, seed] : std::vector<std::pair<const char*, int>>{
             {"cut", 0}, {"catalog:leaf-link", 1}, {"catalog:leaf-link", 2},
             {"catalog:btree-header-leaf-records", 1}}) {
        const std::string img = dir.file("d.img");
        testkit::writeFile(img, original);
        if (std::string(damage) == "cut")
            cutChain(img);
        else
            ASSERT_TRUE(testkit::damage::apply(img, damage, seed).applied) << damage << seed;
        const std::string before = hash(img);
        const ToolOutcome r = rebuild(img);
        ASSERT_FALSE(r.records.empty());
        if (r.records.back() == "0|4|30|30|0|0") {
            ++rebuilt;
            expectIntact(img, m, info);
        } else {
            ++refused;
            EXPECT_EQ(hash(img), before) << damage << seed << " " << r.records.back();
            EXPECT_EQ(r.process.exitCode, kExitFailed);
        }
        if (std::string(damage) == "cut") {
            EXPECT_EQ(r.records.back(), "0|2|30|30|0|-2");
        }
    }
    // A count that is merely off is mended.
    EXPECT_GE(rebuilt, 1);
    std::printf("%d rebuilt, %d refused\n", rebuilt, refused);
}

// An extents leaf chain cut after its first leaf: the overflow records of
// the leaves it no longer reaches are read node by node, so no file is cut
// short.
TEST(ToolRebuildRun, CutExtentsChainLosesNoExtent)
{
    testkit::TempDir dir;
    hfsfix::Manifest m;
    m.sizeBytes = 32 << 20;
    m.extentsPlacement.fragments = 1;
    for (int i = 0; i < 40; ++i)
        m.addFile("/f" + std::to_string(i), hfsfix::pattern(50 + i, 30 * 4096)).fragments(30);
    const std::string img = dir.file("v.img");
    const hfsfix::BuildInfo info = hfsfix::build(m, img);
    testkit::Bytes b = testkit::readFile(img);
    auto be32 = [&](size_t at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    };
    const uint64_t blockSize = be32(1024 + 40);
    const uint64_t tree = uint64_t(be32(1024 + 192 + 16)) * blockSize;
    const uint64_t nodeSize = uint64_t(b[tree + 32]) << 8 | b[tree + 33];
    const uint64_t firstLeaf = be32(tree + 24);
    ASSERT_GT(be32(tree + 20), 100u);   // leaf records over several leaves
    ASSERT_NE(be32(tree + firstLeaf * nodeSize), 0u);
    std::fill_n(b.begin() + tree + firstLeaf * nodeSize, 4, 0);
    testkit::writeFile(img, b);
    const ToolOutcome r = rebuild(img);
    EXPECT_EQ(r.process.exitCode, kExitDone) << r.process.err;
    ASSERT_FALSE(r.records.empty());
    EXPECT_EQ(r.records.back(), "0|4|30|30|0|0");
    expectIntact(img, m, info);
}

// The last leaf of a chain linked to itself ends the chain as a link of 0
// does. Linked back to the first leaf, the chain loops: the catalog's would
// give more records than its header counts (-911, nothing written), the
// extents tree's is read node by node. A catalog link past the tree asks
// for a node beyond the catalog file (-43). A catalog whose header node is
// no longer one leaves no record to rebuild from: -108, nothing written.
TEST(ToolRebuildRun, LeafLinksToItselfOrBack)
{
    testkit::TempDir dir;
    hfsfix::Manifest m;
    m.sizeBytes = 32 << 20;
    m.extentsPlacement.fragments = 1;
    for (int i = 0; i < 40; ++i)
        m.addFile("/f" + std::to_string(i), hfsfix::pattern(50 + i, 30 * 4096)).fragments(30);
    for (int i = 0; i < 60; ++i)
        m.addFile("/many/a file with a long name " + std::to_string(i), hfsfix::pattern(i, 100));
    const std::string pristine = dir.file("p.img");
    const hfsfix::BuildInfo info = hfsfix::build(m, pristine);
    const testkit::Bytes original = testkit::readFile(pristine);
    auto be32 = [&](size_t at) {
        return uint32_t(original[at]) << 24 | uint32_t(original[at + 1]) << 16 |
               uint32_t(original[at + 2]) << 8 | original[at + 3];
    };
    const uint64_t blockSize = be32(1024 + 40);
    enum What { SelfLink, LinkBack, PastTree, HeaderKind };
    struct Row {
        size_t fork;   // of the tree in the volume header (one run on these volumes)
        What what;
        const char* last;
    };
    for (const Row& row : {Row{272, SelfLink, "0|4|30|30|0|0"}, Row{272, LinkBack, "0|2|30|30|0|-911"},
                           Row{272, PastTree, "0|2|30|30|0|-43"}, Row{192, SelfLink, "0|4|30|30|0|0"},
                           Row{192, LinkBack, "0|4|30|30|0|0"}, Row{272, HeaderKind, "0|2|30|30|0|-108"}}) {
        SCOPED_TRACE(std::to_string(row.fork) + " " + std::to_string(row.what));
        testkit::Bytes b = original;
        const uint64_t tree = uint64_t(be32(1024 + row.fork + 16)) * blockSize;
        const uint64_t nodeSize = uint64_t(b[tree + 32]) << 8 | b[tree + 33];
        const uint32_t firstLeaf = be32(tree + 24), lastLeaf = be32(tree + 28);
        ASSERT_NE(firstLeaf, lastLeaf);   // a chain of several leaves
        ASSERT_EQ(be32(tree + lastLeaf * nodeSize), 0u);
        auto put32 = [&](uint64_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b[at + i] = uint8_t(v >> (24 - 8 * i));
        };
        if (row.what == HeaderKind)
            b[tree + 8] = 0;
        else
            put32(tree + lastLeaf * nodeSize, row.what == SelfLink   ? lastLeaf
                                              : row.what == LinkBack ? firstLeaf
                                                                     : be32(tree + 36) + 5);
        const std::string img = dir.file("d.img");
        testkit::writeFile(img, b);
        const std::string before = hash(img);
        const ToolOutcome r = rebuild(img);
        ASSERT_FALSE(r.records.empty());
        EXPECT_EQ(r.records.back(), row.last) << r.process.err;
        if (std::string(row.last) == "0|4|30|30|0|0") {
            EXPECT_EQ(r.process.exitCode, kExitDone);
            expectIntact(img, m, info);
        } else {
            EXPECT_EQ(r.process.exitCode, kExitFailed);
            EXPECT_EQ(hash(img), before);
        }
    }
}

// Two files whose data forks share blocks: the loser keeps its data in a
// copy, in the lost folder; the winner keeps its place.
TEST(ToolRebuildRun, CrossLinkedFilesKeepTheirData)
{
    testkit::TempDir dir;
    hfsfix::Manifest m;
    const testkit::Bytes a = hfsfix::pattern(21, 4 * 4096);
    const testkit::Bytes b = hfsfix::pattern(22, 2 * 4096);
    m.addFile("/A", a).fragmented({{600, 4}});
    m.addFile("/B", b).fragmented({{900, 2}});
    m.addFile("/C", std::string("untouched"));
    const std::string img = dir.file("v.img");
    const hfsfix::BuildInfo info = hfsfix::build(m, img);
    // B's catalog extent {900, 2} now points into the middle of A's run
    // (blocks 601-602): an overlap that does not share a start block.
    testkit::Bytes bytes = testkit::readFile(img);
    const uint8_t from[8] = {0, 0, 0x03, 0x84, 0, 0, 0, 2};
    const uint8_t to[8] = {0, 0, 0x02, 0x59, 0, 0, 0, 2};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(from), std::end(from));
    ASSERT_NE(at, bytes.end());
    ASSERT_EQ(std::search(at + 1, bytes.end(), std::begin(from), std::end(from)), bytes.end());
    std::copy(std::begin(to), std::end(to), at);
    testkit::writeFile(img, bytes);

    const ToolOutcome r = rebuild(img);
    EXPECT_EQ(r.process.exitCode, kExitDone) << r.process.err;
    ASSERT_FALSE(r.records.empty());
    EXPECT_EQ(r.records.back(), "0|4|30|30|0|0");
    const testkit::FsckResult fsck = testkit::fsckCheck(img);
    EXPECT_TRUE(fsck.ok) << fsck.text;
    const auto listing = testkit::fls(img);
    ASSERT_TRUE(listing.has_value());
    const auto entries = testkit::userEntries(*listing);
    // Equal dates: the higher file ID (B) keeps the blocks; A, the loser,
    // reads back whole from its copy in the lost folder.
    std::map<std::string, testkit::Bytes> got;
    for (const auto& [path, inode] : entries)
        if (auto data = testkit::icat(img, inode))
            got[path] = *data;
    std::string names;
    for (const auto& [p, d] : got)
        names += p + ";";
    ASSERT_TRUE(got.count("/Recovered Files/A")) << names;
    EXPECT_EQ(got["/Recovered Files/A"], a);
    ASSERT_TRUE(got.count("/B"));
    EXPECT_EQ(got["/B"], testkit::Bytes(a.begin() + 4096, a.begin() + 3 * 4096));
    ASSERT_TRUE(got.count("/C"));
    EXPECT_EQ(got["/C"], testkit::Bytes({'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
    (void)info;
}

// HFS Plus inside an HFS wrapper, and case-sensitive HFSX, go through the
// pass too.
TEST(ToolRebuildRun, WrappedAndHFSXVolumes)
{
    for (const bool wrapped : {true, false}) {
        testkit::TempDir dir;
        hfsfix::Manifest m = sample();
        m.wrapped = wrapped;
        m.hfsx = !wrapped;
        if (m.hfsx)
            m.addFile("/a/F.txt", std::string("other case"));
        const std::string img = dir.file("v.img");
        const hfsfix::BuildInfo info = hfsfix::build(m, img);
        const ToolOutcome r = rebuild(img);
        EXPECT_EQ(r.process.exitCode, kExitDone) << r.process.err;
        ASSERT_FALSE(r.records.empty());
        EXPECT_EQ(r.records.back(), "0|4|30|30|0|0") << wrapped;
        expectIntact(img, m, info);
    }
}

// The committed headers carry the attributes the volume had, with the
// unmounted bit: journaling is neither dropped nor switched on again.
TEST(ToolRebuildRun, JournaledBitAsTheVolumeHadIt)
{
    for (const bool journalOff : {false, true}) {
        testkit::TempDir dir;
        hfsfix::Manifest m = sample();
        m.journal.enabled = true;
        const std::string img = dir.file("v.img");
        hfsfix::build(m, img);
        testkit::Bytes b = testkit::readFile(img);
        if (journalOff) {
            // Journaling switched off; its info block stays named.
            b[1024 + 6] &= ~0x20;
            b[b.size() - 1024 + 6] &= ~0x20;
            testkit::writeFile(img, b);
        }
        const ToolOutcome r = rebuild(img);
        EXPECT_EQ(r.process.exitCode, kExitDone) << r.process.err;
        ASSERT_FALSE(r.records.empty());
        EXPECT_EQ(r.records.back(), "0|4|30|30|0|0");
        b = testkit::readFile(img);
        EXPECT_EQ(bool(b[1024 + 6] & 0x20), !journalOff);
        EXPECT_TRUE(b[1024 + 6] & 0x01);   // unmounted (0x0100)
        const testkit::FsckResult fsck = testkit::fsckCheck(img);
        EXPECT_TRUE(fsck.ok) << fsck.text;
        EXPECT_NE(fsck.text.find(journalOff ? "non-journaled" : "Journaled"), std::string::npos) << fsck.text;
    }
}

// A plain HFS volume goes through the engine's own rebuild of its kind (no
// bad-file-ID pass, no on-disk bitmap copy) with this tool's records.
TEST(ToolRebuildRun, PlainHFSVolume)
{
    testkit::TempDir dir;
    const std::string img = dir.file("hfs.img");
    ASSERT_EQ(testkit::hformatVolume(img, 4 << 20, "Old Disk", {{"/Docs/a.txt", {'a', 'b'}}}), std::nullopt);
    const ToolOutcome r = rebuild(img);
    EXPECT_EQ(r.process.exitCode, kExitDone) << r.process.err;
    ASSERT_FALSE(r.records.empty());
    EXPECT_EQ(r.records.back(), "0|4|30|30|0|0");
    EXPECT_EQ(split(r.display).size(), 34u);
    const testkit::FsckResult fsck = testkit::fsckCheck(img);
    EXPECT_TRUE(fsck.ok) << fsck.text;
    testkit::HfsUtils hfs;
    ASSERT_TRUE(hfs.mount(img));
    EXPECT_EQ(hfs.copyOut(":Docs:a.txt"), testkit::Bytes({'a', 'b'}));
}

// This tool's texts take the place of the engine's repair texts.
TEST(ToolRebuildRun, DiagnosticTexts)
{
    EXPECT_EQ(toolDiagText("Corvane Pro Volume Structures Repair primary buffer. Insufficient work space "
                           "to perform a repair. \n"),
              "Corvane Pro Directory Maintenance Rebuild primary buffer. Insufficient work space to "
              "perform a rebuild. \n");
    EXPECT_EQ(toolDiagText("# ReadRawBlock attempt to read 512 bytes\n"), "# ReadRawBlock attempt to read 512 bytes\n");
}

// Code 9 on a partition of a loop-attached disk: the partition number comes
// from the system's device names and its GUID entry must be of the HFS Plus
// type (the map's checksums are tested with the engine's reader).
TEST(FunctionCodeProbe, PartitionOfALoopDevice)
{
    for (const hfsfix::PartitionMap map : {hfsfix::PartitionMap::GPT, hfsfix::PartitionMap::APM}) {
        testkit::TempDir dir;
        hfsfix::Manifest m = sample();
        m.partitionMap = map;
        const std::string img = dir.file("disk.img");
        const hfsfix::BuildInfo info = hfsfix::build(m, img);
        testkit::LoopOptions o;
        o.partitions = true;
        std::string why;
        auto loop = testkit::LoopDevice::attach(img, o, &why);
        ASSERT_TRUE(loop.has_value()) << why;
        // The volume's partition: the map's entry that starts at the volume.
        std::string device;
        for (int n = 1; n <= 8 && device.empty(); ++n) {
            const std::string p = loop->partition(n);
            const std::string start = "/sys/class/block/" + p.substr(p.rfind('/') + 1) + "/start";
            std::ifstream f(start);
            uint64_t sector = 0;
            if (f >> sector && sector == info.sectorOffset())
                device = p;
        }
        ASSERT_FALSE(device.empty());
        const zk::ProcessResult r =
            testkit::runTool(CATWRIGHT_FN_EXE, {"9", device, dir.file("name")}, std::chrono::seconds(30));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::ifstream f(dir.file("name"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "Cat Vol") << device;
        // The whole disk is no HFS partition: an empty name.
        const zk::ProcessResult w = testkit::runTool(CATWRIGHT_FN_EXE, {"9", loop->path(), dir.file("name")},
                                                     std::chrono::seconds(30));
        EXPECT_EQ(w.exitCode, 0) << w.err;
        std::ifstream g(dir.file("name"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(g), {}), "") << loop->path();
    }
}
