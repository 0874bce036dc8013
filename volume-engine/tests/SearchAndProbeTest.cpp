// Tree searches (every leaf record reachable through the index, overflow
// records by key and by fork total) and the volume name probe on fixtures,
// other writers and each partition map.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "TestUtil.h"
#include "hfsfix/Build.h"
#include "hfsfix/HfsUnicode.h"
#include "hfsfix/Manifest.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "zk/engine/name_probe.h"
#include "zk/engine/node_records.h"
#include "zk/engine/tree_search.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;
using namespace enginetest;
namespace fs = std::filesystem;

namespace {

// Opens an image through initializeBuffer with a diagnostic sink that discards every line, and
// keeps the return code for the test to assert on. The destructor always disposes the buffer, so a
// braced scope ends the open before the test patches or reopens files.
struct Opened {
    EngineState st;
    int code = 0;
    explicit Opened(const std::string& path)
    {
        st.diag = [](std::string_view) {};
        st.actionRecord.devicePath = path;
        code = initializeBuffer(st, false, false);
    }
    ~Opened() { disposeBuffer(st); }
};

// The 400 files in one folder make the catalog too large for a single leaf. The first test relies
// on that when it asserts a tree depth of at least 2.
hfsfix::Manifest manyFiles(bool hfsx)
{
    hfsfix::Manifest m;
    m.hfsx = hfsx;
    m.sizeBytes = 16u << 20;
    m.addFile("/big", hfsfix::pattern(7, 400000)).fragments(30);   // 3 overflow records
    m.addFile("/Caf\xC3\xA9", std::string("x"));
    // Only HFSX gets the lower-case twin. A case-insensitive HFS Plus catalog treats both names as
    // the same key, as the search test below shows.
    if (hfsx)
        m.addFile("/caf\xC3\xA9", std::string("y"));
    for (int i = 0; i < 400; ++i)
        m.addFile("/Many/File " + std::to_string(i), std::string("x"));
    return m;
}

// scheme and kind start at -1, so a probe that never sets them shows -1 in a failed expectation.
struct Probe {
    int code = 0;
    std::string name;
    int scheme = -1;
    int kind = -1;
};

Probe probe(const std::string& device, const std::string& wholeDisk = "",
            uint64_t offset = 0, uint64_t length = 0)
{
    EngineState st;
    st.diag = [](std::string_view) {};
    // A nonzero length confines reads of the device to a window at the given offset. Zero leaves
    // the whole file readable, which is the case for bare volume images.
    if (length != 0)
        st.disks.setWindow(device, offset, length);
    Probe p;
    // The partitioned cases pass the whole image as wholeDisk; bare volumes pass an empty string.
    p.code = getVolumeNameHFSPlus(st, device, p.name, &p.scheme, &p.kind, wholeDisk);
    return p;
}

} // namespace

TEST(TreeSearch, EveryCatalogRecordIsReachableThroughTheIndex)
{
    TempDir dir;
    for (bool hfsx : {false, true}) {
        SCOPED_TRACE(hfsx ? "HFSX" : "HFS Plus");
        // Every pass rebuilds the same path. The previous pass's Opened has already been disposed
        // at the end of its loop body.
        const std::string image = dir.file("many.img");
        hfsfix::build(manyFiles(hfsx), image);
        Opened o(image);
        ASSERT_EQ(o.code, 0);
        ASSERT_GE(o.st.catalog.header.treeDepth, 2);   // an index level at least
        std::vector<CatalogEntry> entries;
        ASSERT_EQ(listLrgCatalog(o.st, entries), 0);
        for (const CatalogEntry& e : entries) {
            // The search is seeded with the leaf where the listing found the entry, and it must
            // leave that node number unchanged.
            uint32_t node = e.node;
            std::vector<uint8_t> record;
            ASSERT_EQ(searchLrgCatalog(o.st, e.parentID, e.name, &record, node), 0)
                << e.parentID << " " << hfsfix::utf16ToUtf8(e.name);
            EXPECT_EQ(node, e.node);
            ASSERT_GE(record.size(), 2u);
            // The first two bytes of a catalog record hold its big-endian record type.
            EXPECT_EQ(int16_t(record[0] << 8 | record[1]), e.recordType);
        }
        uint32_t node = 0;
        // Parent ID 2 is the root folder. A null record pointer asks only whether the key exists.
        EXPECT_EQ(searchLrgCatalog(o.st, 2, u"no such name", nullptr, node), kRecordMissing);
        // Case-only differences: found on HFS Plus, absent on HFSX.
        node = 0;
        // An upper-case name with a combining acute accent. It matches the precomposed "Café" only
        // when the comparison folds case, so HFSX reports it missing even though it holds both
        // spellings.
        EXPECT_EQ(searchLrgCatalog(o.st, 2, u"CAFE\u0301", nullptr, node),
                  hfsx ? kRecordMissing : 0);
        // The wrong leaf named by the caller.
        node = entries.front().node == entries.back().node ? 0 : entries.front().node;
        if (node != 0) {
            EXPECT_EQ(searchLrgCatalog(o.st, entries.back().parentID, entries.back().name,
                                       nullptr, node),
                      kOtherLeaf);
        }
    }
}

TEST(TreeSearch, OverflowRecordsByKeyAndByForkTotal)
{
    TempDir dir;
    const std::string image = dir.file("big.img");
    const auto info = hfsfix::build(manyFiles(false), image);
    const uint32_t id = info.cnids.at("/big");
    Opened o(image);
    ASSERT_EQ(o.code, 0);
    // The overflow records of /big, in key order, through the leaf walk.
    struct Rec {
        uint32_t start = 0, node = 0;
        uint64_t blocks = 0;
    };
    std::vector<Rec> recs;
    // The false argument walks the extents tree, as the key layout parsed below shows. Returning 0
    // from the callback continues the walk.
    ASSERT_EQ(walkLrgLeaves(o.st, false, [&](uint32_t n, const std::vector<uint8_t>& node,
                                             const std::vector<NodeRecord>& records) {
        for (const NodeRecord& r : records) {
            const uint8_t* p = node.data() + r.offset;
            // An extent key has its fork type at byte 2 and its file ID at bytes 4 to 7. Only
            // data-fork (type 0) records of /big are kept.
            if (uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]) != id || p[2] != 0)
                continue;
            Rec rec;
            // The key's start block sits at bytes 8 to 11. The record data begins at byte 12 with
            // eight descriptors of 8 bytes each, and each descriptor's block count is at +4.
            rec.start = uint32_t(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]);
            rec.node = n;
            for (int i = 0; i < 8; ++i)
                rec.blocks += uint32_t(p[12 + 8 * i + 4] << 24 | p[12 + 8 * i + 5] << 16 |
                                       p[12 + 8 * i + 6] << 8 | p[12 + 8 * i + 7]);
            recs.push_back(rec);
        }
        return 0;
    }), 0);
    ASSERT_GE(recs.size(), 2u);
    uint64_t total = 0;
    for (const Rec& r : recs) {
        uint32_t node = r.node;
        ExtentRow row{};
        ASSERT_EQ(searchLrgExtents(o.st, 0, id, r.start, &row, node, false), 0);
        EXPECT_GT(row.large[0].blockCount, 0u);
        // total counts only the blocks held in overflow records, not the extents stored in the
        // catalog record.
        total += r.blocks;
    }
    uint32_t node = recs[0].node;
    // A start block one past a real record, or a fork type of 0xFF, must not match any key.
    EXPECT_EQ(searchLrgExtents(o.st, 0, id, recs[0].start + 1, nullptr, node, false), kRecordMissing);
    EXPECT_EQ(searchLrgExtents(o.st, 0xFF, id, recs[0].start, nullptr, node, false), kRecordMissing);

    // With the last argument true, the search adds up the file's overflow blocks against the given
    // count. For a total of 24: 24 succeeds, 23 is exceeded on the way, and 25 runs out of
    // records, giving kRecordMissing.
    for (auto [expected, code] : std::vector<std::pair<uint64_t, int>>{
             {total, 0}, {total - 1, kForkTotalExceeded}, {total + 1, kRecordMissing}}) {
        uint32_t blocks = uint32_t(expected);
        EXPECT_EQ(searchLrgExtents(o.st, 0, id, 0, nullptr, blocks, true), code) << expected;
    }
}

// A leaf chain that loops, through the leaf itself or back through an
// earlier leaf, ends the fork-total search with "missing".
TEST(TreeSearch, ForkTotalStopsOnALeafChainThatLoops)
{
    TempDir dir;
    const std::string image = dir.file("loop.img");
    hfsfix::Manifest m = manyFiles(false);
    m.extentsNodeSize = 512;   // several extents leaves under an index
    for (int i = 0; i < 4; ++i)
        m.addFile("/frag" + std::to_string(i), hfsfix::pattern(i, 200000)).fragments(30);
    const auto info = hfsfix::build(m, image);
    // The last file's records lie in a later leaf than the first leaf.
    const uint32_t id = info.cnids.at("/frag3");
    uint64_t fileAt = 0, nodeSize = 0;
    uint32_t leaf = 0, first = 0;
    {
        Opened o(image);
        ASSERT_EQ(o.code, 0);
        ASSERT_GE(o.st.extents.header.treeDepth, 2);
        first = o.st.extents.header.firstLeafNode;
        ASSERT_EQ(walkLrgLeaves(o.st, false, [&](uint32_t n, const std::vector<uint8_t>& node,
                                                 const std::vector<NodeRecord>& records) {
            for (const NodeRecord& r : records) {
                const uint8_t* p = node.data() + r.offset;
                // The first leaf holding any record of the file is kept. Returning 1 stops the
                // walk, which still reports 0.
                if (uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]) == id) {
                    leaf = n;
                    return 1;
                }
            }
            return 0;
        }), 0);
        ASSERT_NE(leaf, 0u);
        // The leaf must differ from the first leaf so that the two-node loop joins two distinct
        // nodes.
        ASSERT_NE(leaf, first);
        // allocationBlockZero counts 512-byte units. Adding the first extent's start block times
        // the block size gives the byte where node 0 of the extents file lies, so node N is at
        // fileAt + N * nodeSize.
        fileAt = o.st.allocationBlockZero * 512 +
                 uint64_t(o.st.extents.working[0].large[0].startBlock) * o.st.volHeader.blockSize;
        nodeSize = o.st.extents.nodeSize;
    }
    struct Row {
        const char* label;
        std::vector<std::pair<uint32_t, uint32_t>> links;   // node -> its new forward link
    };
    // Each pair rewrites the forward link held in the first four bytes of a node's descriptor.
    // "self" points the leaf at itself; "two nodes" points the leaf at the first leaf and the
    // first leaf back at it.
    for (const Row& row : {Row{"self", {{leaf, leaf}}}, Row{"two nodes", {{leaf, first}, {first, leaf}}}}) {
        SCOPED_TRACE(row.label);
        const std::string looped = dir.file("looped.img");
        // The same copy path is reused, so overwrite_existing discards the previous row's patches
        // before new ones are applied.
        fs::copy_file(image, looped, fs::copy_options::overwrite_existing);
        for (const auto& [node, link] : row.links)
            patchBE32(looped, fileAt + node * nodeSize, link);
        Opened o(looped);
        ASSERT_EQ(o.code, 0);
        // The count is far above what the file holds, so the search keeps following forward links
        // until the loop is detected.
        uint32_t blocks = 100000;
        EXPECT_EQ(searchLrgExtents(o.st, 0, id, 0, nullptr, blocks, true), kRecordMissing);
    }
}

TEST(TreeSearch, FileIdListLookUp)
{
    const std::vector<uint32_t> ids = {16, 20, 31};
    // A null list gives kNoFileIDList from both versions. An unlisted ID gives kFileIDNotListed
    // from the large version but -1 from the small one.
    EXPECT_EQ(searchLrgCatalogIndx(nullptr, 16), kNoFileIDList);
    EXPECT_EQ(searchLrgCatalogIndx(&ids, 20), 0);
    EXPECT_EQ(searchLrgCatalogIndx(&ids, 21), kFileIDNotListed);
    EXPECT_EQ(searchSmlCatalogIndx(&ids, 21), -1);
    EXPECT_EQ(searchSmlCatalogIndx(nullptr, 21), kNoFileIDList);
}

TEST(TreeSearch, PlainHfsCatalogSearch)
{
    TempDir dir;
    const std::string image = dir.file("hfs.img");
    std::map<std::string, std::vector<uint8_t>> files;
    for (int i = 0; i < 60; ++i)
        files["/Folder/file " + std::to_string(i)] = {'x'};
    files["/Zed"] = {'z'};
    // hformatVolume returns false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(testkit::hformatVolume(image, 8u << 20, "Plain", files, false));
    Opened o(image);
    ASSERT_EQ(o.code, 0);
    std::vector<CatalogEntry> entries;
    ASSERT_EQ(listSmlCatalog(o.st, entries), 0);
    for (const CatalogEntry& e : entries) {
        uint32_t node = e.node;
        EXPECT_EQ(searchSmlCatalog(o.st, e.parentID, e.macName, nullptr, node), 0) << e.macName;
    }
    uint32_t node = 0;
    // Only "Zed" exists in the root (ID 2), so a match here depends on case-insensitive
    // comparison. "Zee" differs in its letters, not its case.
    EXPECT_EQ(searchSmlCatalog(o.st, 2, "zed", nullptr, node), 0);   // case-insensitive
    node = 0;
    EXPECT_EQ(searchSmlCatalog(o.st, 2, "Zee", nullptr, node), kRecordMissing);
}

TEST(NameProbe, NamesKindsAndSchemesOfFixtures)
{
    TempDir dir;
    struct Case {
        const char* label;
        hfsfix::PartitionMap map;
        bool hfsx, wrapped, journal;
        int scheme, kind;
    } cases[] = {
        {"plain", hfsfix::PartitionMap::None, false, false, false, kSchemeOther, kKindPlain},
        {"journaled", hfsfix::PartitionMap::None, false, false, true, kSchemeOther, kKindJournaled},
        {"hfsx", hfsfix::PartitionMap::None, true, false, false, kSchemeOther, kKindCaseSensitive},
        {"hfsx journaled", hfsfix::PartitionMap::None, true, false, true, kSchemeOther,
         kKindCaseSensitiveJournaled},
        {"wrapped", hfsfix::PartitionMap::None, false, true, false, kSchemeOther, kKindWrapped},
        {"apm", hfsfix::PartitionMap::APM, false, false, false, kSchemeApple, kKindPlain},
        {"gpt", hfsfix::PartitionMap::GPT, false, false, true, kSchemeGUID, kKindJournaled},
        {"mbr", hfsfix::PartitionMap::MBR, false, false, false, kSchemeMBR, kKindPlain},
        {"gpt wrapped", hfsfix::PartitionMap::GPT, false, true, false, kSchemeGUID, kKindWrapped},
        {"apm wrapped", hfsfix::PartitionMap::APM, false, true, false, kSchemeApple, kKindWrapped},
        {"mbr wrapped", hfsfix::PartitionMap::MBR, false, true, false, kSchemeMBR, kKindWrapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        hfsfix::Manifest m;
        // The name carries a UTF-8 e-acute so that the probe's conversion of the name is checked,
        // not just its bytes.
        m.volumeName = std::string("Vol ") + c.label + " \xC3\xA9";   // e-acute
        m.hfsx = c.hfsx;
        m.wrapped = c.wrapped;
        m.journal.enabled = c.journal;
        m.partitionMap = c.map;
        m.addFile("/f", std::string("x"));
        const std::string image = dir.file(std::string(c.label) + ".img");
        const auto info = hfsfix::build(m, image);
        Probe p;
        if (c.map == hfsfix::PartitionMap::None) {
            p = probe(image);
        } else {
            // A symlink gives the partition a path of its own, and the window from the build info
            // limits reads to the volume inside the image.
            const std::string partition = dir.file(std::string(c.label) + "-part");
            fs::create_symlink(image, partition);
            p = probe(partition, image, info.volumeOffset, info.volumeSize);
        }
        EXPECT_EQ(p.code, 0);
        EXPECT_EQ(p.name, std::string("Vol ") + c.label + " \x8E");   // Mac Roman e-acute
        EXPECT_EQ(p.scheme, c.scheme);
        EXPECT_EQ(p.kind, c.kind);
    }
}

TEST(NameProbe, XorrisoVolumeInItsApplePartitionMap)
{
    TempDir dir;
    std::string error;
    const auto xv = testkit::xorrisoHfsplus(dir.file("x.iso"), dir.file("x.hfs"),
                                            {{"/a.txt", {'a'}}}, &error);
    ASSERT_TRUE(xv) << error;
    // The volume's own length: xorriso's partition is larger than its volume.
    const auto image = readFile(xv->image);
    // The HFS Plus volume header sits 1024 bytes into the volume.
    const uint64_t at = xv->offset + 1024;
    auto be32 = [&](uint64_t o) {
        return uint32_t(image[o] << 24 | image[o + 1] << 16 | image[o + 2] << 8 | image[o + 3]);
    };
    // blockSize is at header offset 40 and totalBlocks at offset 44. For example, 4096 × 256 gives
    // a 1 MiB volume length.
    const uint64_t length = uint64_t(be32(at + 40)) * be32(at + 44);
    const std::string partition = dir.file("x-part");
    fs::create_symlink(xv->image, partition);
    const Probe p = probe(partition, xv->image, xv->offset, length);
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.scheme, kSchemeApple);
    EXPECT_EQ(p.kind, kKindPlain);
    const auto fsck = testkit::fsckCheck(xv->volume);
    std::smatch match;
    // The name fsck prints is the expected value. The capture takes the rest of that line.
    ASSERT_TRUE(std::regex_search(fsck.text, match, std::regex("The volume name is (.*)")));
    EXPECT_EQ(p.name, match[1].str());
}

TEST(NameProbe, EmptyCatalogRootWithSiblingsAndForeignVolumes)
{
    TempDir dir;
    hfsfix::Manifest m;
    m.addFile("/f", std::string("x"));
    const std::string image = dir.file("v.img");
    hfsfix::build(m, image);
    uint64_t header = 0, root = 0;
    {
        Opened o(image);
        ASSERT_EQ(o.code, 0);
        // nodeZero counts 512-byte units, so header is the byte offset of the catalog's header
        // node.
        header = o.st.catalog.nodeZero * 512;
        root = header + uint64_t(o.st.catalog.header.rootNode) * o.st.catalog.nodeSize;
    }
    const std::string empty = dir.file("empty.img");
    fs::copy_file(image, empty);
    // The header record follows the 14-byte node descriptor. Within it, treeDepth (2 bytes) and
    // rootNode (4 bytes) come before leafRecords at offset 6.
    patchBE32(empty, header + 14 + 6, 0);   // leafRecords
    Probe p = probe(empty);
    // A catalog that claims no leaf records makes the probe return 1 with no name.
    EXPECT_EQ(p.code, 1);
    EXPECT_TRUE(p.name.empty());

    const std::string linked = dir.file("linked.img");
    fs::copy_file(image, linked);
    patchBE32(linked, root, 1);   // the root's forward link
    EXPECT_EQ(probe(linked).code, -102);

    // An MBR disk whose partition holds a FAT boot sector: no HFS Plus volume.
    std::vector<uint8_t> disk(4u << 20, 0);
    // 0x55 0xAA at bytes 510 and 511 is the MBR boot signature. The partition starts 2048 sectors
    // (1 MiB) in.
    disk[510] = 0x55;
    disk[511] = 0xAA;
    const uint64_t start = 2048 * 512;
    // EB 3C 90 is the jump instruction that opens a FAT boot sector.
    disk[start] = 0xEB;
    disk[start + 1] = 0x3C;
    disk[start + 2] = 0x90;
    const std::string fat = dir.file("fat.img");
    writeFile(fat, disk);
    const std::string part = dir.file("fat-part");
    fs::create_symlink(fat, part);
    p = probe(part, fat, start, disk.size() - start);
    EXPECT_NE(p.code, 0);
    EXPECT_EQ(p.scheme, kSchemeMBR);
    EXPECT_EQ(p.kind, kKindFAT);
    // Only the second byte changes, giving EB 52 90, and the kind the probe reports changes with
    // it.
    disk[start + 1] = 0x52;   // NTFS
    writeFile(fat, disk);
    p = probe(part, fat, start, disk.size() - start);
    EXPECT_EQ(p.kind, kKindNTFS);
}
