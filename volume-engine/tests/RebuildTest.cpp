/*
 * Tests the rebuild from its arithmetic up to whole runs over images. The first groups check the
 * pseudo-drive layout worked out from the volume header, the counts written back into the headers,
 * and B-tree packing. Others check the mending and sorting of HFS Plus and plain HFS catalog
 * records, each built byte by byte by helpers here. The commit group checks that a failed or
 * dropped write is undone. The driver tests build or format real images, damage them and run
 * runDriver, then judge the result with the system checker, fls and icat listings, or an hfsutils
 * mount.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "RebuildHarness.h"
#include "TestUtil.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "testkit/Verify.h"
#include "zk/engine/block_io.h"
#include "zk/engine/btree_pack.h"
#include "zk/engine/commit.h"
#include "zk/engine/key_order.h"
#include "zk/engine/node_records.h"
#include "zk/engine/pseudo_drive.h"
#include "zk/engine/rebuild_driver.h"
#include "zk/engine/rebuild_sequence.h"
#include "zk/engine/tree_rebuild.h"

using namespace zk::engine;
using namespace enginetest;
namespace fs = std::filesystem;

namespace {

// ---- pseudo drive layout ------------------------------------------------

EngineState* plusState(uint32_t blockSize, uint32_t totalBlocks)
{
    // The state is heap-allocated and owned by the caller, which wraps it in a unique_ptr. The
    // allocation block size is kept in 512-byte sectors, so 4096 gives 8.
    auto* st = new EngineState;
    st->gVolumeStructure = static_cast<int16_t>(kHFSPlusSigWord);
    st->volHeader.signature = kHFSPlusSigWord;
    st->volHeader.blockSize = blockSize;
    st->volHeader.totalBlocks = totalBlocks;
    st->allocationBlockSize = blockSize / 512;
    st->allocationBlockZero = 0;
    return st;
}

TEST(PseudoDriveLayout, WorkedExampleOfAPlainVolume)
{
    std::unique_ptr<EngineState> st(plusState(4096, 1000000));
    st->volHeader.allocationFile.logicalSize = 131072;
    st->volHeader.extentsFile.totalBlocks = 256;
    st->volHeader.catalogFile.totalBlocks = 2048;
    // Traced layout: the bitmap of 131072 bytes takes 256 sectors after one 8-sector block of
    // front area. The 256 extents blocks take 2048 sectors from sector 264, which ends at 2312.
    // The startup file is empty, so the catalog also starts at 2312 and its 2048 blocks add 16384
    // sectors, for 18696 in all.
    const uint64_t size = rbvGetVolumeDirStructSize(*st);
    const ConfigRec& c = st->configRec;
    EXPECT_EQ(c.driveKind, 1);
    EXPECT_EQ(c.bitmapStart, 8u);
    EXPECT_EQ(c.bitmapSectors, 256u);
    EXPECT_EQ(c.extentsStart, 264u);
    EXPECT_EQ(c.startupStart, 2312u);
    EXPECT_EQ(c.catalogStart, 2312u);
    EXPECT_EQ(size, 2312u + 2048u * 8u);
    EXPECT_EQ(c.pseudoSectors, size);
    // Neither work-space location is set, so the layout assumes no work space taken from the
    // volume itself.
    EXPECT_EQ(st->totalSizelocation, 0u);  // never work space on the volume
    EXPECT_EQ(st->catalogSizelocation, 0u);
}

TEST(PseudoDriveLayout, BitmapFromBlockCountAndFrontAreaBySize)
{
    struct Case {
        uint32_t blockSize, totalBlocks;
        uint64_t allocBytes;
        uint64_t bitmapStart, bitmapSectors;
    } cases[] = {
        // Allocation file smaller than one bit a block: sized from the blocks.
        {4096, 100000, 4096, 8, 32},
        // 512-byte blocks: three blocks of front area.
        {512, 16384, 2048, 3, 4},
        // 1024-byte blocks: two.
        {1024, 8192, 1024, 4, 2},
    };
    // First case: 100000 blocks need 12500 bitmap bytes. Rounded up to a 4096-byte block that is
    // 16384 bytes, or 32 sectors, which is more than the 4096-byte allocation file says.
    for (const Case& k : cases) {
        std::unique_ptr<EngineState> st(plusState(k.blockSize, k.totalBlocks));
        st->volHeader.allocationFile.logicalSize = k.allocBytes;
        rbvGetVolumeDirStructSize(*st);
        EXPECT_EQ(st->configRec.bitmapStart, k.bitmapStart) << k.blockSize;
        EXPECT_EQ(st->configRec.bitmapSectors, k.bitmapSectors) << k.blockSize;
    }
}

TEST(PseudoDriveLayout, PlainHFSKeepsItsBitmapInTheFrontArea)
{
    EngineState st;
    st.gVolumeStructure = static_cast<int16_t>(kHFSSigWord);
    st.volMDB.drSigWord = kHFSSigWord;
    st.volMDB.drNmAlBlks = 5000;
    st.volMDB.drXTFlSize = 4 * 512;
    st.volMDB.drCTFlSize = 8 * 512;
    st.allocationBlockSize = 1;
    st.allocationBlockZero = 6;
    // The 5000 blocks need 625 bitmap bytes, so 2 sectors. These fit in the 6-sector front area
    // from sector 0, and the extents file (4 sectors from 6) and the catalog (8 sectors from 10)
    // follow it, giving 18.
    EXPECT_EQ(rbvGetVolumeDirStructSize(st), 6u + 4u + 8u);
    EXPECT_EQ(st.configRec.bitmapSectors, 2u);
    EXPECT_EQ(st.configRec.bitmapStart, 0u);
    EXPECT_EQ(st.configRec.extentsStart, 6u);
    EXPECT_EQ(st.configRec.catalogStart, 10u);
}

TEST(PseudoDriveLayout, FreeRunIsTheHighestBelowTheLimit)
{
    // Every bit is set (used) except the runs cleared below; bits go from the high bit of each
    // byte down, so bit 0 is 0x80 of byte 0.
    std::vector<uint8_t> bits(16, 0xFF);
    auto clear = [&](int first, int last) {
        for (int b = first; b <= last; ++b)
            bits[b / 8] &= uint8_t(~(0x80u >> (b % 8)));
    };
    clear(10, 19);
    clear(50, 59);
    // Of the free runs 10..19 and 50..59, the highest 5-block run below 128 is 55..59, so 55 is
    // expected. With 10 blocks below 50, only 10..19 qualifies.
    EXPECT_EQ(findFreeRun(bits, 5, 128), 55u);
    EXPECT_EQ(findFreeRun(bits, 10, 50), 10u);
    EXPECT_EQ(findFreeRun(bits, 11, 128), 0u);   // no run that long
    EXPECT_EQ(findFreeRun(bits, 5, 129), 0u);    // limit past the bitmap
    EXPECT_EQ(findFreeRun(bits, 0, 128), 0u);
}

TEST(PseudoDriveLayout, TooLargeForMemoryIsRefusedWithTheMessage)
{
    Captured cap;
    TempDir dir("zk-rebuild");
    EngineState st;
    st.diag = cap.sink();
    // Too large for memory, and no folder for a work file.
    st.pseudoWorkDir = dir.file("missing");
    st.configRec.pseudoSectors = kPseudoMemoryLimitSectors;
    // At the memory limit the drive must go to a work file, and the work folder does not exist, so
    // -108 is expected along with the message.
    EXPECT_EQ(placePseudoDrive(st), -108);
    EXPECT_NE(cap.text.find("Insufficient work space to perform a repair."), std::string::npos);
    st.configRec.pseudoSectors = 64;
    // 64 sectors fit in memory: the buffer is 32768 bytes and the configuration points at it.
    EXPECT_EQ(placePseudoDrive(st), 0);
    EXPECT_EQ(st.pseudoDrive.size(), 64u * 512);
    EXPECT_EQ(st.configRec.pseudoImage, st.pseudoDrive.data());
}

// ---- rebuild sequence computations --------------------------------------

TEST(RebuildSequence, CountsIntoTheHeaders)
{
    // Each case gives the record counts found, the highest CNID seen, and the next catalog ID
    // before, then the header values expected after.
    struct Case {
        bool plus;
        int64_t files, fileThreads, folders, folderThreads;
        uint32_t maxCNID, nextBefore;
        uint32_t fileCount, folderCount, nextAfter;
    } cases[] = {
        {true, 5, 4, 3, 3, 40, 30, 5, 2, 41},
        {true, 0, 0, 1, 1, 20, 100, 0, 0, 100},   // root only; next ID already above
        {false, 2, 3, 0, 0, 16, 16, 3, 0, 17},
    };
    // First case: 5 file records give a file count of 5. Three folders give 2, since the root is
    // not counted, and the next ID becomes 40 + 1 = 41. In the HFS case the file count follows the
    // 3 threads, not the 2 file records, and no folders give 0.
    for (const Case& k : cases) {
        EngineState st;
        st.gVolumeStructure = static_cast<int16_t>(k.plus ? kHFSPlusSigWord : kHFSSigWord);
        st.volHeader.nextCatalogID = k.nextBefore;
        st.volMDB.drNxtCNID = k.nextBefore;
        RebuildCounters c;
        c.catalogFileRecord = k.files;
        c.catalogFileThreadRecord = k.fileThreads;
        c.catalogFolderRecord = k.folders;
        c.catalogFolderThreadRecord = k.folderThreads;
        c.maxCNID = k.maxCNID;
        applyRebuildCounts(st, c);
        if (k.plus) {
            EXPECT_EQ(st.volHeader.fileCount, k.fileCount);
            EXPECT_EQ(st.volHeader.folderCount, k.folderCount);
            EXPECT_EQ(st.volHeader.nextCatalogID, k.nextAfter);
        } else {
            EXPECT_EQ(st.volMDB.drFilCnt, k.fileCount);
            EXPECT_EQ(st.volMDB.drDirCnt, k.folderCount);
            EXPECT_EQ(st.volMDB.drNxtCNID, k.nextAfter);
        }
    }
}

TEST(RebuildSequence, CatalogSizeFollowsItsBlocks)
{
    EngineState st;
    st.volHeader.blockSize = 4096;
    // The catalog holds 10 blocks while its logical size claims 12. After the check the size is 10
    // × 4096 = 40960, and the node count is 40960 / 8192 = 5.
    st.volHeader.catalogFile.totalBlocks = 10;
    st.volHeader.catalogFile.logicalSize = 4096 * 12;
    st.catalog.header.nodeSize = 8192;
    st.catalog.header.totalNodes = 6;
    catalogSizeCheckPlus(st);
    EXPECT_EQ(st.volHeader.catalogFile.logicalSize, 40960u);
    EXPECT_EQ(st.catalog.header.totalNodes, 5u);
}

TEST(RebuildSequence, FreeCountReadsTheBitmapInThePseudoDrive)
{
    std::unique_ptr<EngineState> st(plusState(4096, 40000));
    // The allocation file lies in two one-block pieces, at blocks 1 and 5, and the catalog copy at
    // block 9, all inside the 64-block memory volume.
    st->volHeader.allocationFile.logicalSize = 8192;
    st->volHeader.allocationFile.totalBlocks = 2;
    st->volHeader.allocationFile.extents[0] = {1, 1};
    st->volHeader.allocationFile.extents[1] = {5, 1};
    st->volHeader.catalogFile.totalBlocks = 1;
    st->catalog.backupLarge[0].large[0] = {9, 1};
    st->volFD = st->disks.attach(std::make_unique<MemoryBlockSource>(
        std::vector<uint8_t>(size_t(64) * 4096, 0)));
    // The layout must be worked out before placePseudoDrive, which sizes the drive from it.
    rbvGetVolumeDirStructSize(*st);
    ASSERT_EQ(placePseudoDrive(*st), 0);
    // Bitmap bytes in the image: the first 100 blocks used, then all free;
    // the bits past totalBlocks (set) are not counted.
    uint8_t* bitmap = st->pseudoDrive.data() + st->configRec.bitmapStart * 512;
    // The whole two-block bitmap is set first, so the bytes past the 5000 that 40000 blocks need
    // stay set and show that bits past totalBlocks are ignored.
    std::memset(bitmap, 0xFF, 8192);
    std::memset(bitmap, 0xFF, 12);
    // Twelve full bytes are 96 blocks and 0xF0 adds 4 more, so the first 100 blocks are used.
    bitmap[12] = 0xF0;
    std::memset(bitmap + 13, 0, 40000 / 8 - 13);
    // With usePseudo set, the count reads the bitmap copy in the pseudo drive rather than the
    // device.
    st->usePseudo = true;
    uint32_t freeBlocks = 0;
    ASSERT_EQ(countFreeBlocks(*st, freeBlocks), 0);
    EXPECT_EQ(freeBlocks, 40000u - 100u);
}

// ---- tree packing --------------------------------------------------------

std::vector<uint8_t> extentRecord(uint32_t fileID, uint32_t start)
{
    // An HFS Plus extent record: key length 10, fork type and pad, the file ID (big-endian at 4),
    // and the start block (at 8). Then 64 zero bytes hold the eight extent descriptors, for 76
    // bytes in all.
    std::vector<uint8_t> r(76, 0);
    r[1] = 10;
    r[4] = uint8_t(fileID >> 24);
    r[5] = uint8_t(fileID >> 16);
    r[6] = uint8_t(fileID >> 8);
    r[7] = uint8_t(fileID);
    r[8] = uint8_t(start >> 24);
    r[9] = uint8_t(start >> 16);
    r[10] = uint8_t(start >> 8);
    r[11] = uint8_t(start);
    return r;
}

// Reads a big-endian 32-bit value at a byte offset.
uint32_t be32at(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

TEST(TreePack, HeaderLayoutFollowsTheRealNodeSize)
{
    for (uint16_t nodeSize : {512, 4096, 8192}) {
        TreeShape shape;
        shape.nodeSize = nodeSize;
        shape.totalNodes = 8;
        shape.maxKeyLength = 10;
        shape.variableIndexKeys = false;
        std::vector<std::vector<uint8_t>> nodes;
        BTHeaderRec header;
        // With no records, only the header node is used. Node 0 holds three records: the header,
        // the user data, and the map at byte 248.
        ASSERT_EQ(packTree(shape, {}, nodes, header), 0);
        BTNodeDescriptor desc;
        std::vector<NodeRecord> records;
        ASSERT_EQ(parseNode(nodes[0], desc, records), 0) << nodeSize;
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(desc.kind, kBTHeaderNode);
        EXPECT_EQ(records[2].offset, 248);
        // The map fills the node up to its offset table: for 512-byte nodes that is 512 - 256 =
        // 256 bytes.
        EXPECT_EQ(records[2].length, nodeSize - 256) << nodeSize;
        EXPECT_EQ(header.treeDepth, 0);
        EXPECT_EQ(header.rootNode, 0u);
        EXPECT_EQ(header.freeNodes, 7u);
        // The first map bit, 0x80, marks node 0 as used; the other seven nodes are free.
        EXPECT_EQ(nodes[0][248], 0x80);  // only the header node in use
    }
}

TEST(TreePack, ManyRecordsMakeChainedLeavesIndexLevelsAndMapNodes)
{
    std::vector<std::vector<uint8_t>> recs;
    for (uint32_t i = 0; i < 3000; ++i)
        recs.push_back(extentRecord(100 + i, 0));
    TreeShape shape;
    shape.nodeSize = 512;
    // A 512-byte header node's map of 256 bytes covers 2048 nodes, so 4000 nodes need a map node.
    shape.totalNodes = 4000;  // more than the header map covers (2048 bits)
    shape.maxKeyLength = 10;
    shape.variableIndexKeys = false;
    shape.attributes = kBTBigKeysMask;
    std::vector<std::vector<uint8_t>> nodes;
    BTHeaderRec h;
    ASSERT_EQ(packTree(shape, recs, nodes, h), 0);
    EXPECT_EQ(h.leafRecords, 3000u);
    EXPECT_GE(h.treeDepth, 3);
    // Walk the leaf chain: every record in order, links both ways.
    uint32_t node = h.firstLeafNode, prev = 0, seen = 0, count = 0;
    // The count bound stops the walk on a looped chain. Records were made with file IDs 100 upward
    // and start block 0, so the chain must give them in that order.
    while (node != 0 && count++ < 4000) {
        BTNodeDescriptor d;
        std::vector<NodeRecord> rs;
        ASSERT_EQ(parseNode(nodes[node], d, rs), 0);
        EXPECT_EQ(d.kind, kBTLeafNode);
        EXPECT_EQ(d.bLink, prev);
        for (const NodeRecord& r : rs)
            EXPECT_EQ(be32at(nodes[node], r.offset + 4), 100 + seen++);
        prev = node;
        node = d.fLink;
    }
    EXPECT_EQ(seen, 3000u);
    EXPECT_EQ(prev, h.lastLeafNode);
    // The root is the only node of the top level.
    BTNodeDescriptor root;
    std::vector<NodeRecord> rs;
    ASSERT_EQ(parseNode(nodes[h.rootNode], root, rs), 0);
    EXPECT_EQ(root.height, h.treeDepth);
    EXPECT_EQ(root.fLink, 0u);
    // A map node hangs off the header and the used count adds up.
    BTNodeDescriptor hd;
    ASSERT_EQ(parseNode(nodes[0], hd, rs), 0);
    ASSERT_NE(hd.fLink, 0u);
    BTNodeDescriptor md;
    ASSERT_EQ(parseNode(nodes[hd.fLink], md, rs), 0);
    EXPECT_EQ(md.kind, kBTMapNode);
    // The test expects the used node count to equal the map node's number plus one.
    EXPECT_EQ(h.totalNodes - h.freeNodes, hd.fLink + 1);
}

TEST(TreePack, RefusesWhatCannotFit)
{
    TreeShape shape;
    shape.nodeSize = 512;
    shape.totalNodes = 2;
    shape.maxKeyLength = 10;
    shape.variableIndexKeys = false;
    std::vector<std::vector<uint8_t>> nodes;
    BTHeaderRec h;
    std::vector<std::vector<uint8_t>> recs;
    for (uint32_t i = 0; i < 20; ++i)
        recs.push_back(extentRecord(100 + i, 0));
    // Two nodes cannot hold the header node and the leaves for 20 records.
    EXPECT_EQ(packTree(shape, recs, nodes, h), kTreeTooSmall);
    shape.totalNodes = 100;
    // A single 600-byte record cannot fit in a 512-byte node.
    recs.assign(1, std::vector<uint8_t>(600, 0));
    recs[0][1] = 10;
    EXPECT_EQ(packTree(shape, recs, nodes, h), kRecordTooLarge);
    shape.nodeSize = 1000;
    // A node size of 1000 is refused as a tree shape.
    EXPECT_EQ(packTree(shape, {}, nodes, h), kBadTreeShape);
}

TEST(TreePack, DuplicatesKeepTheFirstInStoreOrder)
{
    std::vector<std::vector<uint8_t>> recs = {extentRecord(30, 0), extentRecord(20, 0),
                                              extentRecord(30, 0), extentRecord(20, 5)};
    // Byte 20 lies in the extent data and marks which copy of (30, 0) survives.
    recs[0][20] = 0xA1;  // first copy of (30, 0)
    recs[2][20] = 0xB2;  // second copy
    // The sort returns the number of duplicates dropped, here 1. What is left is ordered by file
    // ID, then start block: (20,0), (20,5), (30,0).
    EXPECT_EQ(sortLrgExtentRecords(recs), 1u);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(be32at(recs[0], 4), 20u);
    EXPECT_EQ(be32at(recs[1], 8), 5u);
    EXPECT_EQ(recs[2][20], 0xA1);
}

// Builds an HFS Plus catalog record. The key holds a key length of 6 + 2 × name length, the parent
// ID, and a big-endian UTF-16 name. Type 1 is a folder and type 2 a file, both with the ID at data
// offset 8, zero-padded to 88 or 248 bytes. Types 3 and 4 are threads naming threadParent and
// threadName.
std::vector<uint8_t> lrgRecord(uint32_t parent, const std::u16string& name, uint16_t type,
                               uint32_t id, const std::u16string& threadName = u"", uint32_t threadParent = 0)
{
    std::vector<uint8_t> r;
    auto p16 = [&](uint16_t v) { r.push_back(uint8_t(v >> 8)); r.push_back(uint8_t(v)); };
    auto p32 = [&](uint32_t v) { p16(uint16_t(v >> 16)); p16(uint16_t(v)); };
    p16(uint16_t(6 + 2 * name.size()));
    p32(parent);
    p16(uint16_t(name.size()));
    for (char16_t u : name)
        p16(u);
    p16(type);
    if (type == 3 || type == 4) {
        p16(0);
        p32(threadParent);
        p16(uint16_t(threadName.size()));
        for (char16_t u : threadName)
            p16(u);
    } else {
        p16(0);
        p32(0);
        p32(id);
        r.resize(r.size() + (type == 1 ? 88 : 248) - 12, 0);
    }
    return r;
}

TEST(TreePack, ImpossibleBsdFieldsOfAFileAreMended)
{
    // {name, flags, mode, link count, file type} -> {mode, link count} after.
    struct Case {
        std::u16string name;
        uint16_t flags, mode;
        uint32_t links;
        const char* type;
        uint16_t modeAfter;
        uint32_t linksAfter;
    };
    const Case cases[] = {
        {u"garbage-type", 0x02, 0155005, 1, "TEXT", 0105005, 1},  // no such file type
        {u"many-links", 0x02, 0100644, 565972874, "TEXT", 0100644, 1},
        {u"no-bsd-info", 0x02, 0, 0, "TEXT", 0, 0},
        {u"symlink", 0x02, 0120755, 1, "slnk", 0120755, 1},
        {u"device", 0x02, 0020644, 0x0801, "", 0020644, 0x0801},  // the count is the device number
        {u"link-chain", 0x22, 0100644, 3, "TEXT", 0100644, 3},   // a hard link keeps its count
        {u"iNode42", 0x02, 0100644, 2, "", 0100644, 2},
        {u"link-file", 0x02, 0100644, 2, "hlnk", 0100644, 2},
    };
    std::vector<std::vector<uint8_t>> recs;
    for (const Case& c : cases) {
        std::vector<uint8_t> r = lrgRecord(2, c.name, 2, 100);
        // The data begins after the 2-byte key length field and the key it gives.
        const size_t data = 2 + (size_t(r[0]) << 8 | r[1]);
        // Offsets in the file record: flags at 2, the BSD file mode at 42, the link count or
        // device number at 44, and the four-byte file type at 48.
        r[data + 2] = uint8_t(c.flags >> 8), r[data + 3] = uint8_t(c.flags);
        r[data + 42] = uint8_t(c.mode >> 8), r[data + 43] = uint8_t(c.mode);
        for (int i = 0; i < 4; ++i)
            r[data + 44 + i] = uint8_t(c.links >> (24 - 8 * i));
        std::memcpy(r.data() + data + 48, c.type, std::strlen(c.type));
        recs.push_back(std::move(r));
    }
    // Two records are expected to change. The unknown file type bits of 0155005 become a regular
    // file's 0105005, and 565972874 links become 1; the device number, the hard-link counts and
    // the missing BSD data stay.
    EXPECT_EQ(mendLrgFileModes(recs), 2u);
    for (size_t i = 0; i < recs.size(); ++i) {
        const size_t data = 2 + (size_t(recs[i][0]) << 8 | recs[i][1]);
        SCOPED_TRACE(i);
        EXPECT_EQ(uint16_t(recs[i][data + 42] << 8 | recs[i][data + 43]), cases[i].modeAfter);
        EXPECT_EQ(be32at(recs[i], data + 44), cases[i].linksAfter);
    }
}

TEST(TreePack, CollidingNamesAreKeptRenamedAndMissingThreadsAdded)
{
    std::vector<std::vector<uint8_t>> recs = {
        lrgRecord(2, u"a", 2, 20), lrgRecord(20, u"", 4, 0, u"a", 2),
        lrgRecord(2, u"a", 2, 21), lrgRecord(21, u"", 4, 0, u"a", 2),
        lrgRecord(2, u"b", 1, 22),                                   // no thread
        lrgRecord(23, u"", 3, 0, u"gone", 2),                        // folder lost
        lrgRecord(24, u"", 4, 0, u"lost file", 2),                   // file lost
        lrgRecord(2, u"a", 2, 20),                                   // exact duplicate
        lrgRecord(2, u"d", 1, 26), lrgRecord(26, u"", 3, 0, u"dX", 2),   // thread disagrees
    };
    // The second "a" (ID 21) is renamed "a 21", and the exact duplicate of ID 20 does not add a
    // third entry.
    EXPECT_EQ(renameLrgCollisions(recs, false), 1u);
    sortLrgCatalogRecords(recs, false);
    // The folder thread of ID 23 brings back a folder record "gone" under the root, the thread of
    // "b" is added, and the orphan file thread 24 is dropped. The test expects 4 from this step.
    EXPECT_EQ(addMissingLrgRecords(recs, 0), 4u);
    sortLrgCatalogRecords(recs, false);
    std::vector<std::pair<uint32_t, std::u16string>> keys;
    for (const auto& r : recs) {
        uint32_t parent;
        std::u16string name;
        ASSERT_TRUE(readLrgCatalogKey(r.data(), r.size(), parent, name));
        keys.emplace_back(parent, name);
    }
    const std::vector<std::pair<uint32_t, std::u16string>> expected = {
        {2, u"a"}, {2, u"a 21"}, {2, u"b"}, {2, u"d"}, {2, u"gone"},
        {20, u""}, {21, u""}, {22, u""}, {23, u""}, {26, u""}};
    EXPECT_EQ(keys, expected);
    // The renamed file's thread names it by its new name.
    const auto& thread21 = recs[6];
    // recs[6] is the thread of ID 21 in sorted order. After its 8-byte key and 2-byte type come
    // the reserved field, the parent and the name length at 16 (low byte at 17). The fourth UTF-16
    // unit starts at 18 + 6, with its low byte one further.
    EXPECT_EQ(thread21[8 + 8 + 1], 4);  // name length of "a 21"
    EXPECT_EQ(thread21[8 + 10 + 2 * 3 + 1], uint8_t('1'));
    // A thread that disagrees with its folder's record is written from it.
    EXPECT_EQ(recs[9], lrgRecord(26, u"", 3, 0, u"d", 2));
}

// Builds a plain HFS catalog record. The key holds a length byte, the parent (low byte only), and
// a name padded to an even size. The data is 70 bytes for a folder (ID at 6..9), 102 for a file
// (ID at 20..23), or 46 for a thread (parent at 10..13, name at 14). All values here must fit in
// one byte.
std::vector<uint8_t> smlRecord(uint32_t parent, const std::string& name, uint8_t type, uint32_t id,
                               uint32_t threadParent = 0, const std::string& threadName = "")
{
    std::vector<uint8_t> r(7 + name.size(), 0);
    r[0] = uint8_t(6 + name.size());
    r[5] = uint8_t(parent);
    r[6] = uint8_t(name.size());
    std::memcpy(r.data() + 7, name.data(), name.size());
    if (r.size() % 2)
        r.push_back(0);
    const size_t data = r.size();
    r.resize(data + (type == 1 ? 70 : type == 2 ? 102 : 46), 0);
    r[data] = type;
    if (type == 1)
        r[data + 9] = uint8_t(id);
    else if (type == 2)
        r[data + 23] = uint8_t(id);
    else {
        r[data + 13] = uint8_t(threadParent);
        r[data + 14] = uint8_t(threadName.size());
        std::memcpy(r.data() + data + 15, threadName.data(), threadName.size());
    }
    return r;
}

TEST(TreePack, HFSCatalogKeepsCollisionsRenamedAndAddsWhatIsMissing)
{
    std::vector<std::vector<uint8_t>> recs = {
        smlRecord(1, "Vol", 1, 2),      smlRecord(2, "", 3, 0, 1, "Vol"),
        smlRecord(2, "a", 2, 20),       smlRecord(20, "", 4, 0, 2, "a"),
        smlRecord(2, "a", 2, 21),       smlRecord(21, "", 4, 0, 2, "a"),
        smlRecord(2, "b", 1, 22),                                    // no thread
        smlRecord(2, "c", 2, 25),                                    // no thread: optional
        smlRecord(23, "", 3, 0, 2, "gone"),                          // folder lost
        smlRecord(24, "", 4, 0, 2, "lost"),                          // file lost
        smlRecord(2, "a", 2, 20),                                    // exact duplicate
        smlRecord(2, "d", 1, 26),       smlRecord(26, "", 3, 0, 9, "d"),   // thread disagrees
    };
    // Mending and sorting are each run twice; the final keys show what the pair leaves behind.
    mendSmlCatalog(recs);
    sortSmlCatalogRecords(recs);
    mendSmlCatalog(recs);
    sortSmlCatalogRecords(recs);
    std::vector<std::pair<int, std::string>> keys;
    for (const auto& r : recs)
        keys.emplace_back(r[5], std::string(reinterpret_cast<const char*>(r.data() + 7), r[6]));
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "Vol"}, {2, ""}, {2, "a"}, {2, "a 21"}, {2, "b"}, {2, "c"}, {2, "d"}, {2, "gone"},
        {20, ""}, {21, ""}, {22, ""}, {23, ""}, {26, ""}};
    EXPECT_EQ(keys, expected);
    // The root's valence counts its six children.
    const size_t data = 7 + 3;  // key of "Vol"
    // The folder valence's low byte is at data offset 5. The root has six children: a, a 21, b, c,
    // d and gone.
    EXPECT_EQ(recs[0][data + 5], 6);
    // A thread that disagrees with its folder's record is written from it.
    EXPECT_EQ(recs[12], smlRecord(26, "", 3, 0, 2, "d"));
    // The renamed file's thread names it by its new name.
    const auto& thread21 = recs[9];
    // The thread key with an empty name is 7 bytes padded to 8. The name length is then at data
    // offset 14, and the name follows at 15.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(thread21.data() + 8 + 15), thread21[8 + 14]),
              "a 21");
}

// ---- commit ----------------------------------------------------------------

std::vector<uint8_t> patterned(size_t sectors)
{
    // Each byte mixes its position and its sector number, so a stray or missing write shows in the
    // comparison.
    std::vector<uint8_t> v(sectors * 512);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = uint8_t(i * 7 + i / 512);
    return v;
}

CommitPlan samplePlan()
{
    // Two structure writes (at sectors 10 and 20) and then two header writes (at 2 and 62), four
    // writes in all.
    CommitPlan plan;
    plan.structures.push_back({10, std::vector<uint8_t>(4 * 512, 0xA1), "catalog file"});
    plan.structures.push_back({20, std::vector<uint8_t>(2 * 512, 0xB2), "extents file"});
    plan.headers.push_back({2, std::vector<uint8_t>(512, 0xC3), "volume header"});
    plan.headers.push_back({62, std::vector<uint8_t>(512, 0xD4), "alternate volume header"});
    return plan;
}

TEST(Commit, WritesInOrderAndEveryInjectedFailureIsUndone)
{
    const std::vector<uint8_t> original = patterned(64);
    const CommitPlan plan = samplePlan();
    // With silent set, the chosen write reports success but lands nowhere. That has to be caught
    // by reading back, which the expected kCommitReadBackDiffers shows.
    for (bool silent : {false, true}) {
        for (int failAt = 0; failAt < 4; ++failAt) {
            EngineState st;
            Captured cap;
            st.diag = cap.sink();
            auto mem = std::make_unique<MemoryBlockSource>(original);
            MemoryBlockSource* raw = mem.get();
            const int fd = st.disks.attach(std::make_unique<NthWriteSource>(std::move(mem), failAt, silent));
            CommitReport rep;
            const int r = executeCommit(st, fd, plan, rep);
            EXPECT_NE(r, 0) << failAt;
            if (silent) {
                EXPECT_EQ(r, kCommitReadBackDiffers);
            }
            EXPECT_TRUE(rep.restored) << failAt;
            // Writes are counted structures first, then headers, so write 0 or 1 fails a structure
            // and write 2 or 3 a header.
            EXPECT_EQ(rep.failedStage, failAt < 2 ? plan.structures[failAt].stage
                                                  : plan.headers[failAt - 2].stage);
            EXPECT_EQ(raw->bytes(), original) << "write " << failAt << (silent ? " dropped" : " failed");
        }
    }
    // Without a fault: everything lands.
    EngineState st;
    auto mem = std::make_unique<MemoryBlockSource>(original);
    MemoryBlockSource* raw = mem.get();
    const int fd = st.disks.attach(std::move(mem));
    CommitReport rep;
    ASSERT_EQ(executeCommit(st, fd, plan, rep), 0);
    EXPECT_EQ(raw->bytes()[10 * 512], 0xA1);
    EXPECT_EQ(raw->bytes()[62 * 512 + 511], 0xD4);
    EXPECT_EQ(rep.writesDone, 4u);
}

// ---- the driver over real volumes ------------------------------------------

TEST(RebuildDriver, ApprovedRebuildOfEachFixtureKindChecksCleanAndKeepsEveryFile)
{
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        TempDir dir("zk-rebuild");
        hfsfix::Manifest m = baseManifest();
        f.tweak(m);
        const std::string image = dir.file("vol.img");
        const hfsfix::BuildInfo info = hfsfix::build(m, image);
        std::vector<uint8_t> wrapperFront;
        // The image is read before the run so the wrapper's bytes outside the embedded volume can
        // be compared afterwards.
        if (m.wrapped)
            wrapperFront = readFile(image);
        const DriverRun run = runDriver(image, 'H');
        EXPECT_EQ(run.result, 0) << run.diag;
        ASSERT_GE(run.records.size(), 2u);
        // The last Out record of an approved, successful run.
        EXPECT_EQ(run.records.back(), "0|13|12|12|0|0") << run.diag;
        const testkit::VerifyReport report =
            testkit::verifyImage(image, m, testkit::VerifyOptions::of(info));
        EXPECT_TRUE(report.ok()) << report.summary() << run.diag;
        if (m.wrapped) {
            // Everything of the wrapper outside the embedded volume (boot
            // blocks, both MDBs, its bitmap and trees) stays as it was.
            const std::vector<uint8_t> after = readFile(image);
            ASSERT_EQ(after.size(), wrapperFront.size());
            ASSERT_GT(info.hfsPlusOffset, 0u);
            const size_t lo = info.hfsPlusOffset, hi = info.hfsPlusOffset + info.hfsPlusSize;
            EXPECT_TRUE(std::equal(after.begin(), after.begin() + long(lo), wrapperFront.begin()));
            EXPECT_TRUE(std::equal(after.begin() + long(hi), after.end(), wrapperFront.begin() + long(hi)));
            EXPECT_FALSE(std::equal(after.begin() + long(lo), after.begin() + long(hi),
                                    wrapperFront.begin() + long(lo)));  // the rebuild did write
        }
    }
}

TEST(RebuildDriver, RepairsDamagedTreesAndCounts)
{
    const char* damages[] = {"index-node-bytes",          "btree-header-leaf-records",
                             "btree-header-free-nodes",   "btree-header-root-node",
                             "btree-header-depth",        "vh-file-count",
                             "vh-folder-count",           "vh-next-catalog-id",
                             "vh-free-blocks",            "bitmap-bit-set",
                             "bitmap-bit-clear",          "extents:btree-header-leaf-records",
                             "duplicate-record",          "extents:duplicate-record",
                             "leaf-blink",                "vh-catalog-size",
                             "primary-header-zeroed",     "alternate-header-zeroed",
                             "vh-create-date", "folder-valence", "folder-count",
                             "leaf-link", "btree-header-first-leaf", "extents:leaf-link"};
    for (const char* name : damages) {
        SCOPED_TRACE(name);
        TempDir dir("zk-rebuild");
        hfsfix::Manifest m = baseManifest();
        m.addFile("/frag", hfsfix::pattern(9, 120000)).fragments(14);
        for (int i = 0; i < 40; ++i)
            m.addFile("/docs/many/f" + std::to_string(i), std::string(100 + i, char('a' + i % 26)));
        // Only the folder-count damage runs on HFSX, since those counts are kept only there.
        m.hfsx = std::string(name) == "folder-count";  // folder counts are kept on HFSX
        const std::string image = dir.file("vol.img");
        const hfsfix::BuildInfo info = hfsfix::build(m, image);
        // Seed 3 and the volume offset choose where the damage lands; a damage that cannot be
        // applied fails the test and skips that name.
        const testkit::damage::Result d = testkit::damage::apply(image, name, 3, info.volumeOffset);
        if (!d.applied) {
            ADD_FAILURE() << "damage not applied: " << d.detail;
            continue;
        }
        const DriverRun run = runDriver(image, 'H');
        EXPECT_EQ(run.result, 0) << run.diag;
        const testkit::VerifyReport report =
            testkit::verifyImage(image, m, testkit::VerifyOptions::of(info));
        EXPECT_TRUE(report.ok()) << report.summary() << run.diag;
    }
}

// Rebuilds a volume with one damage and compares with what the system
// checker alone keeps on an identical copy: nothing it keeps is lost, the
// result checks clean and every file left reads back. Answers the paths
// the rebuild did not keep.
std::vector<std::string> lostAgainstTheSystemChecker(const char* damage, uint32_t seed)
{
    TempDir dir("zk-rebuild");
    hfsfix::Manifest m = baseManifest();
    m.addFile("/frag", hfsfix::pattern(9, 120000)).fragments(14);
    for (int i = 0; i < 40; ++i)
        m.addFile("/docs/many/f" + std::to_string(i), std::string(100 + i, char('a' + i % 26)));
    const std::string image = dir.file("vol.img");
    const hfsfix::BuildInfo info = hfsfix::build(m, image);
    const testkit::damage::Result d = testkit::damage::apply(image, damage, seed);
    EXPECT_TRUE(d.applied);
    SCOPED_TRACE(d.detail);
    const std::string copy = dir.file("fsck.img");
    fs::copy_file(image, copy);
    // The system checker's repair runs twice on the copy, and what its listing then holds is what
    // the rebuild must not lose.
    testkit::fsckRepair(copy);
    testkit::fsckRepair(copy);
    const auto kept = testkit::fls(copy);
    EXPECT_TRUE(kept.has_value());
    // If fls gives nothing, an empty set is used and no path is held against the rebuild.
    const auto keptEntries = kept ? testkit::userEntries(*kept) : decltype(testkit::userEntries(*kept)){};

    const DriverRun run = runDriver(image, 'H');
    EXPECT_EQ(run.result, 0) << run.diag;
    testkit::VerifyOptions o = testkit::VerifyOptions::of(info);
    // The listing need not match exactly, so missing paths are reported rather than failing the
    // check; the test then compares them with what the checker kept.
    o.exactListing = false;
    const testkit::VerifyReport report = testkit::verifyImage(image, m, o);
    EXPECT_TRUE(report.fsck.ok) << report.fsck.text;
    EXPECT_TRUE(report.differing.empty()) << report.summary();
    for (const std::string& lost : report.missing)
        EXPECT_FALSE(keptEntries.count(lost)) << lost << " kept by the system checker, lost here";
    return report.missing;
}

TEST(RebuildDriver, AMissingRecordLosesNothingThatTheSystemCheckerKeeps)
{
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        EXPECT_LE(lostAgainstTheSystemChecker("missing-record", seed).size(), 1u);
    }
}

TEST(RebuildDriver, ADamagedOffsetTableLosesNothing)
{
    // The slot's record is found where the records before it end.
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        const std::vector<std::string> lost = lostAgainstTheSystemChecker("record-offset", seed);
        EXPECT_TRUE(lost.empty()) << lost.front();
    }
}

TEST(RebuildDriver, LostOverflowRecordsCutTheirForkToWhatIsLeft)
{
    for (const char* damage : {"extents:btree-header-kind", "extents:leaf-node-bytes",
                               "extents:record-offset"}) {
        SCOPED_TRACE(damage);
        TempDir dir("zk-rebuild");
        hfsfix::Manifest m = baseManifest();
        const std::string image = dir.file("vol.img");
        // The image holds the fragmented file, but verification runs against the manifest without
        // it. The file is then checked on its own, since it may come back cut.
        hfsfix::Manifest withFrag = m;
        const std::vector<uint8_t> frag = hfsfix::pattern(9, 120000);
        withFrag.addFile("/frag", frag).fragments(14);
        const hfsfix::BuildInfo info = hfsfix::build(withFrag, image);
        ASSERT_TRUE(testkit::damage::apply(image, damage, 3).applied);
        const DriverRun run = runDriver(image, 'H');
        EXPECT_EQ(run.result, 0) << run.diag;
        testkit::VerifyOptions o = testkit::VerifyOptions::of(info);
        o.exactListing = false;
        const testkit::VerifyReport report = testkit::verifyImage(image, m, o);
        EXPECT_TRUE(report.ok()) << report.summary();
        // The fragmented file keeps the part its remaining extents hold;
        // a damaged header node loses no record (the leaves are read node
        // by node), so nothing of it.
        const auto listing = testkit::fls(image);
        ASSERT_TRUE(listing.has_value());
        const auto entries = testkit::userEntries(*listing);
        ASSERT_TRUE(entries.count("/frag"));
        const auto got = testkit::icat(image, entries.at("/frag"));
        ASSERT_TRUE(got.has_value());
        // A damaged header node costs nothing, since the leaves are read node by node. The other
        // damages lose overflow records, so the file must be shorter. Either way, the bytes kept
        // must be a prefix of the original.
        if (std::string(damage) == "extents:btree-header-kind")
            EXPECT_EQ(got->size(), frag.size());
        else
            EXPECT_LT(got->size(), frag.size());
        EXPECT_TRUE(std::equal(got->begin(), got->end(), frag.begin()));
    }
}

TEST(RebuildDriver, PlainHFSFromHformatRebuildsAndKeepsItsFiles)
{
    TempDir dir("zk-rebuild");
    const std::string image = dir.file("hfs.img");
    std::map<std::string, std::vector<uint8_t>> files;
    files["/Folder/a.txt"] = {'a', 'b', 'c'};
    files["/Folder/Sub/big"] = std::vector<uint8_t>(70000, 'b');
    for (int i = 0; i < 30; ++i)
        files["/Many/f" + std::to_string(i)] = std::vector<uint8_t>(size_t(300 * i + 1), char('a' + i % 26));
    ASSERT_FALSE(testkit::hformatVolume(image, 8u << 20, "Plain", files));
    const std::vector<uint8_t> pristine = readFile(image);
    // The empty name runs the undamaged volume; each pass starts again from the pristine bytes.
    for (const char* damage : {"", "file-count", "extents-header-kind", "no-first-leaf"}) {
        SCOPED_TRACE(damage);
        writeFile(image, pristine);
        if (std::string(damage) == "file-count") {
            // The MDB's file count (drFilCnt at byte 84) is off.
            patchBE32(image, 1024 + 84, 999);
        } else if (std::string(damage) == "extents-header-kind") {
            // The (empty) extents tree's header node no longer says so.
            const uint32_t blockBytes = readBE32(image, 1024 + 20);
            // From the MDB at 1024: the allocation block size is at 20 and the first allocation
            // block, in sectors, at 28. The extents tree's first extent starts at 134, and byte 8
            // of a node descriptor holds its kind (1 for a header node).
            const uint64_t first = uint64_t(pristine[1024 + 28] << 8 | pristine[1024 + 29]) * 512;
            const uint64_t start = uint64_t(pristine[1024 + 134] << 8 | pristine[1024 + 135]);
            ASSERT_EQ(pristine[first + start * blockBytes + 8], 1);  // a header node
            patchFile(image, first + start * blockBytes + 8, {0x00});
        } else if (std::string(damage) == "no-first-leaf") {
            // The catalog header's first leaf is 0: the chain gives nothing.
            const uint32_t blockBytes = readBE32(image, 1024 + 20);
            const uint64_t first = uint64_t(pristine[1024 + 28] << 8 | pristine[1024 + 29]) * 512;
            // The catalog's first extent starts at MDB offset 150. The header record begins at
            // node byte 14, and its first-leaf field lies 10 bytes in.
            const uint64_t start = uint64_t(pristine[1024 + 150] << 8 | pristine[1024 + 151]);
            patchBE32(image, first + start * blockBytes + 14 + 10, 0);
        }
        if (*damage) {
            // Each damage must first fail the system check, so the rebuild has something to
            // repair.
            EXPECT_FALSE(testkit::fsckCheck(image).ok);
        }
        const DriverRun run = runDriver(image, 'H');
        EXPECT_EQ(run.result, 0) << run.diag;
        const testkit::FsckResult fsck = testkit::fsckCheck(image);
        EXPECT_TRUE(fsck.ok) << fsck.text << run.diag;
        testkit::HfsUtils hfs;
        ASSERT_TRUE(hfs.mount(image));
        for (const auto& [path, bytes] : files) {
            std::string hfsPath = path;
            // hfsutils separates path parts with ':', so "/Folder/a.txt" becomes ":Folder:a.txt".
            std::replace(hfsPath.begin(), hfsPath.end(), '/', ':');
            const auto got = hfs.copyOut(hfsPath);
            ASSERT_TRUE(got.has_value()) << path;
            EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), bytes) << path;
        }
        hfs.unmount();
    }
}

// Marks the catalog records of the root's folder `name` unreadable (an
// unknown record type) on an HFS image from hformat: its folder record,
// and its thread (`thread` "gone"), or only the thread's name ("nameless").
void damageSmlFolder(const std::string& image, const std::string& name, const std::string& thread)
{
    std::vector<uint8_t> img = readFile(image);
    auto be16 = [&](size_t at) { return uint32_t(img.at(at) << 8 | img.at(at + 1)); };
    auto be32 = [&](size_t at) { return be16(at) << 16 | be16(at + 2); };
    // blockBytes comes from the MDB's allocation block size. The catalog starts at the first
    // allocation block plus its first extent's start; only that extent is scanned, in 512-byte
    // nodes.
    const size_t blockBytes = be32(1024 + 20);
    const size_t base = size_t(be16(1024 + 28)) * 512 + be16(1024 + 150) * blockBytes;
    const size_t nodes = be16(1024 + 152) * blockBytes / 512;
    // Each leaf record: where its data begins, its key parent and name.
    struct Rec {
        size_t data;
        uint32_t parent;
        std::string name;
    };
    std::vector<Rec> recs;
    for (size_t n = 0; n < nodes; ++n) {
        const size_t node = base + n * 512;
        // Only leaf nodes, of kind 0xFF, are scanned; each record's offset is read from the table
        // at the node's end.
        if (img.at(node + 8) != 0xFF)
            continue;
        for (size_t i = 0; i < be16(node + 10); ++i) {
            const size_t off = node + be16(node + 512 - 2 * (i + 1));
            // The data starts after the key length byte and the key, rounded up to an even offset:
            // a key length of 8 gives 10.
            size_t data = 1 + img.at(off);
            data += data % 2;
            recs.push_back({off + data, be32(off + 2),
                            std::string(img.begin() + long(off + 7), img.begin() + long(off + 7 + img.at(off + 6)))});
        }
    }
    uint32_t id = 0;
    for (const Rec& r : recs)
        if (img.at(r.data) == 1 && r.parent == 2 && r.name == name) {
            id = be32(r.data + 6);
            // Type 7 matches no catalog record type, so the folder record becomes unreadable; its
            // ID, at data offset 6, finds its thread.
            img.at(r.data) = 7;
        }
    ASSERT_NE(id, 0u) << name;
    for (const Rec& r : recs)
        if (img.at(r.data) == 3 && r.parent == id && r.name.empty()) {
            if (thread == "gone")
                img.at(r.data) = 7;
            else
                img.at(r.data + 14) = 0;
        }
    writeFile(image, img);
}

TEST(RebuildDriver, PlainHFSFolderLostWithItsThreadBringsItsChildrenBackInTheLostFolder)
{
    TempDir dir("zk-rebuild");
    const std::string image = dir.file("hfs.img");
    std::map<std::string, std::vector<uint8_t>> lost, others;
    lost["/a.txt"] = {'a', 'b', 'c'};
    lost["/Sub/big"] = std::vector<uint8_t>(70000, 'b');
    for (int i = 0; i < 3; ++i)
        lost["/Sub/f" + std::to_string(i)] = std::vector<uint8_t>(size_t(500 * i + 7), char('k' + i));
    // The lost folder's own name is taken: it must get another, and this
    // folder keeps its file.
    others["/Recovered Files/keep"] = {'k'};
    others["/top"] = {'t'};
    std::map<std::string, std::vector<uint8_t>> files = others;
    for (const auto& [path, bytes] : lost)
        files["/Folder" + path] = bytes;
    ASSERT_FALSE(testkit::hformatVolume(image, 8u << 20, "Plain", files));
    const std::vector<uint8_t> pristine = readFile(image);
    // The folder's thread unreadable too, or left without a name: either way
    // nothing says where the folder was, so it comes back, named by its ID,
    // in the lost folder, and its children with it.
    for (const char* thread : {"gone", "nameless"}) {
        SCOPED_TRACE(thread);
        writeFile(image, pristine);
        damageSmlFolder(image, "Folder", thread);
        const DriverRun run = runDriver(image, 'H');
        EXPECT_EQ(run.result, 0) << run.diag;
        const testkit::FsckResult fsck = testkit::fsckCheck(image);
        EXPECT_TRUE(fsck.ok) << fsck.text << run.diag;
        testkit::HfsUtils hfs;
        ASSERT_TRUE(hfs.mount(image));
        const auto root = hfs.ls(":");
        ASSERT_TRUE(root.has_value());
        // The folder's old name must be gone from the root, and exactly one other "Recovered Files
        // " folder must hold one entry: the folder named by its ID.
        EXPECT_EQ(std::count(root->begin(), root->end(), "Folder"), 0);
        std::vector<std::string> found;
        for (const std::string& name : *root)
            if (name.rfind("Recovered Files ", 0) == 0)
                found.push_back(name);
        ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(*root);
        const auto inLost = hfs.ls(":" + found[0]);
        ASSERT_TRUE(inLost.has_value());
        ASSERT_EQ(inLost->size(), 1u) << ::testing::PrintToString(*inLost);
        const std::string remade = ":" + found[0] + ":" + inLost->front();
        std::map<std::string, std::vector<uint8_t>> expected;
        for (const auto& [path, bytes] : lost)
            expected[remade + path] = bytes;
        for (const auto& [path, bytes] : others)
            expected[path] = bytes;
        for (const auto& [path, bytes] : expected) {
            std::string hfsPath = path;
            // Only the leading '/' of a root path needs turning into ':'. The remade paths already
            // start with ':', so "/top" becomes ":top" and they stay as they are.
            std::replace(hfsPath.begin() + 1, hfsPath.end(), '/', ':');
            if (hfsPath[0] == '/')
                hfsPath[0] = ':';
            const auto got = hfs.copyOut(hfsPath);
            ASSERT_TRUE(got.has_value()) << hfsPath;
            EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), bytes) << hfsPath;
        }
        hfs.unmount();
    }
}

TEST(RebuildDriver, XorrisoVolumeAtItsPartitionOffset)
{
    TempDir dir("zk-rebuild");
    std::map<std::string, std::vector<uint8_t>> files;
    files["/a.txt"] = {'x', 'y'};
    files["/dir/b.bin"] = std::vector<uint8_t>(50000, 'q');
    std::string error;
    const auto x = testkit::xorrisoHfsplus(dir.file("x.iso"), dir.file("x.vol"), files, &error);
    ASSERT_TRUE(x.has_value()) << error;
    // The normalised partition goes back into the image at its offset.
    const std::vector<uint8_t> part = readFile(x->volume);
    patchFile(x->image, x->offset, part);
    EngineState st;
    // The disk window restricts the driver to the partition inside the image.
    st.disks.setWindow(x->image, x->offset, x->size);
    const DriverRun run = runDriver(x->image, 'H', -1, {}, volumeRebuildEngines(), &st);
    EXPECT_EQ(run.result, 0) << run.diag;
    const testkit::FsckResult fsck = testkit::fsckCheck(x->image, x->offset, x->size);
    EXPECT_TRUE(fsck.ok) << fsck.text << run.diag;
    const auto listing = testkit::fls(x->image, x->offset / 512);
    ASSERT_TRUE(listing.has_value());
    const auto entries = testkit::userEntries(*listing);
    for (const auto& [path, bytes] : files) {
        ASSERT_TRUE(entries.count(path)) << path;
        const auto got = testkit::icat(x->image, entries.at(path), x->offset / 512);
        ASSERT_TRUE(got.has_value()) << path;
        EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), bytes) << path;
    }
}

TEST(RebuildDriver, DeclinedLeavesTheImageByteIdenticalAndNothingIsWrittenBeforeApproval)
{
    TempDir dir("zk-rebuild");
    hfsfix::Manifest m = baseManifest();
    const std::string image = dir.file("vol.img");
    hfsfix::build(m, image);
    testkit::damage::apply(image, "btree-header-leaf-records", 1);
    const std::string before = sha256File(image);
    std::string atDecision;
    // 'S' declines the rebuild; the callback hashes the image at the moment the decision is
    // awaited.
    const DriverRun run = runDriver(image, 'S', -1, [&] { atDecision = sha256File(image); });
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(atDecision, before);
    EXPECT_EQ(sha256File(image), before);
    ASSERT_GE(run.records.size(), 2u);
    // The awaiting record and the final one differ only in their first field; the image must be
    // unchanged both at the decision and after it.
    EXPECT_EQ(run.records[run.records.size() - 2], "1|12|100|100|0|-1");
    EXPECT_EQ(run.records.back(), "0|12|100|100|0|-1");
}

TEST(RebuildDriver, AFailedRebuildAnswersItsCodeAndWritesNothing)
{
    TempDir dir("zk-rebuild");
    hfsfix::Manifest m = baseManifest();
    const std::string image = dir.file("vol.img");
    hfsfix::build(m, image);
    const std::string before = sha256File(image);
    RebuildEngines engines = lrgRebuildEngines();
    // The catalog rebuild is replaced by one that fails with -888. The driver must return that
    // code, put it in both final records, and leave the image unchanged.
    engines.rebuildCatalog = [](EngineState&, bool, RebuildCounters&) { return -888; };
    EngineState st;
    const DriverRun run = runDriver(image, 'H', -1, {}, engines, &st);
    const int16_t result = run.result;
    const std::vector<std::string>& records = run.records;
    EXPECT_EQ(result, -888);
    EXPECT_EQ(st.actionRecord.resultStringNumber, kResultNoSpoolRoom);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2], "1|11|20|20|0|-888");
    EXPECT_EQ(records.back(), "0|11|20|20|0|-888");
    EXPECT_EQ(sha256File(image), before);
}

TEST(RebuildDriver, ATreeItCannotReadFailsWithItsCodeAndLeavesTheImageAsItWas)
{
    // A catalog header node that is no longer one ends the rebuild before
    // anything is written.
    TempDir dir("zk-rebuild");
    hfsfix::Manifest m = baseManifest();
    for (int i = 0; i < 40; ++i)
        m.addFile("/docs/many/f" + std::to_string(i), std::string(100 + i, 'z'));
    const std::string image = dir.file("vol.img");
    hfsfix::build(m, image);
    ASSERT_TRUE(testkit::damage::apply(image, "btree-header-kind", 3).applied);
    const std::string before = sha256File(image);
    const DriverRun run = runDriver(image, 'H');
    EXPECT_NE(run.result, 0);
    // The run ends at step 11 with the image's hash unchanged.
    EXPECT_NE(run.records.back().find("0|11|"), std::string::npos) << run.records.back();
    EXPECT_EQ(sha256File(image), before);
}

TEST(RebuildDriver, GarbageInALeafCostsAtMostTheRecordItHit)
{
    // Garbage bytes in a leaf whose file record then names extents past the
    // volume: the fork keeps the extents that lie inside it, the rest of the
    // catalog is kept, and the volume checks clean.
    TempDir dir("zk-rebuild");
    hfsfix::Manifest m = baseManifest();
    for (int i = 0; i < 40; ++i)
        m.addFile("/docs/many/f" + std::to_string(i), std::string(100 + i, 'z'));
    const std::string image = dir.file("vol.img");
    const hfsfix::BuildInfo info = hfsfix::build(m, image);
    ASSERT_TRUE(testkit::damage::apply(image, "leaf-node-bytes", 3).applied);
    const DriverRun run = runDriver(image, 'H');
    EXPECT_EQ(run.result, 0) << run.diag;
    testkit::VerifyOptions o = testkit::VerifyOptions::of(info);
    o.exactListing = false;
    const testkit::VerifyReport report = testkit::verifyImage(image, m, o);
    EXPECT_TRUE(report.fsck.ok) << report.fsck.text;
    // At most one file may be missing or differ, and the system checker must still find the volume
    // sound.
    EXPECT_LE(report.missing.size() + report.differing.size(), 1u) << report.summary();
}

TEST(RebuildDriver, EveryWriteFailureOfTheCommitRestoresTheImage)
{
    TempDir dir("zk-rebuild");
    hfsfix::Manifest m = baseManifest();
    m.addFile("/frag", hfsfix::pattern(9, 120000)).fragments(14);
    const std::string pristine = dir.file("pristine.img");
    hfsfix::build(m, pristine);
    testkit::damage::apply(pristine, "btree-header-leaf-records", 2);
    const std::string before = sha256File(pristine);
    // The number of writes of a good commit.
    const std::string probe = dir.file("probe.img");
    fs::copy_file(pristine, probe);
    // A run on a copy counts the commit's writes. Each later run fails one of them in turn on a
    // fresh copy, which must come back byte-identical to the damaged original.
    const DriverRun good = runDriver(probe, 'H');
    ASSERT_EQ(good.result, 0) << good.diag;
    const size_t writes = good.commit.writesDone;
    ASSERT_GE(writes, 4u);
    for (size_t i = 0; i < writes; ++i) {
        const std::string image = dir.file("w" + std::to_string(i) + ".img");
        fs::copy_file(pristine, image);
        const DriverRun run = runDriver(image, 'H', int(i));
        EXPECT_NE(run.result, 0) << "write " << i;
        EXPECT_TRUE(run.commit.restored) << "write " << i << " " << run.diag;
        EXPECT_EQ(sha256File(image), before) << "write " << i << " at " << run.commit.failedStage;
        // Every failing run still ends with a record from step 13.
        EXPECT_NE(run.records.back().find("|13|"), std::string::npos);
        fs::remove(image);
    }
}

} // namespace
