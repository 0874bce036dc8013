/*
 * Tests the engine's byte-order conversions between disk (big-endian) order and host order.
 * Low-level swaps reverse 2-, 4- and 8-byte fields at any address. BlockMoveByteSwap copies fixed
 * layouts chosen by a numeric record type, and recordFromDisk/recordToDisk wrap the volume header.
 * DoByteSwap converts catalog keys and records in place, checking lengths against the bytes given
 * and writing error lines to a Captured sink. The last test covers the little-endian partition
 * entry conversion, and the helpers assume a little-endian host, as the tests themselves note.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "TestUtil.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/hfs_format.h"

using namespace zk::engine;
using enginetest::Captured;

namespace {

// Seeded by the caller, so each record type gets the same bytes on every run and a failure can be
// reproduced.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

// Read little-endian no matter what the host is; on the assumed little-endian host this is host
// order after conversion.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// Write in disk (big-endian) order to build on-disk input.
void putBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void putBE32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }

} // namespace

TEST(ByteOrder, FieldReversalAnyAlignment)
{
    uint8_t buf[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    SetEndian16_Swap(buf + 1);
    EXPECT_EQ(buf[1], 2);
    EXPECT_EQ(buf[2], 1);
    SetEndian32_Swap(buf + 3);
    EXPECT_EQ(std::vector<uint8_t>(buf + 3, buf + 7), (std::vector<uint8_t>{6, 5, 4, 3}));
    // The 32-bit swap left bytes 3..10 as 6,5,4,3,7,8,9,10, and reversing all eight gives
    // 10,9,8,7,3,4,5,6.
    SetEndian64_Swap(buf + 3);
    EXPECT_EQ(std::vector<uint8_t>(buf + 3, buf + 11), (std::vector<uint8_t>{10, 9, 8, 7, 3, 4, 5, 6}));
}

TEST(ByteOrder, CopyOnlyAndFixedLayoutsRoundTrip)
{
    // Every fixed layout converted twice gives back its bytes; kept fields
    // never change (volume header Finder information at 80, MDB name at 36).
    const std::vector<std::pair<int, size_t>> types = {
        {101, 2},   {102, 4},   {103, 8},   {104, 512}, {107, 14},  {108, 106}, {109, 180},
        {110, 40},  {111, 162}, {112, 8},   {113, 12},  {114, 38},  {117, 512}, {118, 12},
        {119, 64}};
    // Converting twice must give back the original, because each field swap undoes itself.
    for (const auto& [type, size] : types) {
        const std::vector<uint8_t> original = randomBytes(size, uint32_t(type));
        std::vector<uint8_t> once(size), twice(size);
        ASSERT_TRUE(BlockMoveByteSwap(original.data(), once.data(), size, type)) << type;
        ASSERT_TRUE(BlockMoveByteSwap(once.data(), twice.data(), size, type)) << type;
        EXPECT_EQ(twice, original) << type;
        if (type == 117) {
            EXPECT_EQ(0, std::memcmp(once.data() + 80, original.data() + 80, 32));
        }
        if (type == 111) {
            EXPECT_EQ(0, std::memcmp(once.data() + 36, original.data() + 36, 28));
        }
    }
    std::vector<uint8_t> src = randomBytes(37, 1), dst(37);
    // Copy-only accepts an odd length like 37 and changes no bytes.
    EXPECT_TRUE(BlockMoveByteSwap(src.data(), dst.data(), 37, kSwapCopyOnly));
    EXPECT_EQ(src, dst);
}

TEST(ByteOrder, VolumeHeaderFieldsComeOutInHostOrder)
{
    uint8_t disk[512] = {};
    putBE16(disk, 0x4858);
    putBE16(disk + 2, 5);
    putBE32(disk + 40, 4096);                     // blockSize
    // The catalog fork starts at 272; totalBlocks is at +12 and the extents at +16, 8 bytes each.
    putBE32(disk + 272 + 12, 77);                 // catalog totalBlocks
    // The 8th extent is at +16 + 7 * 8, and its block count is the second word, at +4.
    putBE32(disk + 272 + 16 + 8 * 7 + 4, 9);      // catalog 8th extent count
    HFSPlusVolumeHeader vh{};
    ASSERT_TRUE(recordFromDisk(disk, sizeof disk, vh, kSwapVolumeHeader));
    EXPECT_EQ(vh.signature, kHFSXSigWord);
    EXPECT_EQ(vh.version, 5);
    EXPECT_EQ(vh.blockSize, 4096u);
    EXPECT_EQ(vh.catalogFile.totalBlocks, 77u);
    EXPECT_EQ(vh.catalogFile.extents[7].blockCount, 9u);
    uint8_t back[512] = {};
    ASSERT_TRUE(recordToDisk(vh, back, sizeof back, kSwapVolumeHeader));
    // Every other field is zero, so converting back must rebuild the disk bytes exactly.
    EXPECT_EQ(0, std::memcmp(back, disk, 512));
}

TEST(ByteOrder, ShortRecordIsLeftAloneWithALine)
{
    Captured cap;
    const auto sink = cap.sink();
    std::vector<uint8_t> rec = randomBytes(100, 7), copy = rec;
    // 100 bytes is less than a volume header, so nothing is converted, false comes back and a line
    // is written.
    EXPECT_FALSE(DoByteSwap(kSwapVolumeHeader, rec.data(), rec.size(), &sink));
    EXPECT_EQ(rec, copy);
    EXPECT_NE(cap.text.find("too short"), std::string::npos);
    HFSPlusVolumeHeader vh{};
    EXPECT_FALSE(recordFromDisk(rec.data(), rec.size(), vh, kSwapVolumeHeader, &sink));
}

TEST(ByteOrder, CatalogFileRecordNeedsItsWholeLength)
{
    std::vector<uint8_t> rec(248, 0);
    putBE16(rec.data(), 0x0002);        // file record
    putBE32(rec.data() + 8, 0x11223344); // file ID
    std::vector<uint8_t> shortCopy = rec;
    Captured cap;
    const auto sink = cap.sink();
    // One byte short of 248: only the type word is converted and the call fails.
    EXPECT_FALSE(DoByteSwap(kSwapCatalogRecordIn, shortCopy.data(), 247, &sink));
    EXPECT_EQ(le16(shortCopy.data()), 2);                      // the type word is converted
    EXPECT_EQ(0, std::memcmp(shortCopy.data() + 8, rec.data() + 8, 4)); // nothing else
    EXPECT_TRUE(DoByteSwap(kSwapCatalogRecordIn, rec.data(), 248));
    EXPECT_EQ(le32(rec.data() + 8), 0x11223344u);
}

TEST(ByteOrder, CatalogKeyNameLengthIsBounded)
{
    // Name length 256 after conversion: key length and parent ID zeroed, the
    // name untouched.
    std::vector<uint8_t> key(520, 0xAB);
    // Key length 518 covers 512 name bytes.
    putBE16(key.data(), 6 + 512);
    putBE32(key.data() + 2, 77);
    putBE16(key.data() + 6, 256);
    const std::vector<uint8_t> name(key.begin() + 8, key.end());
    EXPECT_TRUE(DoByteSwap(kSwapCatalogKeyIn, key.data(), key.size()));
    EXPECT_EQ(le16(key.data()), 0);
    EXPECT_EQ(le32(key.data() + 2), 0u);
    EXPECT_EQ(std::vector<uint8_t>(key.begin() + 8, key.end()), name);

    // 255 units convert all 255.
    std::vector<uint8_t> full(518, 0);
    // Key length 516 = 6 + 255 * 2.
    putBE16(full.data(), 516);
    putBE32(full.data() + 2, 2);
    putBE16(full.data() + 6, 255);
    for (int i = 0; i < 255; ++i)
        putBE16(full.data() + 8 + 2 * i, uint16_t(0x0100 + i));
    EXPECT_TRUE(DoByteSwap(kSwapCatalogKeyIn, full.data(), full.size()));
    EXPECT_EQ(le16(full.data() + 6), 255);
    // The last unit, at 8 + 2 * 254, was converted as well.
    EXPECT_EQ(le16(full.data() + 8 + 2 * 254), 0x0100 + 254);

    // A name longer than the bytes in hand is not read past the record.
    std::vector<uint8_t> cut(20, 0);
    // The name length 40 needs 80 bytes after offset 8, but only 12 remain.
    putBE16(cut.data(), 18);
    putBE32(cut.data() + 2, 9);
    putBE16(cut.data() + 6, 40);
    Captured cap;
    const auto sink = cap.sink();
    EXPECT_FALSE(DoByteSwap(kSwapCatalogKeyIn, cut.data(), cut.size(), &sink));
    EXPECT_EQ(le32(cut.data() + 2), 0u);
}

// The Out direction reads the name length in host order first, so it converts exactly 3 units at
// bytes 8..13.
TEST(ByteOrder, CatalogKeyOutUsesHostLengthThenConvertsIt)
{
    std::vector<uint8_t> key(518, 0);
    const uint16_t units = 3;
    std::memcpy(key.data() + 6, &units, 2);   // host order
    const uint16_t u[3] = {0x0041, 0x0042, 0x0043};
    std::memcpy(key.data() + 8, u, 6);
    const uint16_t tail = 0x1234;
    std::memcpy(key.data() + 14, &tail, 2);   // beyond the name: untouched
    EXPECT_TRUE(DoByteSwap(kSwapCatalogKeyOut, key.data(), key.size()));
    EXPECT_EQ(key[6], 0);
    EXPECT_EQ(key[7], 3);                      // disk order
    EXPECT_EQ(key[8], 0x00);
    EXPECT_EQ(key[9], 0x41);
    EXPECT_EQ(le16(key.data() + 14), 0x1234);
}

TEST(ByteOrder, ThreadRecordOverlongNameZeroesParent)
{
    std::vector<uint8_t> rec(520, 0x5A);
    putBE16(rec.data(), 0x0003);
    putBE32(rec.data() + 4, 1234);
    putBE16(rec.data() + 8, 300);
    // A name length of 300 is over the limit, so the parent ID at 4 is zeroed, the name bytes stay
    // and the call still succeeds.
    EXPECT_TRUE(DoByteSwap(kSwapCatalogRecordIn, rec.data(), rec.size()));
    EXPECT_EQ(le32(rec.data() + 4), 0u);
    EXPECT_EQ(rec[10], 0x5A);
}

TEST(ByteOrder, UnknownTypesAndKindsPrintAndKeepBytes)
{
    // None of these numbers is a type that DoByteSwap accepts.
    for (int type : {99, 124, 105, 106}) {
        Captured cap;
        const auto sink = cap.sink();
        std::vector<uint8_t> rec = randomBytes(128, uint32_t(type)), copy = rec;
        EXPECT_FALSE(DoByteSwap(type, rec.data(), rec.size(), &sink));
        EXPECT_EQ(rec, copy);
        EXPECT_EQ(cap.text, "DoByteSwap: recordType = UNKNOWN\n");
    }
    // HFS catalog record of kind 5: error line; type 116 still converts the word.
    std::vector<uint8_t> hfs(102, 0);
    // Even for an unknown kind, the type word is still swapped to disk order, as the checks below
    // show.
    hfs[0] = 0x00;
    hfs[1] = 0x05;  // host-order word 0x0500: kind 5
    Captured cap;
    const auto sink = cap.sink();
    EXPECT_FALSE(DoByteSwap(kSwapHFSCatalogRecordOut, hfs.data(), hfs.size(), &sink));
    EXPECT_EQ(cap.text, "\n\nDoByteSwap: HFSCatalogRecord_Swap ERROR\n");
    EXPECT_EQ(hfs[0], 0x05);
    EXPECT_EQ(hfs[1], 0x00);
    // HFS Plus record of an unknown kind names its type.
    std::vector<uint8_t> plus(248, 0);
    // Kind 9 is not a known catalog record kind, and the error line shows it in hex.
    putBE16(plus.data(), 0x0009);
    Captured cap2;
    const auto sink2 = cap2.sink();
    EXPECT_FALSE(DoByteSwap(kSwapCatalogRecordIn, plus.data(), plus.size(), &sink2));
    EXPECT_EQ(cap2.text, "\n\nDoByteSwap: HFSPlusCatalogRecord_In_Swap ERROR recordType: 0x0009 \n");
}

TEST(ByteOrder, LittleEndianHalf)
{
    std::vector<uint8_t> entry = randomBytes(128, 3), copy(128);
    // On this (little-endian) host the partition pair only copies.
    EXPECT_TRUE(BlockMoveByteSwapIntelPartition(entry.data(), copy.data(), 128, kSwapGPTEntry));
    // Shows what a big-endian host would do: the first 32 bytes are kept, the three 64-bit fields
    // at 32, 40 and 48 are reversed, and the 36 two-byte name units from 56 to 127 are swapped.
    EXPECT_EQ(copy, entry);
    // What a big-endian host does: the three 64-bit fields and 36 name units.
    std::vector<uint8_t> rev = entry;
    EXPECT_TRUE(detail::reverseLittleEndianRecord(kSwapGPTEntry, rev.data(), rev.size(), nullptr));
    EXPECT_EQ(0, std::memcmp(rev.data(), entry.data(), 32));  // GUIDs kept
    for (int f = 0; f < 3; ++f)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(rev[32 + 8 * f + i], entry[32 + 8 * f + 7 - i]);
    // Checks the first and last name units: bytes 56/57 and 126/127.
    EXPECT_EQ(rev[56], entry[57]);
    EXPECT_EQ(rev[127], entry[126]);
    Captured cap;
    const auto sink = cap.sink();
    // Type 117 is not a partition record type here.
    EXPECT_FALSE(detail::reverseLittleEndianRecord(117, rev.data(), rev.size(), &sink));
    EXPECT_EQ(cap.text, "DoByteSwapIntelPartition: recordType = UNKNOWN\n");
}
