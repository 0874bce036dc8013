// The structure checks over every damage of the injector: each named damage
// is reported by the check that owns it with the code that names it, an
// undamaged volume of each kind reports nothing, and no load or check ever
// changes a byte of the image.
#include <gtest/gtest.h>

#include <set>

#include "LoadFixtures.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "zk/engine/bitmap_rebuild.h"
#include "zk/engine/node_records.h"
#include "zk/engine/tree_checks.h"

using namespace zk::engine;
using namespace loadtest;
using enginetest::TempDir;

namespace {

struct Verdicts {
    int open = 0, folderCounts = 0, extents = 0, catalog = 0, bitmap = 0, bitmapCompare = 0,
        catalogFile = 0;
    std::set<int> all() const
    {
        std::set<int> s{folderCounts, extents, catalog, bitmap, bitmapCompare, catalogFile};
        s.erase(0);
        return s;
    }
};

// The structures test's order: file IDs, folder counts, extents, catalog,
// bitmap, catalog file. Then every loader, as a rebuild would run them.
Verdicts checkAndLoad(const Fixture& f, const std::vector<uint8_t>& image, int* writes = nullptr)
{
    Verdicts v;
    EngineRun run(f, image);
    v.open = run.code;
    if (run.code != 0)
        return v;
    CheckFlags flags;
    CatalogLoad& ld = run.ld;
    loadLrgCatalogFileIDs(run.st, ld);
    ld.folders.create(run.st.volHeader.folderCount);
    v.folderCounts = loadLrgFolderCounts(run.st, ld, true);
    v.extents = validateLrgExtentRecs(run.st, ld, flags, 0, 0, 0);
    v.catalog = validateLrgCatalogRecs(run.st, ld, flags);
    v.bitmap = loadLrgBitmapRecords(run.st, ld, flags, false);
    v.bitmapCompare = loadLrgBitmapRecords(run.st, ld, flags, true);
    v.catalogFile = validateRepairLrgCatalogFile(run.st, flags);
    // The loaders of a rebuild.
    ld.folders.create(run.st.volHeader.folderCount);
    loadLrgFolderCountsScavenge(run.st, ld, false);
    loadLrgCatalogLeafRecords(run.st, ld);
    ld.catalogStore.close();
    loadLrgCatalogBadLeafRecords(run.st, ld);
    loadLrgExtentLeafRecords(run.st, ld, nullptr);
    ld.extentStore.dispose();
    loadLrgExtentBadLeafRecords(run.st, ld);
    if (writes)
        *writes = run.writeAttempts();
    return v;
}

std::vector<Fixture> hfsPlusFixtures(const TempDir& dir)
{
    std::vector<Fixture> fixtures;
    fixtures.push_back(buildFixture(dir, "plain", richManifest(80)));
    hfsfix::Manifest x = richManifest(40);
    x.hfsx = true;
    x.addFile("/Name", "a");
    x.addFile("/name", "b");
    fixtures.push_back(buildFixture(dir, "hfsx", x));
    hfsfix::Manifest w = richManifest(40);
    w.wrapped = true;
    fixtures.push_back(buildFixture(dir, "wrapped", w));
    return fixtures;
}

} // namespace

TEST(TreeChecks, UndamagedVolumesReportNothing)
{
    TempDir dir;
    for (const Fixture& f : hfsPlusFixtures(dir)) {
        SCOPED_TRACE(f.name);
        const Verdicts v = checkAndLoad(f, f.bytes);
        ASSERT_EQ(v.open, 0);
        EXPECT_TRUE(v.all().empty()) << v.folderCounts << " " << v.extents << " " << v.catalog << " "
                                     << v.bitmap << " " << v.bitmapCompare << " " << v.catalogFile;
    }
}

// Which check reports each named damage, and with which codes (a damage
// drawn by different seeds may meet a different record first).
TEST(TreeChecks, EachDamageIsReportedByItsCheck)
{
    enum Check { FolderCounts, Extents, Catalog, Bitmap };
    struct Row {
        const char* damage;
        Check check;
        std::set<int> codes;
    };
    const std::vector<Row> table = {
        {"duplicate-record", Catalog, {-6011}},                    // keys out of order
        {"extents:duplicate-record", Extents, {-694, -6003}},      // the same blocks twice
        {"record-offset", Catalog, {-6009, -6010, -61}},          // offsets, or the children they hide
        {"extents:record-offset", Extents, {-500, -6001, -6002, -6}},
        {"leaf-blink", Catalog, {-6012}},                          // chain broken
        {"extents:leaf-blink", Extents, {-6005}},
        {"leaf-link", Catalog, {-6012, -6013, -61}},
        {"extents:leaf-link", Extents, {-6005, -102, -6006}},
        {"btree-header-leaf-records", Catalog, {-6013}},          // leaf counts
        {"extents:btree-header-leaf-records", Extents, {-6006}},
        {"btree-header-free-nodes", Catalog, {-700}},
        {"extents:btree-header-free-nodes", Extents, {-700}},
        {"btree-header-first-leaf", Catalog, {-6012, -800}},
        {"extents:btree-header-first-leaf", Extents, {-800, -6005}},
        {"btree-header-depth", Catalog, {-101}},
        {"index-node-bytes", Catalog, {-500, -7, -6, -4, -101, -102}},
        {"folder-valence", Catalog, {-61}},
        {"missing-record", FolderCounts, {-92, -64, -68, -63}},
        {"vh-file-count", Catalog, {-70}},                        // header file count
        {"vh-folder-count", FolderCounts, {-63}},
        {"vh-folder-count", Catalog, {-70}},
        {"vh-free-blocks", Bitmap, {-90}},                        // free count
        {"bitmap-bit-clear", Bitmap, {-90}},
        {"bitmap-bit-set", Bitmap, {-90}},
    };
    TempDir dir;
    int rows = 0;
    for (const Fixture& f : hfsPlusFixtures(dir)) {
        for (const Row& row : table) {
            for (uint32_t seed = 1; seed <= 2; ++seed) {
                SCOPED_TRACE(f.name + " " + row.damage + " " + std::to_string(seed));
                std::vector<uint8_t> image = f.bytes;
                if (!testkit::damage::apply(image, row.damage, seed, f.info.volumeOffset).applied)
                    continue;
                ++rows;
                const Verdicts v = checkAndLoad(f, image);
                ASSERT_EQ(v.open, 0);
                const int got = row.check == FolderCounts ? v.folderCounts
                              : row.check == Extents      ? v.extents
                              : row.check == Catalog      ? v.catalog
                                                          : v.bitmap;
                EXPECT_TRUE(row.codes.count(got)) << "got " << got;
            }
        }
    }
    EXPECT_GE(rows, int(3 * table.size()));
}

// Loading and checking never changes the image, whatever the damage.
TEST(TreeChecks, EveryDamageLeavesTheImageByteIdentical)
{
    TempDir dir;
    int applied = 0;
    for (const Fixture& f : hfsPlusFixtures(dir)) {
        for (const testkit::damage::DamageInfo& d : testkit::damage::catalogue()) {
            for (const std::string prefix : {"", "extents:", "attributes:"}) {
                if (!prefix.empty() && d.name.find("btree") == std::string::npos &&
                    d.name.find("node") == std::string::npos && d.name.find("leaf") == std::string::npos &&
                    d.name.find("record") == std::string::npos)
                    continue;
                for (uint32_t seed = 1; seed <= 2; ++seed) {
                    std::vector<uint8_t> image = f.bytes;
                    if (!testkit::damage::apply(image, prefix + d.name, seed, f.info.volumeOffset).applied)
                        continue;
                    ++applied;
                    const std::string before = testkit::sha256(image);
                    int writes = 0;
                    checkAndLoad(f, image, &writes);
                    EXPECT_EQ(writes, 0) << f.name << " " << prefix << d.name;
                    EXPECT_EQ(testkit::sha256(image), before) << f.name << " " << prefix << d.name;
                }
            }
        }
    }
    EXPECT_GT(applied, 100);
}

// A fork whose logical size needs one block more than it owns is refused;
// an extent ending exactly at the volume's last block is accepted, one past
// it is refused although the claim bitmap has room for it.
TEST(TreeChecks, ForkSizesAndClaimsAreBoundByTheVolume)
{
    TempDir dir;
    hfsfix::Manifest m = richManifest(10);
    m.addFile("/nine.bin", hfsfix::pattern(9, 9 * 4096));
    Fixture f = buildFixture(dir, "bounds", m);
    uint64_t nine = 0;
    {
        EngineRun probe(f, f.bytes);
        nine = fileRecordOffset(f, probe, f.info.cnids.at("/nine.bin"));
    }
    ASSERT_NE(nine, 0u);
    auto put32 = [](std::vector<uint8_t>& v, uint64_t at, uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v[at + i] = uint8_t(x >> (24 - 8 * i));
    };
    {
        std::vector<uint8_t> image = f.bytes;
        put32(image, nine + 88 + 4, 9 * 4096 + 1);   // one byte into a tenth block
        EngineRun run(f, image);
        CheckFlags flags;
        run.ld.folders.create(run.st.volHeader.folderCount);
        ASSERT_EQ(loadLrgFolderCounts(run.st, run.ld, true), 0);
        EXPECT_EQ(validateLrgCatalogRecs(run.st, run.ld, flags), kForkSizeBeyondBlocks);
        EXPECT_TRUE(flags.doRebuildCatalog);
    }
    for (const auto& [start, expected] : {std::pair<uint32_t, int>{f.info.totalBlocks - 9, 0},
                                          std::pair<uint32_t, int>{f.info.totalBlocks - 8, -694}}) {
        std::vector<uint8_t> image = f.bytes;
        put32(image, nine + 88 + 16, start);
        EngineRun run(f, image);
        ASSERT_GT(lrgBitmapBytes(run.st) * 8, uint64_t(f.info.totalBlocks) + 8);
        run.ld.folders.create(run.st.volHeader.folderCount);
        EXPECT_EQ(loadLrgFolderCounts(run.st, run.ld, true), expected) << start;
        if (expected != 0) {
            EXPECT_EQ(run.ld.badFile_FileID, f.info.cnids.at("/nine.bin"));
        }
    }
}

namespace {

using enginetest::get32;
using enginetest::put16;
using enginetest::put32;

} // namespace

// The node map is followed through map nodes only while the header's map
// records do not cover every node: with the header's record cut to 64 nodes, a
// chain of two map nodes that ends is read, one that links back to its first
// map node is refused (the catalog check answers "node not in use").
TEST(TreeChecks, MapNodeChainThatLoopsBackIsRefused)
{
    TempDir dir;
    hfsfix::Manifest m = richManifest(10);
    m.catalogMinNodes = 128;   // free nodes past the first 64 to turn into map nodes
    const Fixture f = buildFixture(dir, "mapnodes", m);
    uint64_t header = 0, nodeSize = 0;
    uint32_t x = 0, y = 0;
    {
        EngineRun run(f, f.bytes);
        ASSERT_EQ(run.code, 0);
        header = catalogNodeOffset(f, run.st, 0);
        nodeSize = run.st.catalog.nodeSize;
        ASSERT_GE(run.st.catalog.header.totalNodes, 128u);
        ASSERT_LT(run.st.catalog.header.totalNodes - run.st.catalog.header.freeNodes, 60u);
        y = run.st.catalog.header.totalNodes - 1;   // the last two nodes are free
        x = y - 1;
    }
    for (const auto& [yLink, expected] : {std::pair<uint32_t, int>{0, 0}, {x, -800}}) {
        SCOPED_TRACE(yLink);
        std::vector<uint8_t> image = f.bytes;
        const uint16_t mapStart = uint16_t(image[header + nodeSize - 6] << 8 | image[header + nodeSize - 5]);
        put16(image, header + nodeSize - 8, uint16_t(mapStart + 8));   // the map record: 64 nodes
        put32(image, header, x);                                        // header -> x
        for (const auto& [node, link] : {std::pair<uint32_t, uint32_t>{x, y}, {y, yLink}}) {
            const uint64_t at = header + node * nodeSize;
            std::fill(image.begin() + long(at), image.begin() + long(at + nodeSize), 0);
            put32(image, at, link);
            image[at + 8] = 2;   // map node
            put16(image, at + 10, 1);
            put16(image, at + nodeSize - 2, 14);
            put16(image, at + nodeSize - 4, 15);   // one byte of map each: never the whole map
        }
        EngineRun run(f, image);
        ASSERT_EQ(run.code, 0) << run.diag;
        std::vector<uint8_t> map;
        EXPECT_EQ(loadNodeMap(run.st, true, true, map), expected == 0 ? 0 : kNodeMapMismatch);
        CheckFlags flags;
        run.ld.folders.create(run.st.volHeader.folderCount);
        ASSERT_EQ(loadLrgFolderCounts(run.st, run.ld, true), 0);
        EXPECT_EQ(validateLrgCatalogRecs(run.st, run.ld, flags), expected);
    }
}

// With no first leaf the catalog check judges the catalog's own depth (the
// extents tree of these volumes has a depth of its own).
TEST(TreeChecks, CatalogWithoutLeavesIsJudgedByItsOwnDepth)
{
    TempDir dir;
    const Fixture f = buildFixture(dir, "noleaves", richManifest(10));
    uint64_t header = 0;
    {
        EngineRun run(f, f.bytes);
        ASSERT_EQ(run.code, 0);
        ASSERT_NE(run.st.extents.header.treeDepth, 0);
        ASSERT_NE(run.st.catalog.header.treeDepth, 0);
        header = catalogNodeOffset(f, run.st, 0) + 14;
    }
    for (const bool depthToo : {false, true}) {
        SCOPED_TRACE(depthToo);
        std::vector<uint8_t> image = f.bytes;
        put32(image, header + 10, 0);   // firstLeafNode
        if (depthToo) {
            put16(image, header, 0);       // treeDepth
            put32(image, header + 6, 0);   // leafRecords
        }
        EngineRun run(f, image);
        ASSERT_EQ(run.code, 0) << run.diag;
        CheckFlags flags;
        run.ld.folders.create(run.st.volHeader.folderCount);
        loadLrgFolderCounts(run.st, run.ld, true);
        const int r = validateLrgCatalogRecs(run.st, run.ld, flags);
        if (depthToo)
            EXPECT_EQ(r, kHeaderCountsOff);   // no leaves, yet the header counts files
        else
            EXPECT_EQ(r, kDepthWithoutLeaves);
    }
}

// An allocation file in ten pieces, two of them in an overflow record: the
// bitmap load and compare read all of it (as a rebuild opens the volume; a
// test-mode open refuses such a header with -711).
TEST(TreeChecks, BitmapCheckFollowsTheAllocationFileOverflowRecords)
{
    TempDir dir;
    hfsfix::Manifest m = richManifest(10);
    m.blockSize = 512;
    m.sizeBytes = 24u << 20;
    m.allocationPlacement.fragments = 10;
    const Fixture f = buildFixture(dir, "allocpieces", m);
    ASSERT_TRUE(testkit::fsckCheck(f.path).ok);
    {
        EngineRun test(f, f.bytes);
        EXPECT_EQ(test.code, -711);
    }
    const auto bitOffset = [&](EngineRun& run, uint64_t block) -> uint64_t {
        std::vector<HFSPlusExtentDescriptor> runs;
        EXPECT_EQ(forkRuns(run.st, run.st.volHeader.allocationFile.extents, 6, 0, runs), 0);
        EXPECT_EQ(runs.size(), 10u);
        uint64_t byte = block / 8;
        for (const HFSPlusExtentDescriptor& d : runs) {
            if (byte < uint64_t(d.blockCount) * 512)
                return f.info.hfsPlusOffset + uint64_t(d.startBlock) * 512 + byte;
            byte -= uint64_t(d.blockCount) * 512;
        }
        return 0;
    };
    uint64_t lastPieceBit = 0;
    {
        EngineRun run(f, f.bytes, {}, true);
        ASSERT_EQ(run.code, 0) << run.diag;
        CheckFlags flags;
        EXPECT_EQ(loadLrgBitmapRecords(run.st, run.ld, flags, false), 0);
        EXPECT_EQ(loadLrgBitmapRecords(run.st, run.ld, flags, true), 0);
        EXPECT_FALSE(flags.invalidVolBitmap);
        // A free block whose bit lies in the last piece (the overflow record's).
        lastPieceBit = bitOffset(run, f.info.totalBlocks - 4096);
    }
    ASSERT_NE(lastPieceBit, 0u);
    std::vector<uint8_t> image = f.bytes;
    image[lastPieceBit] ^= 0x01;
    EngineRun run(f, image, {}, true);
    ASSERT_EQ(run.code, 0);
    CheckFlags flags;
    EXPECT_EQ(loadLrgBitmapRecords(run.st, run.ld, flags, false), kBitmapMismatch);
    EXPECT_EQ(loadLrgBitmapRecords(run.st, run.ld, flags, true), kBitmapMismatch);
    EXPECT_TRUE(flags.invalidVolBitmap);
}

// The per-record checks against the loaded bitmap: every file record and
// overflow record of a sound volume passes; a block cleared in the loaded
// bitmap is found (and turns the checks off); a record that does not continue
// its file's run is -798.
TEST(TreeChecks, PerRecordBitmapChecks)
{
    TempDir dir;
    hfsfix::Manifest m = richManifest(20);
    m.addFile("/pieces.bin", hfsfix::pattern(5, 30 * 4096)).fragments(30);   // three overflow records
    const Fixture f = buildFixture(dir, "perrecord", m);
    EngineRun run(f, f.bytes);
    ASSERT_EQ(run.code, 0);
    CheckFlags flags;
    ASSERT_EQ(loadLrgBitmapRecords(run.st, run.ld, flags, false), 0);
    std::vector<std::vector<uint8_t>> files, keys, extents;
    ASSERT_EQ(walkLrgLeaves(run.st, true, [&](uint32_t, const std::vector<uint8_t>& node,
                                              const std::vector<NodeRecord>& records) {
        for (const NodeRecord& r : records) {
            const size_t d = recordDataOffset(node.data() + r.offset, r.length, true);
            if (d != 0 && d + 248 <= r.length && node[r.offset + d + 1] == 2)
                files.emplace_back(node.begin() + long(r.offset + d), node.begin() + long(r.offset + d + 248));
        }
        return 0;
    }), 0);
    ASSERT_EQ(walkLrgLeaves(run.st, false, [&](uint32_t, const std::vector<uint8_t>& node,
                                               const std::vector<NodeRecord>& records) {
        for (const NodeRecord& r : records) {
            keys.emplace_back(node.begin() + long(r.offset), node.begin() + long(r.offset + 12));
            extents.emplace_back(node.begin() + long(r.offset + 12), node.begin() + long(r.offset + 76));
        }
        return 0;
    }), 0);
    ASSERT_GE(files.size(), 20u);
    ASSERT_GE(keys.size(), 2u);
    for (const auto& file : files)
        validateLrgCatalogFileBitmap(run.ld, flags, file.data());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(validateLrgExtentFileBitmap(run.ld, flags, keys[i].data(), extents[i].data()), 0) << i;
    EXPECT_FALSE(flags.invalidVolBitmap);

    // The second overflow record of a file, its start moved: the run breaks.
    size_t second = 0;
    for (size_t i = 1; i < keys.size() && second == 0; ++i)
        if (get32(keys[i], 4) == get32(keys[i - 1], 4) && keys[i][2] == keys[i - 1][2])
            second = i;
    ASSERT_NE(second, 0u);
    CheckFlags run2;
    EXPECT_EQ(validateLrgExtentFileBitmap(run.ld, run2, keys[second - 1].data(), extents[second - 1].data()), 0);
    std::vector<uint8_t> moved = keys[second];
    put32(moved, 8, get32(moved, 8) + 1);
    EXPECT_EQ(validateLrgExtentFileBitmap(run.ld, run2, moved.data(), extents[second].data()), kExtentRunBroken);

    // A block of the first file's data fork cleared in the loaded bitmap.
    const uint32_t block = get32(files[0], 88 + 16);
    ASSERT_NE(get32(files[0], 88 + 20), 0u);
    run.ld.rebuildBitmap.bits[block / 8] &= uint8_t(~(0x80 >> (block % 8)));
    validateLrgCatalogFileBitmap(run.ld, flags, files[0].data());
    EXPECT_TRUE(flags.invalidVolBitmap);
    // Checks are off from now on.
    EXPECT_EQ(validateLrgExtentFileBitmap(run.ld, flags, moved.data(), extents[second].data()), 0);
    // An overflow record whose blocks are not all marked.
    CheckFlags fresh;
    const uint32_t overflowBlock = get32(extents[0], 0);
    run.ld.rebuildBitmap.bits[overflowBlock / 8] &= uint8_t(~(0x80 >> (overflowBlock % 8)));
    EXPECT_EQ(validateLrgExtentFileBitmap(run.ld, fresh, keys[0].data(), extents[0].data()), kBitmapBitDiffers);
    EXPECT_TRUE(fresh.invalidVolBitmap);
}
