// Allocation bitmap rebuild: marking walks over the catalog, extents and
// attributes trees, the HFS Plus bitmap build and its write.
#include "zk/engine/bitmap_rebuild.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "node_walk.h"
#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/fork_tables.h"
#include "zk/engine/node_records.h"

namespace zk::engine {

using detail::be16;
using detail::be32;
using detail::be64;

namespace {

constexpr int kMemoryFull = -108;
// The allocation file's ID, used by writeLrgVolBitmap to gather its runs.
constexpr uint32_t kAllocationFileID = 6;
constexpr uint32_t kAttributesFileID = 8;

// No bounds check is made here; callers keep the block below bits.size() × 8. For example, block
// 10 tests byte 1 with mask 0x20.
bool bitSet(const VolumeBitmap& b, uint64_t block)
{
    return (b.bits[block / 8] & (0x80 >> (block % 8))) != 0;
}

// Marks the eight extents of an on-disk (big-endian) extent record, up to
// the first without blocks.
int markDiskExtents(VolumeBitmap& bitmap, const uint8_t* extents, bool stopAtEmpty)
{
    // With stopAtEmpty, the first empty extent ends the record, as for a catalog fork. Without it,
    // empty slots are skipped and later extents are still marked, as for overflow records.
    for (int i = 0; i < 8; ++i) {
        const uint32_t start = be32(extents + 8 * i);
        const uint32_t count = be32(extents + 8 * i + 4);
        if (count == 0) {
            if (stopAtEmpty)
                return 0;
            continue;
        }
        if (const int r = setBits(bitmap, start, count))
            return r;
    }
    return 0;
}

int markInline(VolumeBitmap& bitmap, const HFSPlusForkData& fork)
{
    // A fork with no blocks marks nothing, whatever its extents hold.
    if (fork.totalBlocks == 0)
        return 0;
    for (const HFSPlusExtentDescriptor& d : fork.extents) {
        if (d.blockCount == 0)
            break;
        if (const int r = setBits(bitmap, d.startBlock, d.blockCount))
            return r;
    }
    return 0;
}

int markTableRows(VolumeBitmap& bitmap, const ExtentTable& table, size_t rows)
{
    // Rows are capped by the table's size. The first empty extent ends the whole walk, not only
    // its row.
    for (size_t j = 0; j < rows && j < table.size(); ++j) {
        for (const HFSPlusExtentDescriptor& d : table[j].large) {
            if (d.blockCount == 0)
                return 0;
            if (const int r = setBits(bitmap, d.startBlock, d.blockCount))
                return r;
        }
    }
    return 0;
}

// The attributes B-tree as a tree file: geometry from its header node, its
// extents from the volume header and the extents tree.
int openAttributesTree(EngineState& st, TreeFile& file)
{
    const HFSPlusForkData& fork = st.volHeader.attributesFile;
    // Returning 1 means there is no attributes file to walk, which callers keep apart from errors.
    if (fork.totalBlocks == 0 || fork.extents[0].blockCount == 0)
        return 1;
    std::vector<HFSPlusExtentDescriptor> runs;
    if (const int r = forkRuns(st, fork.extents, kAttributesFileID, 0, runs))
        return r;
    file.working.clear();
    for (size_t i = 0; i < runs.size() && i / 8 < file.working.size(); ++i)
        file.working[i / 8].large[i % 8] = runs[i];
    std::vector<uint8_t> head;
    // Reads the first 512 bytes of node 0, which must be the header node.
    if (const int r = readTreeNode(st, file, kStructPlain, 0, 512, head))
        return r;
    BTNodeDescriptor desc{};
    BTHeaderRec hdr{};
    recordFromDisk(head.data(), head.size(), desc, kSwapNodeDescriptor, st.sink());
    // The node descriptor takes 14 bytes, and the header record follows it.
    recordFromDisk(head.data() + 14, head.size() - 14, hdr, kSwapBTHeaderRec, st.sink());
    const uint32_t nodeSize = hdr.nodeSize;
    // The node size must be a power of two from 512 to 32768, and totalNodes × nodeSize must fit
    // the fork's logicalSize. A failure returns -3, the value of kNotHeaderNode. For example, 4096
    // nodes of 8192 bytes need 32 MiB.
    if (desc.kind != kBTHeaderNode || nodeSize < 512 || nodeSize > 32768 ||
        (nodeSize & (nodeSize - 1)) != 0 || hdr.totalNodes == 0 ||
        uint64_t(hdr.totalNodes) * nodeSize > fork.logicalSize)
        return -3;
    file.header = hdr;
    file.headerNode = desc;
    file.nodeSize = static_cast<uint16_t>(nodeSize);
    return 0;
}

} // namespace

// All-or-nothing: the range is checked, then every bit is checked clear, before any bit is set. A
// failure therefore leaves the bitmap unchanged. Writing count > bits - first avoids overflow; for
// example, with 64 bits, first 60 and count 5 are refused.
int setBits(VolumeBitmap& bitmap, uint64_t first, uint64_t count)
{
    if (count == 0)
        return 0;
    const uint64_t bits = uint64_t(bitmap.bits.size()) * 8;
    if (first >= bits || count > bits - first)
        return kBlockBeyondBitmap;
    for (uint64_t b = first; b < first + count; ++b) {
        if (bitSet(bitmap, b))
            return kBlockClaimedTwice;
    }
    for (uint64_t b = first; b < first + count; ++b)
        bitmap.bits[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    return 0;
}

int checkLrgVolBitmapBit(const VolumeBitmap& bitmap, uint64_t block, bool marked)
{
    // With no bitmap loaded there is nothing to judge, so 0 is returned.
    if (bitmap.bits.empty())
        return 0;
    // A block past the bitmap's end counts as unmarked.
    const bool set = block < uint64_t(bitmap.bits.size()) * 8 && bitSet(bitmap, block);
    return set == marked ? 0 : kBitmapBitDiffers;
}

int checkSmlVolBitmapBit(const VolumeBitmap& bitmap, uint64_t block, bool marked)
{
    return checkLrgVolBitmapBit(bitmap, block, marked);
}

// Gathers a fork's runs. An empty inline extent ends the list with no overflow look-up. Otherwise
// the overflow rows are appended in the order collectLrgOverflowRecords returns them, up to their
// first empty extent.
int forkRuns(EngineState& st, const HFSPlusExtentDescriptor (&inlineExtents)[8], uint32_t fileID,
             uint8_t forkType, std::vector<HFSPlusExtentDescriptor>& runs)
{
    runs.clear();
    for (const HFSPlusExtentDescriptor& d : inlineExtents) {
        if (d.blockCount == 0)
            return 0;
        runs.push_back(d);
    }
    std::vector<ExtentRow> rows;
    const int r = collectLrgOverflowRecords(st, fileID, forkType, rows);
    // collectLrgOverflowRecords returns 1 when the fork has no overflow records; that is not an
    // error.
    if (r == 1)
        return 0;   // no overflow records at all
    if (r != 0)
        return r;
    for (const ExtentRow& row : rows) {
        for (const HFSPlusExtentDescriptor& d : row.large) {
            if (d.blockCount == 0)
                return 0;
            runs.push_back(d);
        }
    }
    return 0;
}

int setVolBitsLrgCatalog(EngineState& st, VolumeBitmap& bitmap)
{
    // A catalog with no first leaf is an error here, unlike an empty extents tree.
    if (st.catalog.header.firstLeafNode == 0)
        return kNotALeaf;
    return walkLrgLeaves(st, true, [&](uint32_t, const std::vector<uint8_t>& node,
                                       const std::vector<NodeRecord>& records) {
        for (const NodeRecord& rec : records) {
            const uint8_t* p = node.data() + rec.offset;
            const size_t data = recordDataOffset(p, rec.length, true);
            if (data == 0)
                return kBadRecordOffsets;
            // Only records whose type field is 2 are marked; other records are skipped. A record
            // too short to hold the field is skipped too.
            if (data + 2 > rec.length || be16(p + data) != 2)
                continue;
            // Such a record must hold all 248 bytes read below.
            if (data + 248 > rec.length)
                return kBadRecordOffsets;
            const uint8_t* file = p + data;
            for (size_t fork : {88u, 168u}) {
                // A fork whose totalBlocks (at offset 12) is zero is skipped.
                if (be32(file + fork + 12) == 0)
                    continue;
                const int r = markDiskExtents(bitmap, file + fork + 16, true);
                if (r != 0) {
                    // On a double claim, the file ID at offset 8 of the record is kept for the
                    // caller's report.
                    if (r == kBlockClaimedTwice)
                        bitmap.badFile_FileID = be32(file + 8);
                    return r;
                }
            }
        }
        return 0;
    });
}

int setVolBitsLrgExtents(EngineState& st, VolumeBitmap& bitmap, bool ignoreErrors)
{
    // An empty extents tree simply has no overflow extents to mark.
    if (st.extents.header.firstLeafNode == 0)
        return 0;
    return walkLrgLeaves(st, false, [&](uint32_t, const std::vector<uint8_t>& node,
                                        const std::vector<NodeRecord>& records) {
        for (const NodeRecord& rec : records) {
            const uint8_t* p = node.data() + rec.offset;
            // Each record must hold a 12-byte key starting with key length 10, followed by 64
            // bytes of extents.
            if (rec.length < 12 + 64 || be16(p) != 10)
                return kBadRecordOffsets;
            const int r = markDiskExtents(bitmap, p + 12, false);
            // With ignoreErrors, a failing extent stays unmarked while the record's earlier
            // extents stay marked, and the walk goes on.
            if (r != 0 && !ignoreErrors) {
                if (r == kBlockClaimedTwice)
                    bitmap.badFile_FileID = be32(p + 4);
                return r;
            }
        }
        return 0;
    });
}

int setVolBitsLrgAttributes(EngineState& st, VolumeBitmap& bitmap)
{
    auto file = std::make_unique<TreeFile>();
    const int opened = openAttributesTree(st, *file);
    if (opened == 1)
        return 0;   // no attributes file
    if (opened != 0)
        return opened;
    return detail::walkLeaves(st, *file, kStructPlain, [&](uint32_t, const std::vector<uint8_t>& node,
                                                           const std::vector<NodeRecord>& records) {
        for (const NodeRecord& rec : records) {
            const uint8_t* p = node.data() + rec.offset;
            const size_t data = recordDataOffset(p, rec.length, true);
            if (data == 0 || data + 4 > rec.length || rec.length < 14)
                return kBadRecordOffsets;
            const uint32_t type = be32(p + data);
            const uint8_t* extents = nullptr;
            // A record of type 0x20 holds an 8-byte head and then 80 bytes of fork data, with
            // totalBlocks at +12 and the extents at +16. Type 0x30 holds 64 bytes of extents after
            // the head.
            if (type == 0x20 && data + 8 + 80 <= rec.length) {
                if (be32(p + data + 8 + 12) != 0)
                    extents = p + data + 8 + 16;   // fork data: its inline extents
            } else if (type == 0x30 && data + 8 + 64 <= rec.length) {
                extents = p + data + 8;            // further extents of a fork
            } else if (type == 0x20 || type == 0x30) {
                return kBadRecordOffsets;
            }
            if (!extents)
                continue;
            // Only fork data stops at its first empty extent.
            const int r = markDiskExtents(bitmap, extents, type == 0x20);
            if (r != 0) {
                if (r == kBlockClaimedTwice)
                    bitmap.badFile_FileID = be32(p + 4);
                return r;
            }
        }
        return 0;
    });
}

int setVolBitsSmlCatalog(EngineState& st, VolumeBitmap& bitmap)
{
    if (st.catalog.header.firstLeafNode == 0)
        return kNotALeaf;
    return walkSmlLeaves(st, true, [&](uint32_t, const std::vector<uint8_t>& node,
                                       const std::vector<NodeRecord>& records) {
        for (const NodeRecord& rec : records) {
            const uint8_t* p = node.data() + rec.offset;
            const size_t data = recordDataOffset(p, rec.length, false);
            if (data == 0)
                return kBadRecordOffsets;
            if (data + 1 > rec.length || p[data] != 2)
                continue;
            // The record must hold 102 bytes. All three extents of each fork are marked, with no
            // stop at an empty one; setBits treats a zero count as a no-op.
            if (data + 102 > rec.length)
                return kBadRecordOffsets;
            const uint8_t* file = p + data;
            // Data fork: physical length at 30, extents at 74; resource fork
            // at 40 and 86.
            for (auto [physical, extents] : {std::pair{30, 74}, std::pair{40, 86}}) {
                if (be32(file + physical) == 0)
                    continue;
                for (int i = 0; i < 3; ++i) {
                    if (const int r = setBits(bitmap, be16(file + extents + 4 * i),
                                              be16(file + extents + 4 * i + 2)))
                        return r;
                }
            }
        }
        return 0;
    });
}

int setVolBitsSmlExtents(EngineState& st, VolumeBitmap& bitmap)
{
    if (st.extents.header.firstLeafNode == 0)
        return 0;
    return walkSmlLeaves(st, false, [&](uint32_t, const std::vector<uint8_t>& node,
                                        const std::vector<NodeRecord>& records) {
        for (const NodeRecord& rec : records) {
            const uint8_t* p = node.data() + rec.offset;
            // Each record must start with key length byte 7, making an 8-byte key, followed by
            // three 4-byte extents.
            if (rec.length < 8 + 12 || p[0] != 7)
                return kBadRecordOffsets;
            for (int i = 0; i < 3; ++i) {
                if (const int r = setBits(bitmap, be16(p + 8 + 4 * i), be16(p + 8 + 4 * i + 2)))
                    return r;
            }
        }
        return 0;
    });
}

// Marks in a fixed order: the header area, the allocation, extents, catalog, attributes and
// startup files, the catalog's file records, the overflow records, the attribute forks, and the
// alternate header. setBits refuses double claims, so each area may be marked only once. The
// bitmap is written only when every step succeeds.
int rebuildLrgVolBitmap(EngineState& st, VolumeBitmap& bitmap, bool write)
{
    bitmap = VolumeBitmap{};
    const HFSPlusVolumeHeader& vh = st.volHeader;
    const uint64_t blockSize = vh.blockSize;
    const uint64_t totalBlocks = vh.totalBlocks;
    if (blockSize < 512 || (blockSize & (blockSize - 1)) != 0 || totalBlocks == 0)
        return kBlockBeyondBitmap;
    // The allocation file's size, never less than the volume needs and never
    // more than its own blocks (a damaged size cannot make it huge).
    const uint64_t needed = (totalBlocks + 7) / 8;
    // Only the low 32 bits of logicalSize are taken. For example, 100000 blocks need 12500 bytes,
    // which round up to 16384 with 4096-byte blocks.
    const uint64_t fileBytes = std::min<uint64_t>(vh.allocationFile.logicalSize & 0xFFFFFFFFu,
                                                  uint64_t(vh.allocationFile.totalBlocks) * blockSize);
    uint64_t bytes = std::max(needed, fileBytes);
    // Rounding to whole allocation blocks is what lets writeLrgVolBitmap's size check pass.
    bytes = (bytes + blockSize - 1) / blockSize * blockSize;
    try {
        bitmap.bits.assign(size_t(bytes), 0);
    } catch (const std::bad_alloc&) {
        return kMemoryFull;
    }
    // Boot blocks and the volume header: the first 1,536 bytes.
    if (const int r = setBits(bitmap, 0, (1536 + blockSize - 1) / blockSize))
        return r;
    int r = markInline(bitmap, vh.allocationFile);
    if (r == 0 && vh.extentsFile.totalBlocks != 0)
        r = markTableRows(bitmap, st.extents.backupLarge, st.extents.backupLarge.size());
    // The catalog's overflow extents are marked by the extents walk.
    if (r == 0 && vh.catalogFile.totalBlocks != 0)
        r = markTableRows(bitmap, st.catalog.backupLarge, 1);
    if (r == 0)
        r = markInline(bitmap, vh.attributesFile);
    if (r == 0)
        r = markInline(bitmap, vh.startupFile);
    if (r == 0)
        r = setVolBitsLrgCatalog(st, bitmap);
    // Every overflow record counts, also when the bitmap is to be written: a
    // block claimed twice is an error, never dropped.
    if (r == 0)
        r = setVolBitsLrgExtents(st, bitmap, false);
    if (r == 0)
        r = setVolBitsLrgAttributes(st, bitmap);
    // The alternate volume header in the volume's last 1,024 bytes.
    if (r == 0) {
        // The last 1024 bytes span two 512-byte blocks, or one larger block. The min guards
        // volumes with fewer blocks.
        const uint64_t tail = blockSize < 1024 ? 2 : 1;
        r = setBits(bitmap, totalBlocks - std::min(tail, totalBlocks), std::min(tail, totalBlocks));
    }
    if (r != 0)
        return r;
    return write ? writeLrgVolBitmap(st, bitmap) : 0;
}

int writeLrgVolBitmap(EngineState& st, const VolumeBitmap& bitmap)
{
    // allocationBlockSize counts sectors, so one allocation block is allocationBlockSize × 512
    // bytes.
    const uint64_t blockBytes = uint64_t(st.allocationBlockSize) * 512;
    if (blockBytes == 0 || bitmap.bits.empty() || bitmap.bits.size() % blockBytes != 0)
        return kAllocationFileShort;
    const uint64_t blocks = bitmap.bits.size() / blockBytes;
    std::vector<HFSPlusExtentDescriptor> runs;
    if (const int r = forkRuns(st, st.volHeader.allocationFile.extents, kAllocationFileID, 0, runs))
        return r;
    uint64_t available = 0;
    for (const HFSPlusExtentDescriptor& d : runs)
        available += d.blockCount;
    // The check is made before anything is written, so a short allocation file leaves the disk
    // untouched.
    if (available < blocks) {
        emitDiag(st.sink(), formatDiag("writeLrgVolBitmap  w (%llu) < volHeader.allocationFile.totalBlocks (%llu)\n",
                                       static_cast<unsigned long long>(available),
                                       static_cast<unsigned long long>(blocks)));
        return kAllocationFileShort;
    }
    uint64_t written = 0;
    for (const HFSPlusExtentDescriptor& d : runs) {
        // Blocks are written in run order until the bitmap is used up; any blocks left in the runs
        // are not touched.
        for (uint32_t i = 0; i < d.blockCount && written < blocks; ++i, ++written) {
            const uint64_t sector = (uint64_t(d.startBlock) + i) * st.allocationBlockSize +
                                    st.allocationBlockZero;
            if (const int r = eWriteRawBlock(st, st.volFD, bitmap.bits.data() + written * blockBytes,
                                             sector, st.allocationBlockSize, kStructAllocation))
                return r;
        }
    }
    // Only the header in memory is updated, after every write succeeded; totalBlocks never
    // shrinks.
    st.volHeader.allocationFile.logicalSize = bitmap.bits.size();
    st.volHeader.allocationFile.totalBlocks = static_cast<uint32_t>(
        std::max<uint64_t>(blocks, st.volHeader.allocationFile.totalBlocks));
    return 0;
}

} // namespace zk::engine
