// Plain HFS volumes from hformat and hcopy: the chain loaders and the
// salvage load every record, the checks find nothing on the sound volume and
// report each damage with the HFS codes, and nothing is ever written.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>

#include "LoadFixtures.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "zk/engine/node_records.h"
#include "zk/engine/tree_checks.h"

using namespace zk::engine;
using namespace loadtest;
using enginetest::TempDir;

namespace {

using Triple = std::tuple<uint32_t, std::string, uint32_t>;

// Reads back each stored catalog record and keeps only folder records (type 1) and file records
// (type 2). A record that fails to read is skipped. The id is the big-endian word at data offset 6
// for a folder and 20 for a file. The parent comes from the key, and the name is the key's length
// byte at 6 followed by the name at 7, capped at 31 bytes.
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

// A built HFS fixture, plus where node 0 of each B-tree lies in the image, so tests can patch
// nodes directly.
struct HfsVolume {
    Fixture f;
    uint64_t catalogAt = 0;   // image offset of catalog node 0
    uint64_t extentsAt = 0;   // image offset of extents node 0
};

// Builds an 8 MiB volume with 40 one-byte files in /Folder, a 70000-byte file spanning many
// allocation blocks, and a subfolder. A true result from hformatVolume returns the volume with no
// bytes, which each test catches with ASSERT_FALSE(bytes.empty()).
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
    // The master directory block sits at byte 1024. Node 0 of a tree lies at the first allocation
    // block's sector (offset 28, in 512-byte units) times 512, plus the tree's first extent start
    // (catalog at 150, extents at 134) times the allocation block size at offset 20.
    const uint8_t* mdb = v.f.bytes.data() + 1024;
    const uint32_t blockSize = uint32_t(mdb[20]) << 24 | uint32_t(mdb[21]) << 16 | uint32_t(mdb[22]) << 8 | mdb[23];
    const uint32_t firstBlock = uint32_t(mdb[28]) << 8 | mdb[29];
    const uint32_t catalogStart = uint32_t(mdb[150]) << 8 | mdb[151];
    v.catalogAt = uint64_t(firstBlock) * 512 + uint64_t(catalogStart) * blockSize;
    v.extentsAt = uint64_t(firstBlock) * 512 + uint64_t(uint32_t(mdb[134]) << 8 | mdb[135]) * blockSize;
    return v;
}

// One return code per check, plus the count of write attempts the run made.
struct Checks {
    int fc = 0, ext = 0, cat = 0, bm = 0, bmc = 0, cf = 0, writes = 0;
};

// Runs every check on one image in a fixed order. File IDs are loaded and the folder table is
// sized from the MDB folder count before the folder-count check. The bitmap loader runs twice,
// first to load and then to compare.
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

using enginetest::get32;
using enginetest::put16;
using enginetest::put32;
// Big-endian 16-bit read to match the shared get32.
uint16_t get16(const std::vector<uint8_t>& v, uint64_t at) { return uint16_t(v[at] << 8 | v[at + 1]); }

// Every leaf record of a tree along its chain: node, slot and offsets.
struct LeafRecord {
    uint32_t node;
    size_t slot;
    uint64_t at;        // image offset of the key
    uint64_t dataAt;    // image offset of the record's data
};
// Walks the leaf chain from the header's first-leaf field (header offset 10, after the 14-byte
// node descriptor) along each node's forward link at offset 0. It stops at link 0 or after 10000
// nodes, so a looping chain cannot hang the walk. Slot j's offset is read from the end of the node
// at 510 − 2j. Data starts after the key, padded to even length: key length byte 7 gives k = 8 and
// data at key + 8, while 8 gives k = 9 and data at key + 10.
std::vector<LeafRecord> leafRecords(const std::vector<uint8_t>& image, uint64_t treeAt)
{
    std::vector<LeafRecord> out;
    uint32_t node = get32(image, treeAt + 14 + 10);
    for (int guard = 0; node != 0 && guard < 10000; ++guard) {
        const uint64_t at = treeAt + uint64_t(node) * 512;
        const uint16_t count = get16(image, at + 10);
        for (size_t j = 0; j < count; ++j) {
            const uint64_t key = at + get16(image, at + 510 - 2 * j);
            const size_t k = size_t(image[key]) + 1;
            out.push_back({node, j, key, key + k + (k & 1)});
        }
        node = get32(image, at);
    }
    return out;
}

} // namespace

// The chain loader and the salvage must each store exactly the folder and file triples the catalog
// listing shows, and exactly as many records as the header's leaf count. The same holds for the
// extents tree, and the whole test makes no write attempt.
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
    // Closing the store leaves the salvage to refill it on its own, so its result is not left over
    // from the chain load.
    run.ld.catalogStore.close();

    run.ld.folders.create(run.st.volMDB.drDirCnt);
    // The folder table is created and scavenged before the bad-leaf salvage, in the same order
    // every salvage test uses.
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

// Each damage and the code its check answers. (The second leaf-count code,
// -6030, tests what -6029 has already answered, so no damage reaches it.)
TEST(HfsLoad, ChecksReportEachDamageWithTheHfsCodes)
{
    TempDir dir;
    const HfsVolume plain = makeHfs(dir);
    ASSERT_FALSE(plain.f.bytes.empty());
    {
        // The undamaged volume must pass all six checks with code 0 before any damage is tried.
        const Checks c = check(plain, plain.f.bytes);
        EXPECT_EQ(std::vector<int>({c.fc, c.ext, c.cat, c.bm, c.bmc, c.cf}), std::vector<int>(6, 0));
    }
    using Image = std::vector<uint8_t>;
    using Damage = std::function<void(const HfsVolume&, Image&)>;
    // Header record fields of a tree.
    auto field = [](uint64_t treeAt, uint64_t offset) { return treeAt + 14 + offset; };
    // The record of a tree chosen by a rule (first match in chain order).
    auto find = [](const Image& image, uint64_t treeAt, const std::function<bool(const LeafRecord&)>& rule) {
        for (const LeafRecord& r : leafRecords(image, treeAt))
            if (rule(r))
                return r;
        ADD_FAILURE() << "no such record";
        return LeafRecord{0, 0, 0, 0};
    };
    // First file record (data type 2) at or after the given slot in chain order.
    auto fileRecord = [&](const Image& image, const HfsVolume& v, size_t minSlot) {
        return find(image, v.catalogAt, [&](const LeafRecord& r) { return r.slot >= minSlot && image[r.dataAt] == 2; });
    };
    // Each row names its damage, the member of Checks that must answer, and the expected code.
    struct Row {
        const char* label;
        Damage damage;
        int Checks::*check;
        int code;
    };
    const std::vector<Row> table = {
        // Catalog.
        {"catalog leaf count", [&](const HfsVolume& v, Image& i) {
             // Raising the header leaf count by one leaves it one above the records the chain
             // holds.
             put32(i, field(v.catalogAt, 6), get32(i, field(v.catalogAt, 6)) + 1); }, &Checks::cat, -6029},
        {"catalog leaf back link", [&](const HfsVolume& v, Image& i) {
             // The last leaf's back link, at node offset 4, is pointed at the last leaf itself.
             const uint32_t last = get32(i, field(v.catalogAt, 14));
             put32(i, v.catalogAt + uint64_t(last) * 512 + 4, last); }, &Checks::cat, -6028},
        {"catalog record offset past the node", [&](const HfsVolume& v, Image& i) {
             // The first leaf's slot 0 offset is set to 600, past the end of a 512-byte node.
             put16(i, v.catalogAt + uint64_t(get32(i, field(v.catalogAt, 10))) * 512 + 510, 600); }, &Checks::cat, -6024},
        {"catalog key longer than its record", [&](const HfsVolume& v, Image& i) {
             // A key more than 300 bytes into its node is given length 0xFF, so the key runs past
             // the end of the node.
             const LeafRecord r = find(i, v.catalogAt, [&](const LeafRecord& r) {
                 return r.at - (v.catalogAt + uint64_t(r.node) * 512) > 300; });
             i[r.at] = 0xFF; }, &Checks::cat, -6025},
        {"catalog keys out of order", [&](const HfsVolume& v, Image& i) {
             // The target is a file record whose previous slot has the same parent and a non-empty
             // name. Setting its first name byte to 0x01 makes it sort before that neighbour.
             const LeafRecord r = find(i, v.catalogAt, [&](const LeafRecord& r) {
                 if (r.slot == 0 || i[r.dataAt] != 2 || i[r.at + 6] == 0 || i[r.at + 7] <= 0x01)
                 return false;
             const uint64_t nodeAt = v.catalogAt + uint64_t(r.node) * 512;
             const uint64_t before = nodeAt + get16(i, nodeAt + 510 - 2 * (r.slot - 1));
             return get32(i, before + 2) == get32(i, r.at + 2) && i[before + 6] > 0; });
             i[r.at + 7] = 0x01; }, &Checks::cat, -6026},
        {"resource extent past the volume", [&](const HfsVolume& v, Image& i) {
             // The resource fork's first extent (data offset 86, a start and a count of 16 bits
             // each) is given a start equal to the volume's block count from MDB offset 18, so one
             // block lies past the end.
             const LeafRecord r = fileRecord(i, v, 0);
             put16(i, r.dataAt + 86, get16(i, 1024 + 18));
             put16(i, r.dataAt + 88, 1); }, &Checks::cat, -6027},
        {"catalog last leaf", [&](const HfsVolume& v, Image& i) {
             // The last-leaf field is set equal to the first-leaf field.
             put32(i, field(v.catalogAt, 14), get32(i, field(v.catalogAt, 10))); }, &Checks::cat, -6031},
        {"file count", [](const HfsVolume&, Image& i) { put32(i, 1024 + 84, get32(i, 1024 + 84) + 1); },
         &Checks::cat, -70},
        {"folder count (folder table)", [](const HfsVolume&, Image& i) {
             // The MDB folder count at offset 88 is raised by one. The same damage gives -63 from
             // the folder table here and -70 from the catalog check in the next row.
             put32(i, 1024 + 88, get32(i, 1024 + 88) + 1); }, &Checks::fc, -63},
        {"folder count (catalog)", [](const HfsVolume&, Image& i) {
             put32(i, 1024 + 88, get32(i, 1024 + 88) + 1); }, &Checks::cat, -70},
        {"bitmap bit (load)", [](const HfsVolume&, Image& i) {
             // The bitmap starts at the sector in MDB offset 14. Flipping one bit 100 bytes in
             // must answer -90 in both load mode and compare mode.
             i[uint64_t(get16(i, 1024 + 14)) * 512 + 100] ^= 0x10; }, &Checks::bm, -90},
        {"bitmap bit (compare)", [](const HfsVolume&, Image& i) {
             i[uint64_t(get16(i, 1024 + 14)) * 512 + 100] ^= 0x10; }, &Checks::bmc, -90},
    };
    // Each row damages a fresh copy of the sound image, so no damage carries over to the next row.
    for (const Row& row : table) {
        SCOPED_TRACE(row.label);
        const HfsVolume& v = plain;
        Image image = v.f.bytes;
        row.damage(v, image);
        const Checks c = check(v, image);
        EXPECT_EQ(c.*row.check, row.code);
        EXPECT_EQ(c.writes, 0);
    }
}

// A destroyed root node and a leaf chain cut after its first leaf: the
// chain loader refuses, the salvage gives back every record.
TEST(HfsLoad, SalvageRecoversABrokenTree)
{
    // Zeroes the catalog's root node and cuts the leaf chain after its first leaf. The chain
    // loader must then fail, while the salvage still gives back every folder and file triple.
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
    // The root is at header offset 2 and the first leaf at offset 10.
    const uint32_t root = get32(image, header + 2);
    const uint32_t firstLeaf = get32(image, header + 10);
    // If the root were the first leaf, zeroing the root would also destroy the leaf whose records
    // the salvage must find.
    ASSERT_NE(root, firstLeaf);   // the catalog has an index
    std::fill(image.begin() + long(v.catalogAt + uint64_t(root) * 512),
              image.begin() + long(v.catalogAt + uint64_t(root) * 512 + 512), 0);
    put32(image, v.catalogAt + uint64_t(firstLeaf) * 512, 0);   // the chain ends at the first leaf
    EngineRun run(v.f, image);
    ASSERT_EQ(run.code, 0) << run.diag;
    EXPECT_NE(loadSmlCatalogLeafRecords(run.st, run.ld), 0);
    run.ld.catalogStore.close();
    run.ld.folders.create(run.st.volMDB.drDirCnt);
    // The scavenge result is not checked here: it runs only so the folder table is filled before
    // the salvage.
    loadSmlFolderCountsScavenge(run.st, run.ld, false);
    ASSERT_EQ(loadSmlCatalogBadLeafRecords(run.st, run.ld), 0);
    EXPECT_EQ(storedTriples(run.ld.catalogStore), expected);
    EXPECT_EQ(run.writeAttempts(), 0);
}

// The salvage against hls of the undamaged volume: with the last leaf
// linked back to the first (a looping chain) and with one leaf unreadable
// (its records lost, the node told on the diagnostic sink).
TEST(HfsLoad, SalvageGivesBackWhatHlsListsOfTheOriginal)
{
    TempDir dir;
    const HfsVolume v = makeHfs(dir);
    ASSERT_FALSE(v.f.bytes.empty());
    std::set<std::string> listed;
    {
        // The external listing tool supplies the reference. Each name it returns is prefixed with
        // its folder path, so ":Folder:" plus "b.bin" gives ":Folder:b.bin".
        testkit::HfsUtils h;
        ASSERT_TRUE(h.mount(v.f.path));
        for (const std::string folder : {":", ":Folder:", ":Folder:Sub:"}) {
            const auto names = h.ls(folder);
            ASSERT_TRUE(names.has_value());
            for (const std::string& n : *names)
                listed.insert(folder + n);
        }
        h.unmount();
    }
    // Rebuilds colon paths from the salvaged triples by walking parent ids up to the root folder
    // id 2, with depth capped at 50. For example, "c" with parent Sub, Sub with parent Folder, and
    // Folder with parent 2 gives ":Folder:Sub:c".
    auto salvagedPaths = [](const std::set<Triple>& triples) {
        std::map<uint32_t, std::pair<uint32_t, std::string>> byId;
        for (const auto& [parent, name, id] : triples)
            byId[id] = {parent, name};
        std::set<std::string> paths;
        for (const auto& [id, entry] : byId) {
            if (id == 2)
                continue;
            std::string path = entry.second;
            for (uint32_t at = entry.first, depth = 0; at != 2 && depth < 50; ++depth) {
                path = byId[at].second + ":" + path;
                at = byId[at].first;
            }
            paths.insert(":" + path);
        }
        return paths;
    };
    const uint64_t header = v.catalogAt + 14;
    const uint32_t first = get32(v.f.bytes, header + 10), last = get32(v.f.bytes, header + 14);
    ASSERT_NE(first, last);
    {
        std::vector<uint8_t> image = v.f.bytes;
        // Pointing the last leaf's forward link at the first leaf makes the chain loop.
        put32(image, v.catalogAt + uint64_t(last) * 512, first);   // the chain loops
        EngineRun run(v.f, image);
        ASSERT_EQ(run.code, 0);
        EXPECT_NE(loadSmlCatalogLeafRecords(run.st, run.ld), 0);
        run.ld.catalogStore.close();
        run.ld.folders.create(run.st.volMDB.drDirCnt);
        loadSmlFolderCountsScavenge(run.st, run.ld, false);
        ASSERT_EQ(loadSmlCatalogBadLeafRecords(run.st, run.ld), 0);
        EXPECT_EQ(salvagedPaths(storedTriples(run.ld.catalogStore)), listed);
        EXPECT_EQ(run.writeAttempts(), 0);
    }
    {
        // The last leaf's 512-byte sector is passed as both ends of a range, so only that one node
        // is reported unreadable.
        EngineRun run(v.f, v.f.bytes, {{(v.catalogAt + uint64_t(last) * 512) / 512, (v.catalogAt + uint64_t(last) * 512) / 512}});
        ASSERT_EQ(run.code, 0);
        run.ld.folders.create(run.st.volMDB.drDirCnt);
        loadSmlFolderCountsScavenge(run.st, run.ld, false);
        ASSERT_EQ(loadSmlCatalogBadLeafRecords(run.st, run.ld), 0);
        EXPECT_EQ(run.ld.unreadableNodes, std::vector<uint32_t>{last});
        EXPECT_NE(run.diag.find("catalog node " + std::to_string(last) + " unreadable"), std::string::npos) << run.diag;
        const std::set<std::string> got = salvagedPaths(storedTriples(run.ld.catalogStore));
        // The lost leaf's records must be missing. Each salvaged path under ":Folder:" must still
        // match the listing; only paths outside it may differ.
        EXPECT_LT(got.size(), listed.size());
        for (const std::string& p : got)
            EXPECT_TRUE(listed.count(p) || p.find(":Folder:") == std::string::npos) << p;
    }
}
