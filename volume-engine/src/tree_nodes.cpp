// Reading B-tree nodes of the extents and catalog files by node number.
#include <algorithm>

#include "zk/engine/block_io.h"
#include "zk/engine/fork_tables.h"

namespace zk::engine {

namespace {

// Device sector of file block `fileBlock`, through the working table.
bool fileBlockToDevice(const EngineState& st, const TreeFile& file, uint64_t fileBlock,
                       uint64_t& deviceBlock)
{
    const bool large = st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord);
    uint64_t sum = 0;
    for (size_t r = 0; r < file.working.size(); ++r) {
        const int slots = large ? 8 : 3;
        for (int i = 0; i < slots; ++i) {
            const uint64_t start = large ? file.working[r].large[i].startBlock
                                         : file.working[r].small[i].startBlock;
            const uint64_t count = large ? file.working[r].large[i].blockCount
                                         : file.working[r].small[i].blockCount;
            if (count == 0)
                return false;
            if (fileBlock < sum + count) {
                deviceBlock = start + (fileBlock - sum);
                return true;
            }
            sum += count;
        }
    }
    return false;
}

} // namespace

int readTreeNode(EngineState& st, TreeFile& file, int structureType, uint32_t node,
                 uint32_t nodeSize, std::vector<uint8_t>& out)
{
    const uint64_t B = st.allocationBlockSize;
    if (B == 0 || nodeSize < 512 || nodeSize % 512 != 0)
        return -43;
    out.assign(nodeSize, 0);
    const uint64_t firstSector = uint64_t(node) * (nodeSize / 512);
    const uint32_t sectors = nodeSize / 512;
    uint32_t done = 0;
    while (done < sectors) {
        const uint64_t fileSector = firstSector + done;
        uint64_t deviceBlock = 0;
        if (!fileBlockToDevice(st, file, fileSector / B, deviceBlock))
            return -43;
        const uint64_t within = fileSector % B;
        // The run of sectors that stays inside this allocation block.
        const uint32_t run =
            static_cast<uint32_t>(std::min<uint64_t>(sectors - done, B - within));
        const uint64_t deviceSector = deviceBlock * B + st.allocationBlockZero + within;
        const int result = eReadRawBlock(st, st.volFD, out.data() + size_t(done) * 512,
                                         deviceSector, run, structureType);
        if (result != 0)
            return result;
        done += run;
    }
    return 0;
}

} // namespace zk::engine
