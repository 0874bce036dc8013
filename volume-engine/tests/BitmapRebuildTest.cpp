// Allocation bitmap rebuild: marking rules, a zeroed allocation file rebuilt
// bit for bit, and damaged trees that block the write.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "TestUtil.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "zk/engine/bitmap_rebuild.h"
#include "zk/engine/node_records.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;
using namespace enginetest;

namespace {

// rebuild: opened as a rebuild opens it. Only then is an allocation file
// with overflow records accepted (test mode answers -711 for it).
struct Opened {
    EngineState st;
    int code = 0;
    Opened(const std::string& path, bool writable, bool rebuild = false)
    {
        st.diag = [](std::string_view) {};
        st.actionRecord.devicePath = path;
        st.rebuildModeActive = rebuild;
        code = initializeBuffer(st, false, writable);
    }
    ~Opened() { disposeBuffer(st); }
};

// The allocation file's bytes as they lie in the image (its runs in order).
std::vector<uint8_t> allocationFile(const std::string& image)
{
    Opened o(image, false, true);
    EXPECT_EQ(o.code, 0);
    std::vector<HFSPlusExtentDescriptor> runs;
    EXPECT_EQ(forkRuns(o.st, o.st.volHeader.allocationFile.extents, 6, 0, runs), 0);
    const auto bytes = readFile(image);
    const uint64_t block = o.st.volHeader.blockSize;
    std::vector<uint8_t> out;
    for (const auto& d : runs) {
        const uint64_t at = o.st.allocationBlockZero * 512 + uint64_t(d.startBlock) * block;
        out.insert(out.end(), bytes.begin() + long(at), bytes.begin() + long(at + d.blockCount * block));
    }
    out.resize(size_t(o.st.volHeader.allocationFile.logicalSize));
    return out;
}

void zeroAllocationFile(const std::string& image)
{
    Opened o(image, false, true);
    ASSERT_EQ(o.code, 0);
    std::vector<HFSPlusExtentDescriptor> runs;
    ASSERT_EQ(forkRuns(o.st, o.st.volHeader.allocationFile.extents, 6, 0, runs), 0);
    const uint64_t block = o.st.volHeader.blockSize;
    for (const auto& d : runs)
        patchFile(image, o.st.allocationBlockZero * 512 + uint64_t(d.startBlock) * block,
                  std::vector<uint8_t>(size_t(d.blockCount * block), 0));
}

int rebuildWrite(const std::string& image, uint32_t* badFile = nullptr)
{
    Opened o(image, true, true);
    EXPECT_EQ(o.code, 0);
    VolumeBitmap bitmap;
    const int r = rebuildLrgVolBitmap(o.st, bitmap, true);
    if (badFile)
        *badFile = bitmap.badFile_FileID;
    return r;
}

// allocationPieces > 8: the allocation file itself gets overflow records.
hfsfix::Manifest richManifest(uint32_t blockSize, uint32_t allocationPieces = 0)
{
    hfsfix::Manifest m;
    m.blockSize = blockSize;
    m.allocationPlacement.fragments = allocationPieces;
    m.sizeBytes = 24u << 20;
    m.addFolder("/Docs");
    m.addFile("/Docs/a.txt", std::string("hello"));
    m.addFile("/big", hfsfix::pattern(7, 300000)).fragments(20);   // overflow records
    m.addFile("/r", hfsfix::pattern(3, 4000)).resourceFork(hfsfix::pattern(4, 90000)).resourceFragments(12);
    m.xattr("/Docs", "com.example.big", hfsfix::pattern(1, 50000), true);   // an attribute fork
    m.at("/Docs/a.txt").xattr("com.example.small", {'x'});
    return m;
}

} // namespace

TEST(BitmapRebuild, SetBitsMarksWholeRangesOrNothing)
{
    VolumeBitmap b;
    b.bits.assign(4, 0);   // 32 blocks
    ASSERT_EQ(setBits(b, 12, 1), 0);
    EXPECT_EQ(setBits(b, 10, 5), kBlockClaimedTwice);
    for (uint64_t block : {10u, 11u, 13u, 14u})
        EXPECT_EQ(checkLrgVolBitmapBit(b, block, false), 0) << block;
    EXPECT_EQ(checkLrgVolBitmapBit(b, 12, true), 0);
    EXPECT_EQ(checkLrgVolBitmapBit(b, 12, false), kBitmapBitDiffers);
    EXPECT_EQ(setBits(b, 30, 3), kBlockBeyondBitmap);
    EXPECT_EQ(setBits(b, 0xFFFFFFFFull, 2), kBlockBeyondBitmap);
    EXPECT_EQ(setBits(b, 31, 0), 0);
    EXPECT_EQ(setBits(b, 0, 1), 0);
    EXPECT_EQ(b.bits[0], 0x80);   // block 0 is the most significant bit
    VolumeBitmap none;
    EXPECT_EQ(checkSmlVolBitmapBit(none, 5, true), 0);
}

// The number of runs of the allocation file, its overflow records included.
size_t allocationRuns(const std::string& image)
{
    Opened o(image, false, true);
    EXPECT_EQ(o.code, 0);
    std::vector<HFSPlusExtentDescriptor> runs;
    EXPECT_EQ(forkRuns(o.st, o.st.volHeader.allocationFile.extents, 6, 0, runs), 0);
    return runs.size();
}

TEST(BitmapRebuild, ZeroedAllocationFileIsRebuiltBitForBit)
{
    TempDir dir;
    // The last volume's allocation file lies in ten pieces: two of them are
    // found only through its overflow record.
    for (const auto& [blockSize, pieces] :
         {std::pair<uint32_t, uint32_t>{4096, 0}, {512, 0}, {512, 10}}) {
        SCOPED_TRACE(std::to_string(blockSize) + " " + std::to_string(pieces));
        const std::string image = dir.file("rich" + std::to_string(blockSize) + "-" + std::to_string(pieces) + ".img");
        hfsfix::build(richManifest(blockSize, pieces), image);
        if (pieces != 0) {
            ASSERT_EQ(allocationRuns(image), pieces);
            const auto fsck = testkit::fsckCheck(image);
            ASSERT_TRUE(fsck.ok) << fsck.text;
        }
        // The allocation file as sleuthkit reads it, overflow extents included.
        const auto original = testkit::icat(image, 6);
        ASSERT_TRUE(original.has_value());
        ASSERT_EQ(allocationFile(image), *original);
        zeroAllocationFile(image);
        ASSERT_NE(allocationFile(image), *original);
        ASSERT_EQ(rebuildWrite(image), 0);
        EXPECT_EQ(testkit::icat(image, 6), original);
        const auto fsck = testkit::fsckCheck(image);
        EXPECT_TRUE(fsck.ok) << fsck.text;
    }
    // A volume of another writer, journaled (the journal's blocks are files).
    const std::string mkfs = dir.file("mkfs.img");
    testkit::MkfsOptions options;
    options.journalBytes = 1u << 20;
    ASSERT_FALSE(testkit::mkfsHfsplus(mkfs, options));
    const auto original = allocationFile(mkfs);
    zeroAllocationFile(mkfs);
    ASSERT_EQ(rebuildWrite(mkfs), 0);
    EXPECT_EQ(allocationFile(mkfs), original);
}

// Garbage over a catalog leaf's record offsets (several leaves and spots,
// one per seed): the marking walk answers -500 and nothing is written.
TEST(BitmapRebuild, DamagedLeafOffsetsBlockTheWrite)
{
    TempDir dir;
    const std::string image = dir.file("offsets.img");
    hfsfix::Manifest m = richManifest(4096);
    for (int i = 0; i < 60; ++i)   // several catalog leaves
        m.addFile("/Docs/file " + std::to_string(i), std::string(1, char('a' + i % 26)));
    hfsfix::build(m, image);
    zeroAllocationFile(image);
    std::set<std::string> damaged;
    for (uint32_t seed = 1; seed < 40 && damaged.size() < 4; ++seed) {
        auto bytes = readFile(image);
        const auto result = testkit::damage::apply(bytes, "record-offset", seed);
        if (!result.applied || damaged.count(result.detail))
            continue;
        const std::string path = dir.file("damaged.img");
        writeFile(path, bytes);
        {
            Opened probe(path, false);
            if (probe.code != 0 || probe.st.catalog.header.firstLeafNode == 0)
                continue;
        }
        damaged.insert(result.detail);
        SCOPED_TRACE(result.detail);
        const std::string before = sha256File(path);
        {
            Opened o(path, true);
            ASSERT_EQ(o.code, 0);
            VolumeBitmap bitmap;
            EXPECT_EQ(rebuildLrgVolBitmap(o.st, bitmap, true), kBadRecordOffsets);
        }
        EXPECT_EQ(sha256File(path), before);
    }
    EXPECT_GE(damaged.size(), 2u);
}

TEST(BitmapRebuild, DoublyClaimedOverflowBlocksBlockTheWrite)
{
    TempDir dir;
    const std::string image = dir.file("twice.img");
    hfsfix::build(richManifest(4096), image);
    // Point the first overflow record's first extent of /big at the blocks of
    // the catalog file.
    uint64_t recordAt = 0;
    uint32_t catalogStart = 0;
    {
        Opened o(image, false);
        ASSERT_EQ(o.code, 0);
        catalogStart = o.st.volHeader.catalogFile.extents[0].startBlock;
        std::vector<uint8_t> node;
        const uint32_t leaf = o.st.extents.header.firstLeafNode;
        ASSERT_NE(leaf, 0u);
        // The leaf's first record: its key (12 bytes) then the extents.
        std::vector<HFSPlusExtentDescriptor> runs;
        ASSERT_EQ(o.st.extents.working[0].large[0].blockCount > 0, true);
        const uint64_t nodeSize = o.st.extents.nodeSize;
        const uint64_t fileStart = o.st.allocationBlockZero * 512 +
                                   uint64_t(o.st.extents.working[0].large[0].startBlock) *
                                       o.st.volHeader.blockSize;
        recordAt = fileStart + leaf * nodeSize + 14 + 12;   // first record sits at offset 14
    }
    patchBE32(image, recordAt, catalogStart);
    const std::string before = sha256File(image);
    uint32_t badFile = 0;
    EXPECT_EQ(rebuildWrite(image, &badFile), kBlockClaimedTwice);
    EXPECT_GE(badFile, 16u);
    EXPECT_EQ(sha256File(image), before);
}

TEST(BitmapRebuild, ShortAllocationFileIsRefusedBeforeAnyWrite)
{
    TempDir dir;
    const std::string image = dir.file("short.img");
    hfsfix::build(richManifest(512), image);
    const std::string before = sha256File(image);
    {
        Opened o(image, true);
        ASSERT_EQ(o.code, 0);
        VolumeBitmap bitmap;
        ASSERT_EQ(rebuildLrgVolBitmap(o.st, bitmap, false), 0);
        // The allocation file loses its last extent block: it cannot hold the bitmap.
        auto& extents = o.st.volHeader.allocationFile.extents;
        int last = 0;
        while (last + 1 < 8 && extents[last + 1].blockCount != 0)
            ++last;
        extents[last].blockCount -= 1;
        if (bitmap.bits.size() / o.st.volHeader.blockSize > 1 || extents[last].blockCount > 0) {
            std::string said;
            o.st.diag = [&](std::string_view line) { said.append(line); };
            EXPECT_EQ(writeLrgVolBitmap(o.st, bitmap), kAllocationFileShort);
            EXPECT_NE(said.find("writeLrgVolBitmap  w ("), std::string::npos);
        }
    }
    EXPECT_EQ(sha256File(image), before);
}

TEST(BitmapRebuild, HfsWalksMarkWhatTheHfsBitmapHolds)
{
    // The volume bitmap hformat and hcopy keep equals the trees' own blocks
    // and the files' extents, as the HFS marking walks find them.
    TempDir dir;
    const std::string image = dir.file("hfs.img");
    std::map<std::string, std::vector<uint8_t>> files;
    files["/a.txt"] = std::vector<uint8_t>(3000, 'a');
    files["/Folder/b.bin"] = std::vector<uint8_t>(70000, 'b');
    for (int i = 0; i < 40; ++i)
        files["/Many/f" + std::to_string(i)] = std::vector<uint8_t>(size_t(600 * i + 1), 'm');
    ASSERT_FALSE(testkit::hformatVolume(image, 8u << 20, "Plain", files, false));
    Opened o(image, false);
    ASSERT_EQ(o.code, 0);
    const HFSMasterDirectoryBlock& mdb = o.st.volMDB;
    VolumeBitmap bitmap;
    bitmap.bits.assign((size_t(mdb.drNmAlBlks) + 7) / 8, 0);
    for (const HFSExtentDescriptor* rec : {mdb.drXTExtRec, mdb.drCTExtRec})
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(setBits(bitmap, rec[i].startBlock, rec[i].blockCount), 0);
    ASSERT_EQ(setVolBitsSmlCatalog(o.st, bitmap), 0);
    ASSERT_EQ(setVolBitsSmlExtents(o.st, bitmap), 0);
    const auto bytes = readFile(image);
    const std::vector<uint8_t> onDisk(bytes.begin() + long(mdb.drVBMSt) * 512,
                                      bytes.begin() + long(mdb.drVBMSt) * 512 + long(bitmap.bits.size()));
    EXPECT_EQ(bitmap.bits, onDisk);
    // Marking any file's blocks again is a double claim.
    EXPECT_EQ(setVolBitsSmlCatalog(o.st, bitmap), kBlockClaimedTwice);
}
