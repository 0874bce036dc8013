/*
 * Tests the engine's raw sector read and write entry points against in-memory devices wrapped in a
 * fault injector that counts transfers and can fail chosen sectors. Every device or image sector
 * is stamped with its own index, so the stamp a read returns shows which sector was really used.
 * The fixture fills one EngineState with block geometry, extent tables and a 96-sector image whose
 * areas the config record lays out. Typed requests are turned from volume blocks into sectors of
 * that image, while plain requests go to the device, to the header copies or to image sectors.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestUtil.h"
#include "zk/engine/block_io.h"

using namespace zk::engine;

namespace {

// Fills each 512-byte sector with base, then writes the sector's index in host order over its
// first bytes; for example, sector 3 starts with the bytes of 3, followed by base bytes.
std::vector<uint8_t> stamped(size_t sectors, uint8_t base)
{
    std::vector<uint8_t> bytes(sectors * 512);
    for (size_t s = 0; s < sectors; ++s) {
        std::memset(bytes.data() + s * 512, base, 512);
        std::memcpy(bytes.data() + s * 512, &s, sizeof s);
    }
    return bytes;
}

// Reads the first 8 bytes of a sector as the index that stamped() wrote, which gives the sector
// the data came from.
uint64_t stampOf(const uint8_t* sector)
{
    uint64_t s = 0;
    std::memcpy(&s, sector, sizeof s);
    return s;
}

// An HFS Plus volume of 4 KiB blocks (8 sectors) on a 4096-sector device,
// with a pseudo drive in memory.
struct PseudoFixture {
    EngineState st;
    // Points at the fault wrapper that st.disks owns after attach(); it stays valid as long as st
    // does and is used to count device transfers.
    FaultBlockSource* volume = nullptr;

    PseudoFixture()
    {
        auto f = std::make_unique<FaultBlockSource>(
            std::make_unique<MemoryBlockSource>(stamped(4096, 0x11)));
        volume = f.get();
        st.volFD = st.disks.attach(std::move(f));
        st.gVolumeStructure = static_cast<int16_t>(kHFSPlusSigWord);
        // Counts sectors per allocation block: block b starts at volume sector b * 8.
        st.allocationBlockSize = 8;
        st.allocationBlockZero = 0;
        st.dataOffsetHFSAlt = 4094;
        st.dataOffsetVolHeader = 2;
        st.dataOffsetVolHeaderAlt = 4094;
        // Extents file: blocks 10..11. Catalog file: blocks 20..21, then 40..43.
        st.extents.backupLarge[0].large[0] = {10, 2};
        st.catalog.backupLarge[0].large[0] = {20, 2};
        st.catalog.backupLarge[0].large[1] = {40, 4};
        // Image areas from the config record below: bitmap 8..31, extents 32..47, empty startup
        // area, catalog 48..95. For example, catalog file block 4 maps to image sector 48 + 4 * 8
        // = 80.
        st.volHeader.extentsFile.extents[0] = {10, 2};
        st.volHeader.catalogFile.extents[0] = {20, 2};
        st.volHeader.catalogFile.extents[1] = {40, 4};
        // Allocation file: blocks 1..2 and 6..6.
        st.volHeader.allocationFile.extents[0] = {1, 2};
        st.volHeader.allocationFile.extents[1] = {6, 1};
        ConfigRec& c = st.configRec;
        c.bitmapStart = 8;
        c.bitmapSectors = 24;
        c.extentsStart = 32;
        c.extentsSectors = 16;
        c.startupStart = 48;
        c.startupSectors = 0;
        c.catalogStart = 48;
        c.catalogSectors = 48;
        c.pseudoSectors = 96;
        const std::vector<uint8_t> image = stamped(96, 0x22);
        st.pseudoDrive.assign(image.begin(), image.end());
        st.usePseudo = true;
    }
};

} // namespace

// A 70000-sector read takes three device transfers, so large requests are split into chunks.
TEST(BlockIo, ChunkedPlainTransfers)
{
    EngineState st;
    auto f = std::make_unique<FaultBlockSource>(
        std::make_unique<MemoryBlockSource>(std::vector<uint8_t>(80000 * 512)));
    FaultBlockSource* fault = f.get();
    const int fd = st.disks.attach(std::move(f));
    std::vector<uint8_t> buf(70000 * 512);
    EXPECT_EQ(doReadRawBlock(st, fd, buf.data(), 0, 70000), 0);
    EXPECT_EQ(fault->transfers(), 3);
    // Makes the read of sector 40000, which lies in the second chunk, fail with an error.
    fault->addRule({FaultBlockSource::Op::Read, 40000, 40000, FaultBlockSource::Fault::Error});
    const int before = fault->transfers();
    // Silences the diagnostic line that the failure prints.
    st.diag = [](std::string_view) {};
    EXPECT_EQ(doReadRawBlock(st, fd, buf.data(), 0, 70000), kRawSystemError);
    EXPECT_EQ(fault->transfers() - before, 2);  // stopped after the failing chunk
    // A zero-sector request answers kRawNothing, not success.
    EXPECT_EQ(doWriteRawBlock(st, fd, buf.data(), 0, 0), kRawNothing);
}

TEST(BlockIo, PlainModeReachesTheDevice)
{
    PseudoFixture p;
    // With the pseudo image off, a typed catalog read goes straight to device sector 321 with no
    // mapping.
    p.st.usePseudo = false;
    uint8_t sector[512];
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, sector, 321, 1, kStructCatalog), 0);
    EXPECT_EQ(stampOf(sector), 321u);
}

TEST(BlockIo, HeaderSectorsShareOneImageSector)
{
    PseudoFixture p;
    uint8_t a[512], b[512];
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, a, 2, 1, kStructPlain), 0);
    // The primary header sector (2) and the alternate header sector (4094) both resolve to image
    // sector 2.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, b, 4094, 1, kStructPlain), 0);
    EXPECT_EQ(stampOf(a), 2u);
    EXPECT_EQ(0, std::memcmp(a, b, 512));
    std::memset(a, 0x77, sizeof a);
    // A write through the alternate header sector lands in image sector 2, at byte 1024 of
    // pseudoDrive.
    EXPECT_EQ(eWriteRawBlock(p.st, p.st.volFD, a, 4094, 1, kStructPlain), 0);
    EXPECT_EQ(p.st.pseudoDrive[2 * 512], 0x77);
    EXPECT_EQ(p.volume->transfers(), 0);  // the volume is never touched
}

TEST(BlockIo, UntypedOutsideTheImageMovesNothing)
{
    PseudoFixture p;
    uint8_t buf[1024];
    // An untyped sector inside the 96-sector image reads at the same index.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 0, 1, kStructPlain), 0);
    EXPECT_EQ(stampOf(buf), 0u);
    std::memset(buf, 0x5C, sizeof buf);
    // Sectors 95..96 run past the image, so the whole request is refused and the buffer keeps its
    // 0x5C bytes.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 95, 2, kStructPlain), kPseudoReadOutside);
    for (uint8_t byte : buf)
        ASSERT_EQ(byte, 0x5C);
    EXPECT_EQ(eWriteRawBlock(p.st, p.st.volFD, buf, 95, 2, kStructPlain), kPseudoWriteOutside);
    // A start of UINT64_MAX plus 2 sectors would wrap around, and it must still be refused.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, UINT64_MAX, 2, kStructPlain), kPseudoReadOutside);
}

TEST(BlockIo, TypedSectorsMapThroughTheTables)
{
    PseudoFixture p;
    uint8_t buf[512];
    // Third block of the catalog's second descriptor: file block 2 + 2 = 4.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 42 * 8, 1, kStructCatalog), 0);
    EXPECT_EQ(stampOf(buf), 48u + (2 + 2) * 8);
    // A sector inside a block keeps its place in the block.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 42 * 8 + 3, 1, kStructCatalog), 0);
    EXPECT_EQ(stampOf(buf), 48u + (2 + 2) * 8 + 3);
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 11 * 8, 1, kStructExtents), 0);
    // Extents block 11 is file block 1, so it maps to 32 + 1 * 8 = 40.
    EXPECT_EQ(stampOf(buf), 32u + 8);
    // An extents block read as a catalog block still lands in the extents area:
    // the tables say where each block of the volume belongs.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 10 * 8, 1, kStructCatalog), 0);
    // Block 10 is extents file block 0, so the area is chosen by the block's owner and not by the
    // requested type.
    EXPECT_EQ(stampOf(buf), 32u);
}

TEST(BlockIo, TypedRequestWithoutAPlaceFails)
{
    PseudoFixture p;
    uint8_t buf[512];
    std::memset(buf, 0x3C, sizeof buf);
    // Block 100 belongs to no structure: no identity fallback into another area.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 100 * 8, 1, kStructCatalog), kPseudoReadOutside);
    EXPECT_EQ(eWriteRawBlock(p.st, p.st.volFD, buf, 100 * 8, 1, kStructCatalog), kPseudoWriteOutside);
    // Block 5 belongs to none of the shown extents, so the write is refused.
    EXPECT_EQ(eWriteRawBlock(p.st, p.st.volFD, buf, 5 * 8, 1, kStructExtents), kPseudoWriteOutside);
    // A range that would run out of the catalog's area.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 43 * 8, 16, kStructCatalog), kPseudoReadOutside);
    // Typed access without geometry.
    p.st.allocationBlockSize = 0;
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 42 * 8, 1, kStructCatalog), kPseudoReadOutside);
    // None of the refused writes changed the image.
    EXPECT_EQ(std::vector<uint8_t>(p.st.pseudoDrive.begin(), p.st.pseudoDrive.end()), stamped(96, 0x22));
}

// Allocation file blocks 0..1 are volume blocks 1..2, and file block 2 is volume block 6.
TEST(BlockIo, AllocationFileSecondExtentFollowsTheFirst)
{
    PseudoFixture p;
    uint8_t buf[512];
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 1 * 8, 1, kStructAllocation), 0);
    EXPECT_EQ(stampOf(buf), 8u);
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 6 * 8, 1, kStructAllocation), 0);
    // Block 6 is file block 2, so it maps to bitmap start 8 + 2 * 8 = 24.
    EXPECT_EQ(stampOf(buf), 8u + 2 * 8);
}

TEST(BlockIo, SixtyFourBitSectorsDoNotAlias)
{
    PseudoFixture p;
    // A header copy beyond 2 TiB: its low 32 bits equal sector 5.
    p.st.dataOffsetVolHeaderAlt = (uint64_t(1) << 32) + 5;
    p.st.dataOffsetHFSAlt = (uint64_t(1) << 32) + 7;
    uint8_t buf[512];
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 5, 1, kStructPlain), 0);
    EXPECT_EQ(stampOf(buf), 5u);
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 7, 1, kStructPlain), 0);
    EXPECT_EQ(stampOf(buf), 7u);
    // The full 64-bit sector does match the alternate header and resolves to image sector 2.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, (uint64_t(1) << 32) + 5, 1, kStructPlain), 0);
    EXPECT_EQ(stampOf(buf), 2u);
}

TEST(BlockIo, PrimaryImageServesReadsOnly)
{
    PseudoFixture p;
    p.st.usePseudo = false;
    // Only reads use the primary image; it is mapped the same way as the pseudo image.
    p.st.usePrimary = true;
    p.st.primaryDrive = stamped(96, 0x33);
    uint8_t buf[512];
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 42 * 8, 1, kStructCatalog), 0);
    EXPECT_EQ(stampOf(buf), 48u + 4 * 8);
    // Sector 96 is one past the 96-sector primary image.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 96, 1, kStructPlain), kPrimaryReadOutside);
    // Writes go to the device.
    std::memset(buf, 0x44, sizeof buf);
    EXPECT_EQ(eWriteRawBlock(p.st, p.st.volFD, buf, 600, 1, kStructPlain), 0);
    // That one transfer is the write, because the reads above never touched the device.
    EXPECT_EQ(p.volume->transfers(), 1);
}

TEST(BlockIo, WorkspaceImageAndCopies)
{
    PseudoFixture p;
    p.st.pseudoDrive.clear();
    // With pseudoDrive empty and pseudoDriveFD set, image sectors are read from the device at
    // totalSizelocation + image sector; here 3000 + 80 = 3080.
    p.st.pseudoDriveFD = p.st.volFD;   // the image lies on the volume itself
    p.st.totalSizelocation = 3000;
    uint8_t buf[512];
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, buf, 42 * 8, 1, kStructCatalog), 0);
    EXPECT_EQ(stampOf(buf), 3000u + 48 + 4 * 8);

    // Mode 4: copy from work space at offset 1 MiB (sector 2048) to volume sector 10.
    p.st.usePseudo = false;
    p.st.usePseudoFD = true;
    p.st.totalSizelocation = 100;
    // The buffer argument stands for a work-space byte offset: 1048576 / 512 = 2048, plus
    // totalSizelocation 100, gives source sector 2148 for volume sector 10 and 2149 for sector 11.
    EXPECT_EQ(eWriteRawBlock(p.st, p.st.volFD, workspaceOffset(1048576), 10, 2, kStructCatalog), 0);
    // Reaches past the fault wrapper to the memory bytes, so no transfer is counted for the check.
    auto& bytes = static_cast<MemoryBlockSource&>(p.volume->inner()).bytes();
    EXPECT_EQ(stampOf(&bytes[10 * 512]), 2148u);
    EXPECT_EQ(stampOf(&bytes[11 * 512]), 2149u);
    // And back: volume sector 20 into work space sector 100 + 1.
    EXPECT_EQ(eReadRawBlock(p.st, p.st.volFD, workspaceOffset(512), 20, 1, kStructPlain), 0);
    // Work-space offset 512 is sector 1, plus 100 gives 101, which now holds volume sector 20's
    // stamp.
    EXPECT_EQ(stampOf(&bytes[101 * 512]), 20u);
    // A failing chunk stops the copy with its code.
    p.st.diag = [](std::string_view) {};
    p.volume->addRule({FaultBlockSource::Op::Write, 10, 10, FaultBlockSource::Fault::Short});
    // The short write on sector 10 ends the copy, and its code is returned unchanged.
    EXPECT_EQ(eWriteRawBlock(p.st, p.st.volFD, workspaceOffset(0), 10, 1, kStructPlain), kRawShort);
}

TEST(BlockIo, TwoRunsShareAProcess)
{
    PseudoFixture a, b;
    // Only b's catalog area moves, to 60..95.
    b.st.configRec.catalogStart = 60;
    b.st.configRec.catalogSectors = 36;
    uint8_t x[512], y[512];
    EXPECT_EQ(eReadRawBlock(a.st, a.st.volFD, x, 20 * 8, 1, kStructCatalog), 0);
    EXPECT_EQ(eReadRawBlock(b.st, b.st.volFD, y, 20 * 8, 1, kStructCatalog), 0);
    EXPECT_EQ(stampOf(x), 48u);
    // Block 20 is catalog file block 0 in both runs, and each mapping uses its own state's
    // catalogStart.
    EXPECT_EQ(stampOf(y), 60u);
}
