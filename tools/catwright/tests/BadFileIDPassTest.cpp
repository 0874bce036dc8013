// The bad-file-ID pass over hand-made leaf records: what it keeps, what it
// leaves out, how it settles overlapping claims and where it puts copies.
#include <gtest/gtest.h>

#include <algorithm>

#include "catwright/bad_file_ids.h"
#include "zk/engine/tree_rebuild.h"

using namespace catwright;

namespace {

void put16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = uint8_t(x >> 8), v[at + 1] = uint8_t(x);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (24 - 8 * i));
}
uint32_t get32(const std::vector<uint8_t>& v, size_t at)
{
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}

struct Ext {
    uint32_t start, count;
};

// A file record named "f<id>" in folder 2: key (8 + 2*n bytes) then 248 bytes.
std::vector<uint8_t> fileRecord(uint32_t id, uint32_t date, std::vector<Ext> data, uint32_t totalBlocks = 0,
                                uint32_t parent = 2)
{
    const std::string name = "f" + std::to_string(id);
    std::vector<uint8_t> r(8 + 2 * name.size() + 248, 0);
    put16(r, 0, uint16_t(6 + 2 * name.size()));
    put32(r, 2, parent);
    put16(r, 6, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
        put16(r, 8 + 2 * i, uint8_t(name[i]));
    const size_t d = 8 + 2 * name.size();
    put16(r, d, 2);
    put32(r, d + 8, id);
    put32(r, d + 16, date);
    uint32_t blocks = 0;
    for (size_t i = 0; i < data.size() && i < 8; ++i) {
        put32(r, d + 104 + 8 * i, data[i].start);
        put32(r, d + 108 + 8 * i, data[i].count);
        blocks += data[i].count;
    }
    put32(r, d + 100, totalBlocks ? totalBlocks : blocks);
    put32(r, d + 92, (totalBlocks ? totalBlocks : blocks) * 4096);
    return r;
}

std::vector<uint8_t> fileThread(uint32_t id, uint32_t parent = 2)
{
    const std::string name = "f" + std::to_string(id);
    std::vector<uint8_t> r(8 + 10 + 2 * name.size(), 0);
    put16(r, 0, 6);
    put32(r, 2, id);
    put16(r, 8, 4);
    put32(r, 12, parent);
    put16(r, 16, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
        put16(r, 18 + 2 * i, uint8_t(name[i]));
    return r;
}

std::vector<uint8_t> overflow(uint32_t id, uint32_t fileBlock, std::vector<Ext> e, uint8_t fork = 0)
{
    std::vector<uint8_t> r(76, 0);
    put16(r, 0, 10);
    r[2] = fork;
    put32(r, 4, id);
    put32(r, 8, fileBlock);
    for (size_t i = 0; i < e.size(); ++i) {
        put32(r, 12 + 8 * i, e[i].start);
        put32(r, 16 + 8 * i, e[i].count);
    }
    return r;
}

std::vector<Ext> eight(uint32_t from)
{
    std::vector<Ext> e;
    for (uint32_t i = 0; i < 8; ++i)
        e.push_back({from + 2 * i, 1});
    return e;
}

zk::engine::HFSPlusVolumeHeader header(uint32_t totalBlocks = 4096)
{
    zk::engine::HFSPlusVolumeHeader vh{};
    vh.blockSize = 4096;
    vh.totalBlocks = totalBlocks;
    vh.nextCatalogID = 100;
    vh.allocationFile.totalBlocks = 1;
    vh.allocationFile.extents[0] = {1, 1};
    vh.extentsFile.totalBlocks = 4;
    vh.extentsFile.extents[0] = {2, 4};
    // A catalog of ten extents: eight in the header, two in the overflow tree.
    vh.catalogFile.totalBlocks = 10;
    for (uint32_t i = 0; i < 8; ++i)
        vh.catalogFile.extents[i] = {10 + 2 * i, 1};
    return vh;
}

std::vector<uint8_t> fullBitmap(uint32_t blocks) { return std::vector<uint8_t>(blocks / 8, 0xFF); }

// In use up to block `used`, free after it.
std::vector<uint8_t> bitmapUsedTo(uint32_t blocks, uint32_t used)
{
    std::vector<uint8_t> b = fullBitmap(blocks);
    std::fill(b.begin() + used / 8, b.end(), 0);
    return b;
}

bool hasFile(const LeafRecords& catalog, uint32_t id)
{
    return std::any_of(catalog.begin(), catalog.end(), [&](const std::vector<uint8_t>& r) {
        const size_t d = 2 + ((size_t(r[0]) << 8) | r[1]);
        return r.size() >= d + 12 && r[d + 1] == 2 && get32(r, d + 8) == id;
    });
}

bool hasOverflow(const LeafRecords& extents, uint32_t id)
{
    return std::any_of(extents.begin(), extents.end(),
                       [&](const std::vector<uint8_t>& r) { return get32(r, 4) == id; });
}

} // namespace

TEST(BadFileIDPass, KeepsWhatBelongsAndLeavesOutWhatDoesNot)
{
    const auto vh = header();
    LeafRecords catalog = {fileRecord(20, 5, eight(100), 9), fileThread(20), fileRecord(21, 5, {{200, 3}})};
    LeafRecords extents = {
        overflow(4, 8, {{40, 1}, {42, 1}}),         // the catalog's own tail
        overflow(20, 8, {{130, 1}}),                 // file 20's ninth block
        overflow(20, 8, {{130, 1}}),                 // the same record twice
        overflow(5, 0, {{300, 2}}),                  // the bad-block file
        overflow(77, 0, {{400, 1}}),                 // no file 77 in the catalog
        overflow(3, 0, {{500, 1}}),                  // the extents file needs none
        overflow(21, 3, {{210, 1}}),                 // file 21's inline list is not full
    };
    // A bitmap with file 21's blocks free: the file is kept all the same.
    std::vector<uint8_t> bitmap = fullBitmap(4096);
    bitmap[200 / 8] = 0;
    BadFileIDReport rep;
    runBadFileIDPass(vh, bitmap, catalog, extents, 1, rep);
    EXPECT_TRUE(rep.badFileIDs.empty());
    EXPECT_EQ(rep.filesWithFreeBlocks, 1u);
    EXPECT_EQ(rep.overflowDuplicates, 1u);
    EXPECT_EQ(rep.overflowDropped, 3u);
    EXPECT_TRUE(hasFile(catalog, 20));
    EXPECT_TRUE(hasFile(catalog, 21));
    EXPECT_EQ(catalog.size(), 3u);
    ASSERT_EQ(extents.size(), 3u);
    EXPECT_TRUE(hasOverflow(extents, 4));
    EXPECT_TRUE(hasOverflow(extents, 5));
    EXPECT_TRUE(hasOverflow(extents, 20));
    EXPECT_FALSE(hasOverflow(extents, 77));
    EXPECT_TRUE(rep.copies.empty());
    EXPECT_EQ(rep.catalogFileIDs, (std::vector<uint32_t>{20, 21}));
}

TEST(BadFileIDPass, OverlapsAreIntervalsAndTheLoserGetsACopy)
{
    const auto vh = header();
    // 30 and 31 share blocks 601-602 without sharing a start block; 31 has
    // the later date and wins. 32 overlaps the catalog file itself.
    LeafRecords catalog = {fileRecord(30, 5, {{600, 4}}), fileThread(30),
                           fileRecord(31, 9, {{601, 2}}), fileThread(31),
                           fileRecord(32, 99, {{12, 1}})};
    LeafRecords extents;
    BadFileIDReport rep;
    runBadFileIDPass(vh, bitmapUsedTo(4096, 2048), catalog, extents, 1, rep);
    EXPECT_TRUE(rep.badFileIDs.empty());
    EXPECT_EQ(rep.movedFileIDs, (std::vector<uint32_t>{30, 32}));
    ASSERT_EQ(rep.copies.size(), 2u);
    ASSERT_NE(rep.lostFolderID, 0u);
    EXPECT_GE(rep.lostFolderID, 100u);
    // The lost folder and its thread were added; the losers live in it and
    // their threads follow.
    EXPECT_EQ(catalog.size(), 7u);
    for (const auto& r : catalog) {
        const size_t d = 2 + ((size_t(r[0]) << 8) | r[1]);
        const uint16_t type = uint16_t(r[d] << 8 | r[d + 1]);
        if (type == 2 && get32(r, d + 8) != 31) {
            EXPECT_EQ(get32(r, 2), rep.lostFolderID);
        }
        if (type == 4 && get32(r, 2) != 31) {
            EXPECT_EQ(get32(r, d + 4), rep.lostFolderID);
        }
        if (type == 2 && get32(r, d + 8) == 30) {
            // The whole run was copied to blocks no one claims, free on disk.
            const uint32_t start = get32(r, d + 104);
            EXPECT_EQ(get32(r, d + 108), 4u);
            EXPECT_GE(start, 2048u);
            EXPECT_TRUE(std::any_of(rep.copies.begin(), rep.copies.end(), [&](const BlockCopy& c) {
                return c.fromBlock == 600 && c.toBlock == start && c.blockCount == 4;
            }));
        }
    }
}

TEST(BadFileIDPass, NoRoomForACopyLeavesTheLoserOutWithItsThreadAndOverflow)
{
    // Every block is in use on disk: no copy can be placed.
    const auto vh = header();
    LeafRecords catalog = {fileRecord(40, 1, eight(700), 9), fileThread(40), fileRecord(41, 2, {{700, 1}}),
                           fileThread(41)};
    LeafRecords extents = {overflow(40, 8, {{800, 1}})};
    BadFileIDReport rep;
    runBadFileIDPass(vh, fullBitmap(4096), catalog, extents, 1, rep);
    EXPECT_EQ(rep.badFileIDs, (std::vector<uint32_t>{40}));
    EXPECT_TRUE(rep.copies.empty());
    EXPECT_FALSE(hasFile(catalog, 40));
    EXPECT_TRUE(hasFile(catalog, 41));
    EXPECT_TRUE(extents.empty());
    // The thread of the left-out file goes with the engine's catalog mend.
    zk::engine::sortLrgCatalogRecords(catalog, false);
    zk::engine::addMissingLrgRecords(catalog, 1);
    EXPECT_EQ(std::count_if(catalog.begin(), catalog.end(),
                            [](const std::vector<uint8_t>& r) { return get32(r, 2) == 40; }),
              0);
}

TEST(BadFileIDPass, AnExtentPastTheVolumeEndsItsFork)
{
    const auto vh = header(1024);
    LeafRecords catalog = {fileRecord(50, 1, {{900, 2}, {1020, 10}, {950, 1}})};
    LeafRecords extents;
    BadFileIDReport rep;
    runBadFileIDPass(vh, fullBitmap(1024), catalog, extents, 1, rep);
    EXPECT_EQ(rep.forksCut, 1u);
    ASSERT_TRUE(hasFile(catalog, 50));
    const auto& r = catalog[0];
    const size_t d = 2 + ((size_t(r[0]) << 8) | r[1]);
    EXPECT_EQ(get32(r, d + 104), 900u);
    EXPECT_EQ(get32(r, d + 112), 0u);
    EXPECT_EQ(get32(r, d + 116), 0u);
    EXPECT_EQ(get32(r, d + 124), 0u);
}

TEST(BadFileIDPass, BitmapTestIsBoundedByTheCopy)
{
    std::vector<uint8_t> bitmap = {0xFF, 0xF0};
    EXPECT_TRUE(runAllocated(bitmap, 0, 12));
    EXPECT_FALSE(runAllocated(bitmap, 0, 13));
    EXPECT_FALSE(runAllocated(bitmap, 12, 1));
    // Past the copy's end the bitmap says nothing.
    EXPECT_TRUE(runAllocated(bitmap, 16, 100));
    EXPECT_TRUE(runAllocated({}, 5, 5));
}

// Many files, each with a run of its own, and one cross-link: sorted
// lookups give the verdicts of the small cases (bench_catwright times it).
TEST(BadFileIDPass, ManyFilesOneCrossLink)
{
    constexpr uint32_t kFiles = 200000;
    auto vh = header(4 * kFiles);
    vh.nextCatalogID = kFiles + 100;
    LeafRecords catalog;
    catalog.reserve(kFiles + 2);
    for (uint32_t i = 0; i < kFiles; ++i)
        catalog.push_back(fileRecord(100 + i, 1, {{2000 + 3 * i, 2}}));
    catalog.push_back(fileRecord(100 + kFiles, 7, {{2001, 1}}));
    LeafRecords extents;
    std::vector<uint8_t> bitmap = fullBitmap(4 * kFiles);
    std::fill(bitmap.end() - 1000, bitmap.end(), 0);
    BadFileIDReport rep;
    runBadFileIDPass(vh, bitmap, catalog, extents, 1, rep);
    EXPECT_TRUE(rep.badFileIDs.empty());
    EXPECT_EQ(rep.movedFileIDs, (std::vector<uint32_t>{100}));
    EXPECT_EQ(rep.catalogFileIDs.size(), size_t(kFiles) + 1);
    EXPECT_EQ(catalog.size(), size_t(kFiles) + 1 + 2);
}

// A loser's extent in an overflow record moves to its copy there; a file
// overlapping an attribute fork loses to it, and no copy lands on one.
TEST(BadFileIDPass, OverflowLosersAndAttributeForks)
{
    const auto vh = header();
    LeafRecords catalog = {fileRecord(60, 1, eight(1000), 9), fileRecord(61, 2, {{1100, 2}}),
                           fileRecord(62, 3, {{1500, 1}})};
    LeafRecords extents = {overflow(60, 8, {{1101, 1}})};
    // Blocks 1500-1501 belong to an attribute fork; 2048-2049 too, the
    // first blocks free on disk.
    std::vector<uint8_t> attributes(4096 / 8, 0);
    attributes[1500 / 8] |= 0x80 >> (1500 % 8);
    attributes[1501 / 8] |= 0x80 >> (1501 % 8);
    attributes[2048 / 8] = 0xC0;
    BadFileIDReport rep;
    runBadFileIDPass(vh, bitmapUsedTo(4096, 2048), catalog, extents, 1, rep, attributes);
    EXPECT_TRUE(rep.badFileIDs.empty());
    EXPECT_EQ(rep.movedFileIDs, (std::vector<uint32_t>{60, 62}));
    ASSERT_EQ(extents.size(), 1u);
    const uint32_t moved = get32(extents[0], 12);
    EXPECT_GE(moved, 2050u);
    for (const BlockCopy& c : rep.copies) {
        EXPECT_GE(c.toBlock, 2050u);
        EXPECT_TRUE(c.fromBlock == 1101 || c.fromBlock == 1500) << c.fromBlock;
    }
    EXPECT_EQ(rep.copies.size(), 2u);
}

// A damaged catalog whose files all claim one huge run: the pass stays
// bounded, one file keeps the run and the rest, too large to copy, are left
// out.
TEST(BadFileIDPass, HugeOverlappingClaimsStayBounded)
{
    constexpr uint32_t kBlocks = 1u << 20;
    const auto vh = header(kBlocks);
    LeafRecords catalog;
    for (uint32_t i = 0; i < 20000; ++i)
        catalog.push_back(fileRecord(100 + i, 1, {{1000, 500000}}));
    LeafRecords extents;
    BadFileIDReport rep;
    runBadFileIDPass(vh, bitmapUsedTo(kBlocks, 600000), catalog, extents, 1, rep);
    EXPECT_EQ(rep.badFileIDs.size(), 19999u);
    EXPECT_TRUE(rep.copies.empty());
    ASSERT_EQ(catalog.size(), 1u);
    EXPECT_TRUE(hasFile(catalog, 100 + 19999));
}
