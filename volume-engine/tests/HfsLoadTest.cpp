// Plain HFS volumes from hformat and hcopy: the chain loaders and the
// salvage load every record, the checks find nothing on the sound volume and
// report each damage with the HFS codes, and nothing is ever written.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "LoadFixtures.h"
#include "testkit/OtherWriters.h"
#include "zk/engine/node_records.h"
#include "zk/engine/tree_checks.h"

using namespace zk::engine;
using namespace loadtest;
using enginetest::TempDir;

namespace {

using Triple = std::tuple<uint32_t, std::string, uint32_t>;

std::set<Triple> storedTriples(const CatalogRecordStore& store)
{
    std::set<Triple> out;
    for (size_t i = 0; i < store.catalogRecordCount(); ++i) {
        CatalogRecordBuffer b;
        if (store.read(i, b) != 0)
            continue;
        const uint8_t type = b.data[0];
        if (type != 1 && type != 2)
            continue;
        const size_t at = type == 1 ? 6 : 20;
        const uint32_t id = uint32_t(b.data[at]) << 24 | uint32_t(b.data[at + 1]) << 16 |
                            uint32_t(b.data[at + 2]) << 8 | b.data[at + 3];
        out.insert({b.parentID(), std::string(reinterpret_cast<const char*>(b.key + 7), std::min<size_t>(b.key[6], 31)), id});
    }
    return out;
}

struct HfsVolume {
    Fixture f;
    uint64_t catalogAt = 0;   // image offset of catalog node 0
};

HfsVolume makeHfs(const TempDir& dir)
{
    HfsVolume v;
    v.f.name = "hfs";
    v.f.path = dir.file("hfs.img");
    std::map<std::string, std::vector<uint8_t>> files;
    for (int i = 0; i < 40; ++i)
        files["/Folder/file " + std::to_string(i)] = {uint8_t(i)};
    files["/a.txt"] = {'a'};
    files["/Folder/b.bin"] = std::vector<uint8_t>(70000, 'b');
    files["/Folder/Sub/c"] = {'c'};
    if (testkit::hformatVolume(v.f.path, 8u << 20, "Plain", files, false))
        return v;
    v.f.bytes = enginetest::readFile(v.f.path);
    v.f.info.volumeOffset = 0;
    v.f.info.volumeSize = v.f.bytes.size();
    const uint8_t* mdb = v.f.bytes.data() + 1024;
    const uint32_t blockSize = uint32_t(mdb[20]) << 24 | uint32_t(mdb[21]) << 16 | uint32_t(mdb[22]) << 8 | mdb[23];
    const uint32_t firstBlock = uint32_t(mdb[28]) << 8 | mdb[29];
    const uint32_t catalogStart = uint32_t(mdb[150]) << 8 | mdb[151];
    v.catalogAt = uint64_t(firstBlock) * 512 + uint64_t(catalogStart) * blockSize;
    return v;
}

struct Checks {
    int fc = 0, ext = 0, cat = 0, bm = 0, bmc = 0, cf = 0, writes = 0;
};

Checks check(const HfsVolume& v, const std::vector<uint8_t>& image)
{
    Checks c;
    EngineRun run(v.f, image);
    EXPECT_EQ(run.code, 0) << run.diag;
    CheckFlags flags;
    loadSmlCatalogFileIDs(run.st, run.ld);
    run.ld.folders.create(run.st.volMDB.drDirCnt);
    c.fc = loadSmlFolderCounts(run.st, run.ld, true);
    c.ext = validateSmlExtentRecs(run.st, run.ld, flags, 0, 0, 0);
    c.cat = validateSmlCatalogRecs(run.st, run.ld, flags);
    c.bm = loadSmlBitmapRecords(run.st, run.ld, flags, false);
    c.bmc = loadSmlBitmapRecords(run.st, run.ld, flags, true);
    c.cf = validateRepairSmlCatalogFile(run.st, flags);
    c.writes = run.writeAttempts();
    return c;
}

void put16(std::vector<uint8_t>& v, uint64_t at, uint16_t x)
{
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
}
void put32(std::vector<uint8_t>& v, uint64_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (24 - 8 * i));
}
uint32_t get32(const std::vector<uint8_t>& v, uint64_t at)
{
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}

} // namespace

TEST(HfsLoad, ChainAndSalvageLoadEveryRecord)
{
    TempDir dir;
    const HfsVolume v = makeHfs(dir);
    ASSERT_FALSE(v.f.bytes.empty());
    EngineRun run(v.f, v.f.bytes);
    ASSERT_EQ(run.code, 0) << run.diag;
    std::vector<CatalogEntry> entries;
    ASSERT_EQ(listSmlCatalog(run.st, entries), 0);
    std::set<Triple> expected;
    for (const CatalogEntry& e : entries)
        if (e.recordType == 1 || e.recordType == 2)
            expected.insert({e.parentID, e.macName, e.cnid});

    ASSERT_EQ(loadSmlCatalogLeafRecords(run.st, run.ld), 0);
    EXPECT_EQ(run.ld.catalogStore.catalogRecordCount(), run.st.catalog.header.leafRecords);
    EXPECT_EQ(storedTriples(run.ld.catalogStore), expected);
    run.ld.catalogStore.close();

    run.ld.folders.create(run.st.volMDB.drDirCnt);
    EXPECT_EQ(loadSmlFolderCountsScavenge(run.st, run.ld, false), 0);
    ASSERT_EQ(loadSmlCatalogBadLeafRecords(run.st, run.ld), 0);
    EXPECT_EQ(storedTriples(run.ld.catalogStore), expected);
    EXPECT_EQ(run.ld.catalogStore.catalogRecordCount(), run.st.catalog.header.leafRecords);

    loadSmlCatalogFileIDs(run.st, run.ld);
    EXPECT_EQ(loadSmlExtentLeafRecords(run.st, run.ld, nullptr), 0);
    EXPECT_EQ(run.ld.extentStore.extentRecordCount(), run.st.extents.header.leafRecords);
    run.ld.extentStore.dispose();
    EXPECT_EQ(loadSmlExtentBadLeafRecords(run.st, run.ld), 0);
    EXPECT_EQ(run.ld.extentStore.extentRecordCount(), run.st.extents.header.leafRecords);
    EXPECT_EQ(run.writeAttempts(), 0);
}

TEST(HfsLoad, ChecksReportEachDamageWithTheHfsCodes)
{
    TempDir dir;
    const HfsVolume v = makeHfs(dir);
    ASSERT_FALSE(v.f.bytes.empty());
    {
        const Checks c = check(v, v.f.bytes);
        EXPECT_EQ(c.fc, 0);
        EXPECT_EQ(c.ext, 0);
        EXPECT_EQ(c.cat, 0);
        EXPECT_EQ(c.bm, 0);
        EXPECT_EQ(c.bmc, 0);
        EXPECT_EQ(c.cf, 0);
    }
    const uint64_t header = v.catalogAt + 14;   // the catalog's header record
    const uint32_t firstLeaf = get32(v.f.bytes, header + 10);
    const uint32_t lastLeaf = get32(v.f.bytes, header + 14);
    ASSERT_NE(firstLeaf, lastLeaf);
    {
        std::vector<uint8_t> image = v.f.bytes;
        put32(image, header + 6, get32(image, header + 6) + 1);   // leafRecords
        EXPECT_EQ(check(v, image).cat, -6029);
    }
    {
        std::vector<uint8_t> image = v.f.bytes;
        put32(image, v.catalogAt + uint64_t(lastLeaf) * 512 + 4, lastLeaf);   // bLink to itself
        EXPECT_EQ(check(v, image).cat, -6028);
    }
    {
        std::vector<uint8_t> image = v.f.bytes;
        put16(image, v.catalogAt + uint64_t(firstLeaf) * 512 + 510, 600);   // record 0 past the node
        EXPECT_EQ(check(v, image).cat, -6024);
    }
    {
        std::vector<uint8_t> image = v.f.bytes;
        put32(image, 1024 + 84, get32(image, 1024 + 84) + 1);   // drFilCnt
        EXPECT_EQ(check(v, image).cat, -70);
    }
    {
        std::vector<uint8_t> image = v.f.bytes;
        const uint16_t bitmapStart = uint16_t(image[1024 + 14] << 8 | image[1024 + 15]);
        image[uint64_t(bitmapStart) * 512 + 100] ^= 0x10;   // a block's bit flipped
        const Checks c = check(v, image);
        EXPECT_EQ(c.bm, -90);
        EXPECT_EQ(c.bmc, -90);
    }
    {
        std::vector<uint8_t> image = v.f.bytes;
        put32(image, 1024 + 88, get32(image, 1024 + 88) + 1);   // drDirCnt
        const Checks c = check(v, image);
        EXPECT_EQ(c.fc, -63);
        EXPECT_EQ(c.cat, -70);
        EXPECT_EQ(c.writes, 0);
    }
}

// A destroyed root node and a leaf chain cut after its first leaf: the
// chain loader refuses, the salvage gives back every record.
TEST(HfsLoad, SalvageRecoversABrokenTree)
{
    TempDir dir;
    const HfsVolume v = makeHfs(dir);
    ASSERT_FALSE(v.f.bytes.empty());
    std::set<Triple> expected;
    {
        EngineRun run(v.f, v.f.bytes);
        std::vector<CatalogEntry> entries;
        ASSERT_EQ(listSmlCatalog(run.st, entries), 0);
        for (const CatalogEntry& e : entries)
            if (e.recordType == 1 || e.recordType == 2)
                expected.insert({e.parentID, e.macName, e.cnid});
    }
    std::vector<uint8_t> image = v.f.bytes;
    const uint64_t header = v.catalogAt + 14;
    const uint32_t root = get32(image, header + 2);
    const uint32_t firstLeaf = get32(image, header + 10);
    ASSERT_NE(root, firstLeaf);   // the catalog has an index
    std::fill(image.begin() + long(v.catalogAt + uint64_t(root) * 512),
              image.begin() + long(v.catalogAt + uint64_t(root) * 512 + 512), 0);
    put32(image, v.catalogAt + uint64_t(firstLeaf) * 512, 0);   // the chain ends at the first leaf
    EngineRun run(v.f, image);
    ASSERT_EQ(run.code, 0) << run.diag;
    EXPECT_NE(loadSmlCatalogLeafRecords(run.st, run.ld), 0);
    run.ld.catalogStore.close();
    run.ld.folders.create(run.st.volMDB.drDirCnt);
    loadSmlFolderCountsScavenge(run.st, run.ld, false);
    ASSERT_EQ(loadSmlCatalogBadLeafRecords(run.st, run.ld), 0);
    EXPECT_EQ(storedTriples(run.ld.catalogStore), expected);
    EXPECT_EQ(run.writeAttempts(), 0);
}
