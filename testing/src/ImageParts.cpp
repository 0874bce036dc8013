/*
 * Lays out the binary structures that sit around an HFS Plus volume in a test image. These are a
 * journal header with an optional single transaction, an HFS wrapper and the APM, MBR or GPT maps.
 * The wrapper's master directory block, two small B-trees and bitmap enclose a volume from
 * buildHfsPlusVolume, and each map places a volume at a start sector. BuildInfo carries offsets
 * between the steps: buildWrapped sets hfsPlusOffset relative to the wrapper, and
 * wrapInPartitionMap then adds its own start. For that reason wrapInPartitionMap must run after
 * the volume or wrapper is built.
 */
#include "ImageParts.h"

#include "BTreeWriter.h"
#include "Bytes.h"

#include <zlib.h>

#include <algorithm>

namespace hfsfix {

using namespace bytes;

// Keeps a shift-and-add running value over the bytes and inverts it at the end; both callers
// compute it while the checksum field is still zero.
std::uint32_t journalChecksum(const std::uint8_t* p, std::size_t len)
{
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < len; ++i)
        c = (c << 8) ^ (c + p[i]);
    return ~c;
}

void writeJournal(std::uint8_t* j, std::uint64_t size, const std::uint8_t* txData, std::uint64_t txSector,
                  std::uint32_t txBytes)
{
    constexpr std::uint32_t kHeaderSize = 512, kBlockListSize = 4096;
    // Zeroing the header first means the checksum field at offset 36 is still zero when
    // journalChecksum runs over the first 44 bytes at the end. Start equal to end, both at 512,
    // marks an empty journal.
    std::fill(j, j + kHeaderSize, 0);
    std::uint64_t start = kHeaderSize, end = kHeaderSize;
    if (txData) {
        // The block list is 4096 bytes of 16-byte entries. Entry 0, at offset 16, is reserved and
        // holds the sequence number. Entry 1, at offset 32, gives the sector and byte count, and
        // the transaction's data follows the list.
        std::uint8_t* bl = j + start;
        std::fill(bl, bl + kBlockListSize, 0);
        // Transaction data is padded to whole 512-byte sectors, so 600 bytes take 1024.
        std::uint32_t dataBytes = (txBytes + kHeaderSize - 1) / kHeaderSize * kHeaderSize;
        putLE16(bl + 0, kBlockListSize / 16 - 1); // max_blocks
        putLE16(bl + 2, 2);                       // num_blocks: the reserved entry and one block
        putLE32(bl + 4, kBlockListSize + dataBytes);
        putLE32(bl + 12, 0);                      // flags
        putLE32(bl + 16 + 12, 1);                 // sequence number in the reserved entry
        putLE64(bl + 32, txSector);
        putLE32(bl + 40, txBytes);
        // The checksum covers the 32 bytes of list header and reserved entry. It is taken after
        // every other field is set, while the field at offset 8 is still zero.
        putLE32(bl + 8, journalChecksum(bl, 32));
        std::copy(txData, txData + txBytes, bl + kBlockListSize);
        end = start + kBlockListSize + dataBytes;
        if (end > size)
            end = start; // journal too small for the transaction: leave it empty
    }
    putLE32(j + 0, 0x4A4E4C78);  // magic
    putLE32(j + 4, 0x12345678);  // endian marker
    putLE64(j + 8, start);
    putLE64(j + 16, end);
    putLE64(j + 24, size);
    putLE32(j + 32, kBlockListSize);
    putLE32(j + 40, kHeaderSize);
    putLE32(j + 44, 1); // sequence number
    putLE32(j + 36, journalChecksum(j, 44));
}

// ---- HFS wrapper -------------------------------------------------------------

namespace {

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Keeps printable ASCII other than ':'. Other ASCII and each UTF-8 lead byte become '_', and
// continuation bytes are dropped, so each non-ASCII character costs one '_': "Café" becomes
// "Caf_". The 27-byte cap keeps the name within the MDB name field and within the thread record's
// 31-byte padding.
std::string macRomanName(const std::string& utf8)
{
    std::string out;
    for (unsigned char c : utf8) {
        if (out.size() >= 27) break;
        if (c >= 0x20 && c < 0x7F && c != ':') out += char(c);
        else if (c < 0x80 || (c & 0xC0) == 0xC0) out += '_';
    }
    return out.empty() ? std::string("Untitled") : out;
}

// Builds an HFS catalog key from key length, reserved byte, parent ID, name length and name. The
// length byte counts everything after itself, 1 + 4 + 1 + n, so a 4-byte name gives 10.
std::vector<std::uint8_t> hfsCatalogKey(std::uint32_t parent, const std::string& name)
{
    Writer w;
    w.u8(6 + std::uint32_t(name.size()));
    w.u8(0);
    w.u32(parent);
    w.u8(std::uint32_t(name.size()));
    for (char c : name) w.u8(static_cast<unsigned char>(c));
    return w.out;
}

} // namespace

Bytes buildWrapped(const Manifest& m, std::uint64_t wrapperBytes, BuildInfo& info)
{
    // Worked example for 64 MiB with 4096-byte blocks. sectors is 131072, s is 2·512 + 512 = 1536
    // and alBlkSiz rounds up to 4096. Then perBlock is 8, alBlSt is 8 and nmAlBlks is (131072 −
    // 10) / 8 = 16382. With treeBlocks 1, the embedded volume starts at block 2, spans 16380
    // blocks and sits at byte 12288.
    const std::uint64_t sectors = wrapperBytes / 512;
    const std::uint32_t b = m.blockSize;
    // Wrapper geometry: allocation blocks a multiple of the HFS Plus block
    // size, big enough that the block count fits 16 bits.
    std::uint64_t s = (sectors / 65536) * 512 + 512;
    std::uint64_t alBlkSiz = ceilDiv(s, b) * b;
    if (alBlkSiz % 65536 == 0) alBlkSiz += b;
    // k is the HFS Plus block size in sectors, capped at 8. Rounding alBlSt to a multiple of k
    // puts embedOffset on an HFS Plus block boundary whenever b is at most 4096.
    std::uint64_t k = b > 4096 ? 8 : b / 512;
    std::uint64_t perBlock = alBlkSiz / 512;
    // Reserves room before the first allocation block: sectors 0 to 2, then the bitmap from sector
    // 3, at 4096 bits per sector.
    std::uint64_t alBlSt = ceilDiv(ceilDiv(sectors / perBlock, 4096) + 3, k) * k;
    // Two sectors at the end stay outside the allocation blocks; the alternate MDB is copied 1024
    // bytes before the end.
    std::uint64_t nmAlBlks = (sectors - alBlSt - 2) / perBlock;
    // The block count goes into a 16-bit MDB field, which sets the upper bound.
    if (nmAlBlks > 0xFFFF || nmAlBlks < 8)
        throw BuildError("wrapper geometry does not fit this size");

    // Wrapper extents and catalog trees: 512-byte nodes, at least 4 each.
    std::uint32_t treeBlocks = std::uint32_t(ceilDiv(2048, alBlkSiz));
    // treeBlocks rounds 2048 bytes, four 512-byte nodes, up to whole allocation blocks. The
    // extents tree takes the first blocks, the catalog the next, and the embedded volume all the
    // rest.
    std::uint32_t xtStart = 0, ctStart = treeBlocks;
    std::uint32_t embedStart = 2 * treeBlocks;
    std::uint32_t embedCount = std::uint32_t(nmAlBlks) - embedStart;
    std::uint64_t embedOffset = alBlSt * 512 + std::uint64_t(embedStart) * alBlkSiz;
    std::uint64_t embedBytes = std::uint64_t(embedCount) * alBlkSiz;

    Bytes img(sectors * 512, 0);
    Bytes inner = buildHfsPlusVolume(m, embedBytes, info);
    std::copy(inner.begin(), inner.end(), img.begin() + std::ptrdiff_t(embedOffset));
    info.hfsPlusSize = inner.size();

    const std::string name = macRomanName(m.volumeName);
    std::uint32_t treeBytes = treeBlocks * std::uint32_t(alBlkSiz);

    // Extents tree: the embedded volume is the bad-block file's extent.
    TreeParams xp;
    xp.nodeSize = 512;
    xp.maxKeyLength = 7;
    xp.keyLengthIs16 = false;
    xp.fixedIndexKeyBytes = 8;
    xp.clumpSize = treeBytes;
    Writer xk;
    // The key is length 7, fork type 0, file ID 5 and start block 0; the record is one extent
    // followed by two empty ones.
    xk.u8(7); xk.u8(0); xk.u32(5); xk.u16(0);
    Writer xd;
    xd.u16(embedStart); xd.u16(embedCount); xd.zeros(8);
    Bytes xt = writeTree({{xk.out, xd.out}}, xp, treeBytes / 512);
    std::copy(xt.begin(), xt.end(), img.begin() + std::ptrdiff_t(alBlSt * 512 + xtStart * alBlkSiz));

    // Catalog tree: the root folder and its thread.
    TreeParams cp = xp;
    cp.maxKeyLength = 37;
    cp.fixedIndexKeyBytes = 38;
    Writer dir;
    dir.u8(1); dir.u8(0); dir.u16(0); dir.u16(0); dir.u32(2);
    dir.u32(m.date); dir.u32(m.date); dir.u32(0);
    dir.zeros(48);
    Writer thr;
    // The thread record is type 3, reserved bytes, parent ID 1 and the name padded to 31 bytes.
    // macRomanName's 27-byte cap keeps 31 − name.size() positive.
    thr.u8(3); thr.u8(0); thr.zeros(8); thr.u32(1);
    thr.u8(std::uint32_t(name.size()));
    for (char c : name) thr.u8(static_cast<unsigned char>(c));
    thr.zeros(31 - name.size());
    Bytes ct = writeTree({{hfsCatalogKey(1, name), dir.out}, {hfsCatalogKey(2, ""), thr.out}}, cp, treeBytes / 512);
    // HFS orders by parent first: (1, name) before (2, "").
    std::copy(ct.begin(), ct.end(), img.begin() + std::ptrdiff_t(alBlSt * 512 + ctStart * alBlkSiz));

    // Bitmap at sector 3: every wrapper block is in use.
    for (std::uint32_t i = 0; i < nmAlBlks; ++i)
        img[3 * 512 + i / 8] |= std::uint8_t(0x80 >> (i % 8));

    // In the bitmap above, block i sets bit 7 − i % 8 of byte 1536 + i / 8, so block 9 sets 0x40
    // in byte 1537. The same 162 MDB bytes go to sector 2 and to 1024 bytes before the image end.
    // Their fields match the layout: bitmap at sector 3, zero free blocks for the full bitmap, and
    // an embedded extent at 126 that repeats the bad-block extent.
    std::uint8_t mdb[162] = {};
    put16(mdb + 0, 0x4244);
    put32(mdb + 2, m.date);
    put32(mdb + 6, m.date);
    put16(mdb + 10, 0x8300); // unmounted, spared blocks, software lock
    put16(mdb + 14, 3);
    put16(mdb + 18, std::uint32_t(nmAlBlks));
    put32(mdb + 20, std::uint32_t(alBlkSiz));
    put32(mdb + 24, std::uint32_t(alBlkSiz));
    put16(mdb + 28, std::uint32_t(alBlSt));
    put32(mdb + 30, 16);
    put16(mdb + 34, 0);
    mdb[36] = std::uint8_t(name.size());
    std::copy(name.begin(), name.end(), mdb + 37);
    put32(mdb + 74, treeBytes);
    put32(mdb + 78, treeBytes);
    put16(mdb + 124, 0x482B);
    put16(mdb + 126, embedStart);
    put16(mdb + 128, embedCount);
    put32(mdb + 130, treeBytes);
    put16(mdb + 134, xtStart);
    put16(mdb + 136, treeBlocks);
    put32(mdb + 146, treeBytes);
    put16(mdb + 150, ctStart);
    put16(mdb + 152, treeBlocks);
    std::copy(mdb, mdb + 162, img.begin() + 1024);
    std::copy(mdb, mdb + 162, img.begin() + std::ptrdiff_t(img.size() - 1024));

    // The offset is relative to the wrapper; wrapInPartitionMap adds the partition start to it.
    info.hfsPlusOffset = embedOffset;
    return img;
}

// ---- partition maps -------------------------------------------------------------

namespace {

// Strings are copied without terminators and unset fields are not written, so this relies on the
// image being zeroed.
void apmEntry(std::uint8_t* p, std::uint32_t mapCount, std::uint32_t start, std::uint32_t count, const char* name,
              const char* type, std::uint32_t status)
{
    put16(p + 0, 0x504D);
    put32(p + 4, mapCount);
    put32(p + 8, start);
    put32(p + 12, count);
    std::copy(name, name + std::char_traits<char>::length(name), p + 16);
    std::copy(type, type + std::char_traits<char>::length(type), p + 48);
    put32(p + 80, 0);
    put32(p + 84, count);
    put32(p + 88, status);
}

// The first three GUID fields are little-endian and the final eight bytes are big-endian.
void guidBytes(std::uint8_t* p, std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint64_t d)
{
    putLE32(p, a);
    putLE16(p + 4, b);
    putLE16(p + 6, c);
    put64(p + 8, d); // the last 8 bytes are stored as written
}

void mbrEntry(std::uint8_t* p, std::uint8_t type, std::uint32_t start, std::uint32_t count)
{
    p[0] = 0;
    p[1] = 0xFE; p[2] = 0xFF; p[3] = 0xFF; // CHS beyond reach: use the LBA fields
    p[4] = type;
    p[5] = 0xFE; p[6] = 0xFF; p[7] = 0xFF;
    putLE32(p + 8, start);
    putLE32(p + 12, count);
}

} // namespace

// Example: MBR with a 1 GiB volume of 2097152 sectors and no start given gives start 2048 and a
// total of 2099200 sectors.
Bytes wrapInPartitionMap(const Manifest& m, Bytes volume, BuildInfo& info)
{
    if (m.partitionMap == PartitionMap::None) {
        info.volumeOffset = 0;
        return volume;
    }
    const std::uint64_t volSectors = volume.size() / 512;
    std::uint64_t start = m.partitionStartSector;
    if (start == 0)
        start = m.partitionMap == PartitionMap::APM ? 64 : 2048;
    // GPT needs 33 sectors after the volume: 32 for the backup entry array and one for the backup
    // header.
    std::uint64_t tail = m.partitionMap == PartitionMap::GPT ? 33 : 0;
    std::uint64_t total = start + volSectors + tail;
    // Every map writes its sector starts and counts into 32-bit fields.
    if (total > 0xFFFFFFFFull)
        throw BuildError("image too large for a 32-bit partition map");
    if ((m.partitionMap == PartitionMap::GPT && start < 34) || start < 2)
        throw BuildError("partition start collides with the map");
    Bytes img(total * 512, 0);
    std::copy(volume.begin(), volume.end(), img.begin() + std::ptrdiff_t(start * 512));
    std::uint8_t* d = img.data();

    switch (m.partitionMap) {
    case PartitionMap::APM: {
        // Sectors 1 and 2 hold the two map entries, so the volume must start at sector 3 or later.
        // The map's own partition covers sectors 1 through start − 1; with start 64 that is 63
        // sectors.
        if (start < 3)
            throw BuildError("APM needs at least 3 sectors before the volume");
        put16(d, 0x4552); // driver descriptor map
        put16(d + 2, 512);
        put32(d + 4, std::uint32_t(total));
        apmEntry(d + 512, 2, 1, std::uint32_t(start - 1), "Apple", "Apple_partition_map", 0x37);
        apmEntry(d + 1024, 2, std::uint32_t(start), std::uint32_t(volSectors), "Fixture", "Apple_HFS", 0x40000033);
        break;
    }
    case PartitionMap::MBR: {
        putLE32(d + 440, 0x48465846); // disk signature
        mbrEntry(d + 446, 0xAF, std::uint32_t(start), std::uint32_t(volSectors));
        d[510] = 0x55;
        d[511] = 0xAA;
        break;
    }
    case PartitionMap::GPT: {
        std::uint64_t last = total - 1;
        // The protective entry spans from sector 1 to the last sector.
        mbrEntry(d + 446, 0xEE, 1, std::uint32_t(std::min<std::uint64_t>(last, 0xFFFFFFFFull)));
        d[446 + 1] = 0; d[446 + 2] = 2; d[446 + 3] = 0; // CHS of sector 1
        d[510] = 0x55;
        d[511] = 0xAA;
        // The array holds 128 entries of 128 bytes, which fill 32 sectors. It is stored at LBA 2
        // and again just before the backup header. Only the first entry is filled, and both
        // headers share its CRC.
        std::uint8_t entries[128 * 128] = {};
        guidBytes(entries, 0x48465300, 0x0000, 0x11AA, 0xAA1100306543ECACull); // HFS Plus
        guidBytes(entries + 16, 0x8F1A6D2B, 0x5A3C, 0x4E11, 0x9C3A0B7E11D02F5Aull);
        putLE64(entries + 32, start);
        putLE64(entries + 40, start + volSectors - 1);
        const char16_t* label = u"Fixture";
        for (int i = 0; label[i]; ++i) putLE16(entries + 56 + 2 * i, label[i]);
        std::uint32_t entriesCrc = std::uint32_t(crc32(0, entries, sizeof entries));
        // Each header's CRC is computed last over its 92 bytes, while the CRC field at offset 16
        // is still zero from the fresh image. The first usable LBA is 34 and the last usable is
        // last − 33.
        auto header = [&](std::uint8_t* h, std::uint64_t self, std::uint64_t other, std::uint64_t entriesLba) {
            std::copy_n("EFI PART", 8, h);
            putLE32(h + 8, 0x00010000);
            putLE32(h + 12, 92);
            putLE64(h + 24, self);
            putLE64(h + 32, other);
            putLE64(h + 40, 34);
            putLE64(h + 48, last - 33);
            guidBytes(h + 56, 0x3C9A5E21, 0x77D4, 0x4C0B, 0x8E5F2A6B1D3C4E5Full);
            putLE64(h + 72, entriesLba);
            putLE32(h + 80, 128);
            putLE32(h + 84, 128);
            putLE32(h + 88, entriesCrc);
            putLE32(h + 16, std::uint32_t(crc32(0, h, 92)));
        };
        std::copy(entries, entries + sizeof entries, d + 2 * 512);
        std::copy(entries, entries + sizeof entries, d + (last - 32) * 512);
        header(d + 512, 1, last, 2);
        header(d + last * 512, last, 1, last - 32);
        if (start + volSectors > last - 33 + 1)
            throw BuildError("GPT: volume overlaps the backup table");
        break;
    }
    case PartitionMap::None:
        break;
    }
    // hfsPlusOffset keeps the value buildWrapped or the caller set and gains the partition start.
    info.volumeOffset = start * 512;
    info.hfsPlusOffset += start * 512;
    return img;
}

} // namespace hfsfix
