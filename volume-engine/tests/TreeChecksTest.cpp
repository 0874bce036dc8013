// The structure checks over every damage of the injector: each named damage
// is reported by the check that owns it with the code that names it, an
// undamaged volume of each kind reports nothing, and no load or check ever
// changes a byte of the image.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "LoadFixtures.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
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
                    const auto start = std::chrono::steady_clock::now();
                    checkAndLoad(f, image, &writes);
                    const double seconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    EXPECT_EQ(writes, 0) << f.name << " " << prefix << d.name;
                    EXPECT_EQ(testkit::sha256(image), before) << f.name << " " << prefix << d.name;
                    EXPECT_LT(seconds, 5.0) << f.name << " " << prefix << d.name;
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
