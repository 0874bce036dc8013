// Loading the catalog and extents trees into the record stores, by the leaf
// chain and by salvage, against fls's listing of the undamaged original; the
// record stores' work file and limits; the salvage rules that keep live data.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "LoadFixtures.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "zk/engine/node_records.h"
#include "zk/engine/tree_checks.h"

using namespace zk::engine;
using namespace loadtest;
using enginetest::TempDir;
namespace fs = std::filesystem;

namespace {

CatalogRecordBuffer record(uint16_t keyLength, uint32_t parent, int16_t type, uint16_t nameLength = 0)
{
    CatalogRecordBuffer b;
    b.setKeyLength(keyLength);
    b.setParentID(parent);
    b.key[6] = uint8_t(nameLength >> 8);
    b.key[7] = uint8_t(nameLength);
    b.data[0] = uint8_t(uint16_t(type) >> 8);
    b.data[1] = uint8_t(type);
    return b;
}

uint32_t be32At(const std::vector<uint8_t>& v, uint64_t at)
{
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}
void put32At(std::vector<uint8_t>& v, uint64_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (24 - 8 * i));
}

// Every user entry of the fixture as fls lists it.
std::map<std::string, uint32_t> flsEntries(const Fixture& f)
{
    auto listed = testkit::fls(f.path, f.info.sectorOffset());
    if (!listed)
        return {};
    return testkit::userEntries(*listed);
}

} // namespace

TEST(RecordStore, WorkFileIsPrivateAndRemovedAndRecordsReadBack)
{
    TempDir dir;
    CatalogRecordStore store;
    store.configure(1 << 20, 10, dir.path());
    CatalogRecordBuffer folder = record(6 + 2 * 3, 2, 1, 3);
    folder.key[9] = 'a';
    folder.data[11] = 42;
    ASSERT_EQ(store.addCatalogRecord(folder), 0);
    ASSERT_TRUE(store.usesWorkFile());
    EXPECT_EQ(store.workFilePath(), dir.path() + "/.CVPro5Temp.data");
    struct stat sb {};
    ASSERT_EQ(::lstat(store.workFilePath().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // A record of an unknown type keeps its key alone.
    ASSERT_EQ(store.addCatalogRecord(record(40, 7, 7)), 0);
    EXPECT_EQ(store.index()[1].dataOffset - store.index()[1].keyOffset, 42u);
    EXPECT_EQ(store.index()[1].dataSize, 0u);
    EXPECT_EQ(store.catalogRecordOffset(), 14u + 88 + 42);
    CatalogRecordBuffer back;
    ASSERT_EQ(store.read(0, back), 0);
    EXPECT_EQ(back.key[9], 'a');
    EXPECT_EQ(back.data[11], 42);
    const std::string path = store.workFilePath();
    store.close();
    EXPECT_FALSE(fs::exists(path));
}

TEST(RecordStore, ALinkAtTheWorkFileNameIsNeverFollowed)
{
    TempDir dir;
    const std::string target = dir.file("target");
    enginetest::writeFile(target, {1, 2, 3});
    fs::create_symlink(target, dir.file(".CVPro5Temp.data"));
    CatalogRecordStore store;
    store.configure(1 << 20, 10, dir.path());
    ASSERT_EQ(store.addCatalogRecord(record(6, 16, 3)), 0);
    EXPECT_FALSE(store.usesWorkFile());   // the records stay in memory
    EXPECT_EQ(enginetest::readFile(target), (std::vector<uint8_t>{1, 2, 3}));
    CatalogRecordBuffer back;
    EXPECT_EQ(store.read(0, back), 0);
    EXPECT_EQ(back.parentID(), 16u);
}

TEST(RecordStore, SpaceAndIndexLimitsAnswerMinus108)
{
    std::string diag;
    DiagSink sink = [&](std::string_view l) { diag.append(l); };
    CatalogRecordStore store;
    store.configure(100, 0, "", &sink);   // memory only
    EXPECT_EQ(store.addCatalogRecord(record(6 + 2, 16, 1, 1)), 0);   // 8 + 88 bytes
    EXPECT_EQ(store.addCatalogRecord(record(6 + 2, 16, 1, 1)), -108);
    EXPECT_EQ(store.catalogRecordCount(), 1u);
    EXPECT_NE(diag.find("Corvane Pro Volume Structures Repair catalog buffer. Insufficient work space "
                        "to perform a repair. \n"),
              std::string::npos);

    ExtentRecordStore extents;
    extents.configure(2 * kExtentItemSize);
    uint8_t item[kExtentItemSize] = {};
    EXPECT_EQ(extents.addExtentRecord(item), 0);
    EXPECT_EQ(extents.addExtentRecord(item), 0);   // exactly 76 bytes left
    EXPECT_EQ(extents.addExtentRecord(item), -108);
    EXPECT_EQ(extents.extentRecordCount(), 2u);
}

// Every fixture kind loads completely by the chain, and its stored records
// list what fls lists; the counting passes and the file-ID list agree.
TEST(CatalogLoad, FixturesLoadCompletelyByTheChain)
{
    TempDir dir;
    std::vector<Fixture> fixtures;
    fixtures.push_back(buildFixture(dir, "plain", richManifest()));
    {
        hfsfix::Manifest m = richManifest(30);
        m.hfsx = true;
        m.addFile("/Case.txt", "upper");
        m.addFile("/case.txt", "lower");
        fixtures.push_back(buildFixture(dir, "hfsx", m));
    }
    {
        hfsfix::Manifest m = richManifest(30);
        m.wrapped = true;
        fixtures.push_back(buildFixture(dir, "wrapped", m));
    }
    {
        hfsfix::Manifest m = richManifest(60);
        m.blockSize = 512;
        fixtures.push_back(buildFixture(dir, "blocks512", m));
    }
    {
        hfsfix::Manifest m = richManifest(60);
        m.catalogNodeSize = 8192;
        m.sizeBytes = 8u << 20;
        fixtures.push_back(buildFixture(dir, "nodes8192", m));
    }
    {
        hfsfix::Manifest m = richManifest(200);
        m.catalogPlacement.fragments = 12;
        m.catalogMinNodes = 64;
        m.sizeBytes = 8u << 20;
        fixtures.push_back(buildFixture(dir, "catalog12extents", m));
    }
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        EngineRun run(f, f.bytes);
        ASSERT_EQ(run.code, 0) << run.diag;
        ASSERT_EQ(loadLrgCatalogLeafRecords(run.st, run.ld), 0);
        EXPECT_EQ(run.ld.catalogStore.catalogRecordCount(), run.st.catalog.header.leafRecords);
        EXPECT_EQ(storedPaths(run.ld.catalogStore), flsEntries(f));

        loadLrgCatalogFileIDs(run.st, run.ld);
        ASSERT_TRUE(run.ld.fileIDsPresent);
        EXPECT_NE(std::count(run.ld.fileIDs.begin(), run.ld.fileIDs.end(), f.info.cnids.at("/frag.bin")), 0);
        if (f.name == "catalog12extents") {
            EXPECT_NE(std::count(run.ld.fileIDs.begin(), run.ld.fileIDs.end(), 4u), 0);
        }

        ASSERT_EQ(run.ld.folders.create(run.st.volHeader.folderCount), 0);
        EXPECT_EQ(loadLrgFolderCounts(run.st, run.ld, true), 0);
        EXPECT_EQ(loadLrgFolderCountsScavenge(run.st, run.ld, true), 0);
        const long docs = run.ld.folders.locateFolderCountRecord(f.info.cnids.at("/docs"));
        ASSERT_GE(docs, 0);
        EXPECT_EQ(run.ld.folders[size_t(docs)].valence, 2u);   // "deep" and "r.bin"

        ASSERT_EQ(loadLrgExtentLeafRecords(run.st, run.ld, nullptr), 0);
        EXPECT_EQ(run.ld.extentStore.extentRecordCount(), run.st.extents.header.leafRecords);
        EXPECT_EQ(run.writeAttempts(), 0);
    }
}

// Destroyed index nodes, a looping or misdirected leaf chain: the salvage
// loads every record the undamaged original had.
TEST(CatalogSalvage, BrokenTreesGiveBackEveryRecordOfTheOriginal)
{
    TempDir dir;
    std::vector<Fixture> fixtures;
    fixtures.push_back(buildFixture(dir, "plain", richManifest()));
    {
        hfsfix::Manifest m = richManifest(150);
        m.hfsx = true;
        m.catalogNodeSize = 8192;
        m.sizeBytes = 8u << 20;
        fixtures.push_back(buildFixture(dir, "hfsx8192", m));
    }
    {
        hfsfix::Manifest m = richManifest(150);
        m.wrapped = true;
        m.blockSize = 512;
        m.sizeBytes = 8u << 20;
        fixtures.push_back(buildFixture(dir, "wrapped512", m));
    }
    {
        hfsfix::Manifest m = richManifest(200);
        m.catalogPlacement.fragments = 12;
        m.catalogMinNodes = 64;
        m.sizeBytes = 8u << 20;
        fixtures.push_back(buildFixture(dir, "catalog12extents", m));
    }
    int applied = 0;
    for (const Fixture& f : fixtures) {
        const auto expected = flsEntries(f);
        ASSERT_FALSE(expected.empty());
        for (const char* damage : {"index-node-bytes", "leaf-link", "leaf-blink", "btree-header-first-leaf"}) {
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                SCOPED_TRACE(f.name + " " + damage + " " + std::to_string(seed));
                std::vector<uint8_t> image = f.bytes;
                if (!testkit::damage::apply(image, damage, seed, f.info.volumeOffset).applied)
                    continue;
                ++applied;
                EngineRun run(f, image);
                // A broken chain makes the chain loader refuse; the salvage recovers.
                const bool chainBroken = std::string(damage) == "leaf-link" ||
                                         std::string(damage) == "btree-header-first-leaf";
                if (chainBroken) {
                    EXPECT_NE(loadLrgCatalogLeafRecords(run.st, run.ld), 0);
                }
                run.ld.catalogStore.close();
                ASSERT_EQ(run.code, 0) << run.diag;
                ASSERT_EQ(run.ld.folders.create(run.st.volHeader.folderCount), 0);
                loadLrgFolderCountsScavenge(run.st, run.ld, false);
                ASSERT_EQ(loadLrgCatalogBadLeafRecords(run.st, run.ld), 0);
                EXPECT_EQ(storedPaths(run.ld.catalogStore), expected);
                EXPECT_EQ(run.ld.catalogStore.catalogRecordCount(), 2 * (expected.size() + 1));
                EXPECT_TRUE(run.ld.unreadableNodes.empty());
                EXPECT_EQ(run.writeAttempts(), 0);
            }
        }
    }
    EXPECT_GE(applied, 16);
}

// A fork's logical size is clamped to the bytes its blocks hold; a size
// inside its last block is kept.
TEST(CatalogSalvage, ForkSizesAreClampedByBytes)
{
    TempDir dir;
    hfsfix::Manifest m = richManifest(10);
    m.addFile("/nine.bin", hfsfix::pattern(9, 9 * 4096));
    m.addFile("/ten.bin", hfsfix::pattern(10, 9 * 4096));
    Fixture f = buildFixture(dir, "clamp", m);
    std::vector<uint8_t> image = f.bytes;
    uint64_t nine = 0, ten = 0;
    {
        EngineRun probe(f, f.bytes);
        nine = fileRecordOffset(f, probe, f.info.cnids.at("/nine.bin"));
        ten = fileRecordOffset(f, probe, f.info.cnids.at("/ten.bin"));
    }
    ASSERT_NE(nine, 0u);
    ASSERT_NE(ten, 0u);
    ASSERT_EQ(be32At(image, nine + 88 + 12), 9u);
    put32At(image, nine + 88 + 4, 9 * 4096 + 2048);   // 9.5 blocks in 9
    put32At(image, ten + 88 + 4, 10 * 4096);           // 10 blocks in 9
    EngineRun run(f, image);
    ASSERT_EQ(run.ld.folders.create(run.st.volHeader.folderCount), 0);
    loadLrgFolderCountsScavenge(run.st, run.ld, false);
    ASSERT_EQ(loadLrgCatalogBadLeafRecords(run.st, run.ld), 0);
    std::map<uint32_t, uint64_t> sizes;
    for (size_t i = 0; i < run.ld.catalogStore.catalogRecordCount(); ++i) {
        CatalogRecordBuffer b;
        ASSERT_EQ(run.ld.catalogStore.read(i, b), 0);
        if (b.recordType() == 2)
            sizes[uint32_t(b.data[8]) << 24 | uint32_t(b.data[9]) << 16 | uint32_t(b.data[10]) << 8 | b.data[11]] =
                uint64_t(be32At(std::vector<uint8_t>(b.data + 88, b.data + 96), 4));
    }
    EXPECT_EQ(sizes[f.info.cnids.at("/nine.bin")], 9u * 4096);
    EXPECT_EQ(sizes[f.info.cnids.at("/ten.bin")], 9u * 4096);
}

// An unreadable node in the middle of the catalog is passed over and
// reported; the records of every later node are still salvaged.
TEST(CatalogSalvage, UnreadableNodesAreSkippedAndReported)
{
    TempDir dir;
    Fixture f = buildFixture(dir, "unreadable", richManifest(200));
    uint32_t bad = 0;
    uint64_t sector = 0;
    std::vector<CatalogEntry> entries;
    {
        EngineRun probe(f, f.bytes);
        ASSERT_EQ(listLrgCatalog(probe.st, entries), 0);
        bad = entries[entries.size() / 2].node;
        ASSERT_LT(bad, probe.st.catalog.header.lastLeafNode);
        sector = (catalogNodeOffset(f, probe.st, bad) - f.info.volumeOffset) / 512;
    }
    EngineRun run(f, f.bytes, {{sector, sector}});
    ASSERT_EQ(run.code, 0) << run.diag;
    ASSERT_EQ(loadLrgCatalogBadLeafRecords(run.st, run.ld), 0);
    EXPECT_EQ(run.ld.unreadableNodes, std::vector<uint32_t>{bad});
    size_t lost = 0, later = 0;
    for (const CatalogEntry& e : entries) {
        if (e.node == bad)
            ++lost;
        else
            ++later;
    }
    EXPECT_EQ(run.ld.catalogStore.catalogRecordCount(), entries.size() - lost);
    EXPECT_GT(later, 0u);
}

// A stale copy of a leaf left in a free node (an old version of a file, and
// a file deleted since) does not come back over the live records.
TEST(CatalogSalvage, FreeNodesOnlySupplyWhatIsOtherwiseMissing)
{
    TempDir dir;
    hfsfix::Manifest m = richManifest(40);
    m.catalogMinNodes = 64;
    Fixture f = buildFixture(dir, "stale", m);
    std::vector<uint8_t> image = f.bytes;
    const uint32_t victim = f.info.cnids.at("/docs/r.bin");
    uint64_t liveRecord = 0, freeNodeAt = 0;
    uint32_t liveNode = 0;
    uint32_t nodeSize = 0;
    {
        EngineRun probe(f, f.bytes);
        std::vector<CatalogEntry> entries;
        ASSERT_EQ(listLrgCatalog(probe.st, entries), 0);
        for (const CatalogEntry& e : entries)
            if (e.cnid == victim)
                liveNode = e.node;
        liveRecord = fileRecordOffset(f, probe, victim);
        nodeSize = probe.st.catalog.nodeSize;
        const uint32_t freeNode = probe.st.catalog.header.totalNodes - 2;
        freeNodeAt = catalogNodeOffset(f, probe.st, freeNode);
    }
    ASSERT_NE(liveRecord, 0u);
    // The free node gets the live node's bytes, with the file's data fork
    // claiming an old size and, in place of the file's ID, an unknown ID
    // for another record of the same node.
    const uint64_t liveAt = liveRecord - (liveRecord - f.info.hfsPlusOffset) % nodeSize;
    std::copy(image.begin() + long(liveAt), image.begin() + long(liveAt + nodeSize),
              image.begin() + long(freeNodeAt));
    const uint64_t staleRecord = freeNodeAt + (liveRecord - liveAt);
    put32At(image, staleRecord + 88 + 4, 1);   // stale logical size
    // And one more stale record: the file under an ID nothing names any
    // more (a file deleted since, under the live file's name).
    put32At(image, staleRecord + 8, 9999);
    put32At(image, staleRecord + 88 + 16, f.info.totalBlocks - 100);    // in free space
    put32At(image, staleRecord + 168 + 16, f.info.totalBlocks - 90);
    EngineRun run(f, image);
    ASSERT_EQ(run.ld.folders.create(run.st.volHeader.folderCount), 0);
    loadLrgFolderCountsScavenge(run.st, run.ld, false);
    ASSERT_EQ(loadLrgCatalogBadLeafRecords(run.st, run.ld), 0);
    EXPECT_EQ(storedPaths(run.ld.catalogStore), flsEntries(f));
    int copies = 0;
    for (size_t i = 0; i < run.ld.catalogStore.catalogRecordCount(); ++i) {
        CatalogRecordBuffer b;
        ASSERT_EQ(run.ld.catalogStore.read(i, b), 0);
        EXPECT_FALSE(b.recordType() == 2 && be32At(std::vector<uint8_t>(b.data, b.data + 12), 8) == 9999);
        if (b.recordType() == 2 && be32At(std::vector<uint8_t>(b.data, b.data + 12), 8) == victim) {
            ++copies;
            EXPECT_EQ(be32At(std::vector<uint8_t>(b.data + 88, b.data + 96), 4), 5000u);
        }
    }
    EXPECT_EQ(copies, 1);
    (void)liveNode;
}

// The extents salvage keeps every overflow record of a sound tree once, and
// a copy of a record (the same key and blocks) is dropped.
TEST(ExtentSalvage, OverflowRecordsComeBackOnce)
{
    TempDir dir;
    Fixture f = buildFixture(dir, "extents", richManifest(10));
    {
        EngineRun run(f, f.bytes);
        loadLrgCatalogFileIDs(run.st, run.ld);
        ASSERT_EQ(loadLrgExtentBadLeafRecords(run.st, run.ld), 0);
        EXPECT_EQ(run.ld.extentStore.extentRecordCount(), run.st.extents.header.leafRecords);
    }
    std::vector<uint8_t> image = f.bytes;
    ASSERT_TRUE(testkit::damage::apply(image, "extents:duplicate-record", 1, f.info.volumeOffset).applied);
    EngineRun run(f, image);
    loadLrgCatalogFileIDs(run.st, run.ld);
    ASSERT_EQ(loadLrgExtentBadLeafRecords(run.st, run.ld), 0);
    EXPECT_EQ(run.ld.extentStore.extentRecordCount(), run.st.extents.header.leafRecords - 1);
    EXPECT_EQ(run.writeAttempts(), 0);
}

// Damage to one overflow record's key costs that record only: the other
// records of its leaf come back. An extents header node that is no longer
// one leaves the open a header without leaves; the chain load says so and
// the node-by-node load finds every record.
TEST(ExtentSalvage, DamagedKeyOrHeaderNodeLosesNoOtherRecord)
{
    TempDir dir;
    hfsfix::Manifest m = richManifest(10);
    m.addFile("/frag2.bin", hfsfix::pattern(6, 4096 * 12)).fragments(12);
    m.addFile("/frag3.bin", hfsfix::pattern(7, 4096 * 12)).fragments(12);
    Fixture f = buildFixture(dir, "extentkey", m);
    uint32_t records = 0;
    {
        EngineRun run(f, f.bytes);
        loadLrgCatalogFileIDs(run.st, run.ld);
        ASSERT_EQ(loadLrgExtentBadLeafRecords(run.st, run.ld), 0);
        records = run.st.extents.header.leafRecords;
        ASSERT_EQ(run.ld.extentStore.extentRecordCount(), records);
        ASSERT_EQ(records, 3u);
        ASSERT_EQ(run.st.extents.header.firstLeafNode, 1u);
    }
    // The leaf is node 1 of the extents file's first extent.
    const uint64_t vh = f.info.hfsPlusOffset + 1024;
    const uint64_t nodeZero = f.info.hfsPlusOffset + uint64_t(be32At(f.bytes, vh + 192 + 16)) * f.info.blockSize;
    const uint64_t nodeSize = uint64_t(f.bytes[nodeZero + 32]) << 8 | f.bytes[nodeZero + 33];
    {
        std::vector<uint8_t> image = f.bytes;
        put32At(image, nodeZero + nodeSize + 14, 0xE96FFF55);   // key length, fork type, pad of record 0
        EngineRun run(f, image);
        loadLrgCatalogFileIDs(run.st, run.ld);
        ASSERT_EQ(loadLrgExtentBadLeafRecords(run.st, run.ld), 0);
        EXPECT_EQ(run.ld.extentStore.extentRecordCount(), records - 1);
        EXPECT_EQ(run.ld.droppedRecords, 1u);
    }
    std::vector<uint8_t> image = f.bytes;
    image[nodeZero + 8] = 0x8F;   // node 0's kind
    EngineRun run(f, image, {}, true);
    ASSERT_EQ(run.code, 0);
    EXPECT_EQ(run.st.extents.header.firstLeafNode, 0u);
    EXPECT_TRUE(lrgTreeHeaderNodeDamaged(run.st, false));
    EXPECT_FALSE(lrgTreeHeaderNodeDamaged(run.st, true));
    EXPECT_EQ(loadLrgExtentLeafRecords(run.st, run.ld, nullptr), kNotALeaf);
    CatalogLoad nodes;
    nodes.configureStores(run.st, "");
    ASSERT_EQ(loadLrgExtentBadLeafRecords(run.st, nodes), 0);
    EXPECT_EQ(nodes.extentStore.extentRecordCount(), records);
    EXPECT_EQ(run.writeAttempts(), 0);
}

// A record dropped after claiming blocks gives them back: a second copy of
// one file's ID that lists another file's blocks must not cost that other
// file its place.
TEST(CatalogSalvage, DroppedFilesGiveTheirBlocksBack)
{
    TempDir dir;
    Fixture f = buildFixture(dir, "unclaim", richManifest(120));
    const std::string stem = "/docs/deep/a file with a long name number ";
    const uint32_t a = f.info.cnids.at(stem + "1.txt");
    const uint32_t b = f.info.cnids.at(stem + "10.txt");
    const uint32_t c = f.info.cnids.at(stem + "100.txt");
    uint64_t bAt = 0, cAt = 0;
    {
        EngineRun probe(f, f.bytes);
        bAt = fileRecordOffset(f, probe, b);
        cAt = fileRecordOffset(f, probe, c);
    }
    ASSERT_NE(bAt, 0u);
    ASSERT_NE(cAt, 0u);
    std::vector<uint8_t> image = f.bytes;
    put32At(image, bAt + 8, a);                                      // a second record of file a ...
    std::copy(image.begin() + long(cAt + 88), image.begin() + long(cAt + 248),
              image.begin() + long(bAt + 88));                       // ... listing c's blocks
    EngineRun run(f, image);
    ASSERT_EQ(run.ld.folders.create(run.st.volHeader.folderCount), 0);
    loadLrgFolderCountsScavenge(run.st, run.ld, false);
    ASSERT_EQ(loadLrgCatalogBadLeafRecords(run.st, run.ld), 0);
    const auto stored = storedPaths(run.ld.catalogStore);
    EXPECT_EQ(stored.count(stem + "100.txt"), 1u);
    EXPECT_EQ(stored.at(stem + "1.txt"), a);
    EXPECT_EQ(stored.count(stem + "10.txt"), 0u);
}

// The loaded bitmap takes no more pieces than the volume's blocks need.
TEST(BitmapLoad, SurplusPiecesFindNoRoom)
{
    TempDir dir;
    Fixture f = buildFixture(dir, "pieces", richManifest(5));
    EngineRun run(f, f.bytes);
    const size_t pieces = lrgBitmapBytes(run.st) / run.st.volHeader.blockSize;
    std::vector<uint8_t> block(run.st.volHeader.blockSize, 0xFF);
    for (size_t i = 0; i < pieces; ++i)
        ASSERT_EQ(addLrgBitmapRecord(run.st, run.ld, block.data()), 0);
    EXPECT_EQ(addLrgBitmapRecord(run.st, run.ld, block.data()), -108);
    EXPECT_EQ(run.ld.rebuildBitmap.bitmapRecordCount, pieces);
}
