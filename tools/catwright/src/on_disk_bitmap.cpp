// The copy of the volume's allocation file as it is on disk before a
// rebuild: the bitmap the bad-file-ID pass compares the files' blocks with.
#include "catwright/on_disk_bitmap.h"

#include <new>

#include "zk/engine/bitmap_rebuild.h"
#include "zk/engine/block_io.h"

namespace catwright {

using namespace zk::engine;

int copyOnDiskBitmap(EngineState& st, std::vector<uint8_t>& bitmap)
{
    bitmap.clear();
    const HFSPlusVolumeHeader& vh = st.volHeader;
    const uint64_t bytes = uint64_t(vh.allocationFile.totalBlocks) * vh.blockSize;
    if (bytes == 0)
        return 0;   // plain HFS: no allocation file
    if (vh.blockSize % 512 != 0 || bytes > kMaxOnDiskBitmapBytes)
        return -108;
    try {
        bitmap.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    // Every extent of the allocation file, the overflow records after the
    // eight in the volume header: blocks in the file's tail count too.
    std::vector<HFSPlusExtentDescriptor> runs;
    if (const int rc = forkRuns(st, vh.allocationFile.extents, 6, 0, runs); rc != 0)
        return rc;
    const uint32_t sectorsPerBlock = vh.blockSize / 512;
    uint64_t filled = 0;
    for (const HFSPlusExtentDescriptor& run : runs) {
        for (uint32_t b = 0; b < run.blockCount && filled < bitmap.size(); ++b) {
            if (uint64_t(run.startBlock) + b >= vh.totalBlocks)
                return kBlockBeyondBitmap;
            const uint64_t sector = st.allocationBlockZero + (uint64_t(run.startBlock) + b) * sectorsPerBlock;
            if (const int rc = eReadRawBlock(st, st.volFD, bitmap.data() + filled, sector,
                                             sectorsPerBlock, kStructAllocation);
                rc != 0)
                return rc;
            filled += vh.blockSize;
        }
    }
    return 0;
}

} // namespace catwright
