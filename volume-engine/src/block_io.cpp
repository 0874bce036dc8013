/*
 * Routes raw sector reads and writes either to a disk image or straight to the device through
 * ReadRawBlock and WriteRawBlock. The image is held in memory or sits at totalSizelocation in the
 * file behind pseudoDriveFD. eReadRawBlock and eWriteRawBlock pick the route from EngineState
 * flags. For an image, mapToImage turns a device sector into an image sector from the header
 * positions, the backup extent tables of the extents and catalog files, the volume header's forks
 * and the areas in configRec. A mapping that fails returns an outside code instead of touching the
 * image, and long device transfers are split into chunks of at most kChunkSectors.
 */
#include "zk/engine/block_io.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zk::engine {

namespace {

// [m, m+n) lies inside [lo, hi), without wrap-around.
bool inside(uint64_t m, uint64_t n, uint64_t lo, uint64_t hi)
{
    // Testing m <= hi first keeps hi - m from wrapping, and comparing n with the room left avoids
    // computing m + n; e.g. m=8, n=4, lo=0, hi=10 fails because 4 > 2.
    return m >= lo && m <= hi && n <= hi - m;
}

// A structure's place in the image, as first sector and length in sectors taken from ConfigRec; an
// unknown type gets {0, 0}.
struct Area {
    uint64_t start = 0;
    uint64_t sectors = 0;
};

Area areaOf(const ConfigRec& c, int type)
{
    switch (type) {
    case kStructExtents: return {c.extentsStart, c.extentsSectors};
    case kStructCatalog: return {c.catalogStart, c.catalogSectors};
    case kStructAllocation: return {c.bitmapStart, c.bitmapSectors};
    case kStructStartup: return {c.startupStart, c.startupSectors};
    default: return {};
    }
}

// Null for any other type, which mapToImage treats as no mapping.
const HFSPlusForkData* forkOf(const HFSPlusVolumeHeader& vh, int type)
{
    switch (type) {
    case kStructExtents: return &vh.extentsFile;
    case kStructCatalog: return &vh.catalogFile;
    case kStructAllocation: return &vh.allocationFile;
    case kStructStartup: return &vh.startupFile;
    default: return nullptr;
    }
}

// Looks for allocation block b in an HFS Plus table: the block's offset in
// the file, in blocks.
bool searchLarge(const ExtentTable& table, uint64_t b, uint64_t& fileOffset)
{
    // sum counts the file's blocks in all earlier extents, so the result is the block's offset in
    // the file; e.g. extents {100,10} then {300,5} and b=302 give 10 + 2 = 12.
    uint64_t sum = 0;
    for (size_t r = 0; r < table.size(); ++r) {
        for (const HFSPlusExtentDescriptor& d : table[r].large) {
            // A zero-length extent ends the table, and later records are not searched.
            if (d.blockCount == 0)
                return false;
            // The extent end is computed in 64 bits, so startBlock + blockCount cannot wrap.
            if (b >= d.startBlock && b < uint64_t(d.startBlock) + d.blockCount) {
                fileOffset = sum + (b - d.startBlock);
                return true;
            }
            sum += d.blockCount;
        }
    }
    return false;
}

// Same search over the three short descriptors in each plain HFS record.
bool searchSmall(const ExtentTable& table, uint64_t b, uint64_t& fileOffset)
{
    uint64_t sum = 0;
    for (size_t r = 0; r < table.size(); ++r) {
        for (int i = 0; i < 3; ++i) {
            const HFSExtentDescriptor& d = table[r].small[i];
            if (d.blockCount == 0)
                return false;
            if (b >= d.startBlock && b < uint64_t(d.startBlock) + d.blockCount) {
                fileOffset = sum + (b - d.startBlock);
                return true;
            }
            sum += d.blockCount;
        }
    }
    return false;
}

// Image size in sectors: the primary image's bytes / 512, or the configured pseudoSectors capped
// by the in-memory pseudo image when one is loaded.
uint64_t imageSectors(const EngineState& st, bool primary)
{
    if (primary)
        return st.primaryDrive.size() / 512;
    uint64_t size = st.configRec.pseudoSectors;
    if (!st.pseudoDrive.empty())
        size = std::min<uint64_t>(size, st.pseudoDrive.size() / 512);
    return size;
}

// Copies between the buffer and a mapped range of an image.
int imageTransfer(EngineState& st, bool primary, bool write, void* buffer, uint64_t m,
                  uint32_t n)
{
    if (primary) {
        // m and n come from a successful mapToImage, which keeps [m, m+n) inside imageSectors;
        // only reads reach this branch, because eWriteRawBlock never picks the primary image.
        std::memcpy(buffer, st.primaryDrive.data() + m * 512, size_t(n) * 512);
        return 0;
    }
    if (!st.pseudoDrive.empty()) {
        uint8_t* image = st.pseudoDrive.data() + m * 512;
        if (write)
            std::memcpy(image, buffer, size_t(n) * 512);
        else
            std::memcpy(buffer, image, size_t(n) * 512);
        return 0;
    }
    // File-backed pseudo image: image sector m lies at totalSizelocation + m on pseudoDriveFD, and
    // a sum that would wrap is reported as outside.
    if (st.totalSizelocation > UINT64_MAX - m)
        return write ? kPseudoWriteOutside : kPseudoReadOutside;
    return write ? doWriteRawBlock(st, st.pseudoDriveFD, buffer, st.totalSizelocation + m, n)
                 : doReadRawBlock(st, st.pseudoDriveFD, buffer, st.totalSizelocation + m, n);
}

// Copies sectors between the device and the work space (mode 4).
int workspaceCopy(EngineState& st, int fd, uint64_t byteOffset, uint64_t sector, uint32_t count,
                  bool toWorkspace)
{
    // The work space starts at totalSizelocation; a wrapped sum comes out below that base, which
    // the next check catches.
    const uint64_t wsSector = st.totalSizelocation + byteOffset / 512;
    if (wsSector < st.totalSizelocation)
        return toWorkspace ? kPseudoWriteOutside : kPseudoReadOutside;
    // One buffer of at most kChunkSectors sectors serves every chunk; max(chunk, 1) keeps the
    // allocation non-empty when count is 0.
    const uint32_t chunk = std::min(count, kChunkSectors);
    std::unique_ptr<uint8_t[]> temp(new (std::nothrow) uint8_t[size_t(std::max(chunk, 1u)) * 512]);
    if (!temp)
        return kNoMemory;
    uint64_t done = 0;
    // Runs once even for count 0, as a zero-sector read and write. Each chunk is read from one
    // side and written to the other before the next, and the first failure ends the copy with
    // earlier chunks already moved.
    do {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count - done, kChunkSectors));
        int result;
        if (toWorkspace) {
            result = ReadRawBlock(st.disks, fd, temp.get(), sector + done, int32_t(n));
            if (result == 0)
                result = WriteRawBlock(st.disks, st.pseudoDriveFD, temp.get(), wsSector + done,
                                       int32_t(n));
        } else {
            result = ReadRawBlock(st.disks, st.pseudoDriveFD, temp.get(), wsSector + done,
                                  int32_t(n));
            if (result == 0)
                result = WriteRawBlock(st.disks, fd, temp.get(), sector + done, int32_t(n));
        }
        if (result != 0)
            return result;
        done += n;
    } while (done < count);
    return 0;
}

} // namespace

namespace {

// Runs transfer(sector, byteOffset, sectors) over chunks of at most
// kChunkSectors; a count of 0 makes one call of 0 sectors.
template <class Transfer>
int chunked(uint64_t sector, uint32_t count, Transfer transfer)
{
    uint64_t done = 0;
    do {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count - done, kChunkSectors));
        // With a chunk of 128 sectors, count 300 gives calls of 128, 128 and 44 sectors at byte
        // offsets 0, 65536 and 131072; a nonzero result stops the loop and is returned.
        if (const int result = transfer(sector + done, done * 512, n))
            return result;
        done += n;
    } while (done < count);
    return 0;
}

} // namespace

// Each chunk lands at its own byte offset in buffer, so buffer must hold count * 512 bytes.
int doReadRawBlock(EngineState& st, int fd, void* buffer, uint64_t sector, uint32_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    return chunked(sector, count, [&](uint64_t s, uint64_t byteOffset, uint32_t n) {
        return ReadRawBlock(st.disks, fd, out + byteOffset, s, int32_t(n));
    });
}

int doWriteRawBlock(EngineState& st, int fd, const void* buffer, uint64_t sector, uint32_t count)
{
    const auto* in = static_cast<const uint8_t*>(buffer);
    return chunked(sector, count, [&](uint64_t s, uint64_t byteOffset, uint32_t n) {
        return WriteRawBlock(st.disks, fd, in + byteOffset, s, int32_t(n));
    });
}

// Returns true with m set when device sectors [s, s+n) map into the image chosen by primary. Typed
// accesses use B (allocationBlockSize, in sectors per block) and Z (allocationBlockZero, the
// sector of block 0). Some false paths also write m, so callers use it only on true.
bool mapToImage(const EngineState& st, uint64_t s, uint32_t n, int type, bool primary,
                uint64_t& m)
{
    const uint64_t size = imageSectors(st, primary);
    const ConfigRec& c = st.configRec;
    const uint64_t B = st.allocationBlockSize;
    const uint64_t Z = st.allocationBlockZero;
    const bool hfsPlus = st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord);

    // Header positions: both the primary and the alternate header map to the
    // image's one copy.
    if (s == 2 || (st.dataOffsetHFSAlt != 0 && s == st.dataOffsetHFSAlt)) {
        m = 2;
        return inside(m, n, 0, size);
    }
    // A nonzero dataOffsetVolHeader enables the HFS Plus header positions; the alternate copy maps
    // to the same image sector as the primary.
    if (st.dataOffsetVolHeader != 0 &&
        (s == st.dataOffsetVolHeader || s == st.dataOffsetVolHeaderAlt)) {
        m = st.dataOffsetVolHeader;
        return inside(m, n, 0, size);
    }
    if (type == kStructPlain) {
        m = s;
        return inside(m, n, 0, size);
    }
    if (B == 0)
        return false;  // a typed access needs the volume's geometry

    // Table search: the sector's allocation block in the extents file's, then
    // the catalog file's places on the device.
    if (s >= Z) {
        // Example: Z=64, B=8, s=1000 give block 117, sector 0 within it; a catalog backup extent
        // {100,20} puts it at file offset 17, so m = catalogStart + 136.
        const uint64_t b = (s - Z) / B;
        uint64_t offset = 0;
        // In an HFS wrapper around an embedded HFS Plus volume the plain HFS tables are not
        // searched.
        const bool wrapper = st.volMDB.drSigWord == kHFSSigWord &&
                             st.volMDB.drEmbedSigWord == kHFSPlusSigWord;
        for (int fileType : {kStructExtents, kStructCatalog}) {
            const TreeFile& file = fileType == kStructExtents ? st.extents : st.catalog;
            bool hit = false;
            if (hfsPlus)
                hit = searchLarge(file.backupLarge, b, offset);
            else if (!wrapper)
                hit = searchSmall(file.backupSmall, b, offset);
            if (hit) {
                const Area area = areaOf(c, fileType);
                // Rejects an offset for which area.start + offset * B would wrap.
                if (offset > (UINT64_MAX - area.start) / B)
                    return false;
                m = area.start + offset * B + (s - Z) % B;
                // The result must lie both in the structure's area and in the image.
                return inside(m, n, area.start, area.start + area.sectors) &&
                       inside(m, n, 0, size);
            }
        }
    }

    // No table hit. An HFS Plus structure maps relative to its file's first
    // extent, and only into its own area of the image.
    const bool stepApplies = hfsPlus && (primary ? type == kStructAllocation
                                                 : (type == kStructExtents ||
                                                    type == kStructCatalog ||
                                                    type == kStructAllocation ||
                                                    type == kStructStartup));
    // For the primary image only the allocation file takes this step; for the pseudo image all
    // four structures do. Every path inside returns, so the plain HFS case below is reached only
    // when this step does not apply.
    if (stepApplies) {
        const HFSPlusForkData* fork = forkOf(st.volHeader, type);
        const Area area = areaOf(c, type);
        if (!fork || area.sectors == 0)
            return false;
        // A block inside the fork's own extents maps to its offset in the file.
        if (s >= Z) {
            const uint64_t b = (s - Z) / B;
            uint64_t sum = 0;
            for (const HFSPlusExtentDescriptor& d : fork->extents) {
                if (d.blockCount == 0)
                    break;
                if (b >= d.startBlock && b < uint64_t(d.startBlock) + d.blockCount) {
                    const uint64_t offset = sum + (b - d.startBlock);
                    if (offset > (UINT64_MAX - area.start) / B)
                        return false;
                    m = area.start + offset * B + (s - Z) % B;
                    return inside(m, n, area.start, area.start + area.sectors) &&
                           inside(m, n, 0, size);
                }
                sum += d.blockCount;
            }
        }
        // fileStart is the device sector of the fork's first extent; e.g. startBlock 10, B=8, Z=64
        // give 144, and with area.start 40, s=150 maps to 46.
        const uint64_t fileStart = uint64_t(fork->extents[0].startBlock) * B + Z;
        // m = s - (fileStart - area.start), computed without wrap-around.
        uint64_t shifted = s;
        auto mapped = [&](uint64_t& out) {
            if (shifted + area.start < fileStart || shifted > UINT64_MAX - area.start)
                return false;
            out = shifted + area.start - fileStart;
            return true;
        };
        uint64_t candidate = 0;
        bool ok = mapped(candidate) && inside(candidate, n, area.start, area.start + area.sectors);
        if (!ok && type == kStructAllocation) {
            // The allocation file may lie in several extents: close the gaps
            // between them, one extent after the other.
            for (int k = 1; k < 8 && !ok; ++k) {
                const HFSPlusExtentDescriptor& next = fork->extents[k];
                const HFSPlusExtentDescriptor& prev = fork->extents[k - 1];
                if (next.blockCount == 0)
                    break;
                const uint64_t prevEnd = uint64_t(prev.startBlock) + prev.blockCount;
                if (next.startBlock < prevEnd)
                    break;  // extents out of order: no gap to close
                // Gap in sectors between one extent's end and the next one's start; e.g. {10,2}
                // then {20,3} leave 8 blocks, so with B=8 shifted drops by 64 before the retry.
                const uint64_t gap = (uint64_t(next.startBlock) - prevEnd) * B;
                // A gap larger than what remains of shifted would wrap, so the search stops.
                if (gap > shifted)
                    break;
                shifted -= gap;
                ok = mapped(candidate) &&
                     inside(candidate, n, area.start, area.start + area.sectors);
            }
        }
        // A candidate inside its area must still fit within the image.
        if (ok && inside(candidate, n, 0, size)) {
            m = candidate;
            return true;
        }
        return false;
    }

    // Plain HFS keeps its bitmap in the front area, at its own sector numbers.
    if (!hfsPlus && type == kStructAllocation && inside(s, n, 0, Z)) {
        m = s;
        return inside(m, n, 0, size);
    }
    return false;
}

// Route order: pseudo image when enabled and present, then primary image, then work-space copy,
// then device. A failed mapping returns kPseudoReadOutside or kPrimaryReadOutside; it does not
// fall through to a later route.
int eReadRawBlock(EngineState& st, int fd, void* buffer, uint64_t sector, uint32_t count,
                  int structureType)
{
    if (st.usePseudo && st.pseudoDrivePresent()) {
        uint64_t m = 0;
        if (!mapToImage(st, sector, count, structureType, false, m))
            return kPseudoReadOutside;
        return imageTransfer(st, false, false, buffer, m, count);
    }
    if (st.usePrimary && !st.primaryDrive.empty()) {
        uint64_t m = 0;
        if (!mapToImage(st, sector, count, structureType, true, m))
            return kPrimaryReadOutside;
        return imageTransfer(st, true, false, buffer, m, count);
    }
    if (st.usePseudoFD && st.pseudoDriveFD >= 1)
        return workspaceCopy(st, fd, reinterpret_cast<uintptr_t>(buffer), sector, count, true);
    return doReadRawBlock(st, fd, buffer, sector, count);
}

// Same routing as eReadRawBlock minus the primary image, so writes never reach it.
int eWriteRawBlock(EngineState& st, int fd, const void* buffer, uint64_t sector, uint32_t count,
                   int structureType)
{
    if (st.usePseudo && st.pseudoDrivePresent()) {
        uint64_t m = 0;
        if (!mapToImage(st, sector, count, structureType, false, m))
            return kPseudoWriteOutside;
        return imageTransfer(st, false, true, const_cast<void*>(buffer), m, count);
    }
    if (st.usePseudoFD && st.pseudoDriveFD >= 1)
        return workspaceCopy(st, fd, reinterpret_cast<uintptr_t>(buffer), sector, count, false);
    return doWriteRawBlock(st, fd, buffer, sector, count);
}

} // namespace zk::engine
