// Reading B-tree nodes of the extents and catalog files by node number.
#include <algorithm>

#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/fork_tables.h"

namespace zk::engine {

namespace {

// Device sector of file block `fileBlock`, through the working table.
bool fileBlockToDevice(const EngineState& st, const TreeFile& file, uint64_t fileBlock,
                       uint64_t& deviceBlock)
{
    // The row layout follows the volume kind: an HFS Plus volume reads the eight-slot large
    // descriptors of each working row, and any other kind reads the three-slot small ones. sum
    // counts the file blocks covered by the slots already passed.
    const bool large = st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord);
    uint64_t sum = 0;
    for (size_t r = 0; r < file.working.size(); ++r) {
        const int slots = large ? 8 : 3;
        for (int i = 0; i < slots; ++i) {
            const uint64_t start = large ? file.working[r].large[i].startBlock
                                         : file.working[r].small[i].startBlock;
            const uint64_t count = large ? file.working[r].large[i].blockCount
                                         : file.working[r].small[i].blockCount;
            // An empty slot ends the file's mapping, so a block beyond the mapped total fails here
            // without looking at later rows.
            if (count == 0)
                return false;
            if (fileBlock < sum + count) {
                // Example: the slots are {start 100, count 4} then {start 200, count 6}. For file
                // block 7, the first slot ends at sum 4 and the second covers 4 to 9, which gives
                // 200 + (7 - 4) = 203.
                deviceBlock = start + (fileBlock - sum);
                return true;
            }
            sum += count;
        }
    }
    // Every row was full, but the block lies past their combined count.
    return false;
}

} // namespace

namespace {

// Moves node `node` (nodeSize bytes) between `bytes` and the device, through
// the file's working extent table, one run of sectors per allocation block.
int transferTreeNode(EngineState& st, TreeFile& file, int structureType, uint32_t node,
                     uint32_t nodeSize, uint8_t* bytes, bool write)
{
    // B is the allocation block size in 512-byte sectors. Dividing a node's file sector by B gives
    // its file block, and the remainder gives its sector within that block.
    const uint64_t B = st.allocationBlockSize;
    // Nodes are numbered from 0 and stored back to back, so node n starts at sector n times the
    // node's sector count.
    const uint64_t firstSector = uint64_t(node) * (nodeSize / 512);
    const uint32_t sectors = nodeSize / 512;
    uint32_t done = 0;
    while (done < sectors) {
        const uint64_t fileSector = firstSector + done;
        uint64_t deviceBlock = 0;
        // A sector outside the mapped extents gives -43 and stops the transfer; any earlier run
        // has already been moved.
        if (!fileBlockToDevice(st, file, fileSector / B, deviceBlock))
            return -43;
        const uint64_t within = fileSector % B;
        // The run of sectors that stays inside this allocation block.
        const uint32_t run =
            static_cast<uint32_t>(std::min<uint64_t>(sectors - done, B - within));
        // Example: with 4096-byte nodes and B = 4, node 3 starts at file sector 24 (file block 6)
        // and crosses into block 7. It therefore moves in two runs of 4 sectors, and each block is
        // mapped on its own, since its device position comes from its own extent slot.
        // allocationBlockZero is the device sector of allocation block 0.
        const uint64_t deviceSector = deviceBlock * B + st.allocationBlockZero + within;
        uint8_t* at = bytes + size_t(done) * 512;
        const int result = write ? eWriteRawBlock(st, st.volFD, at, deviceSector, run, structureType)
                                 : eReadRawBlock(st, st.volFD, at, deviceSector, run, structureType);
        if (result != 0)
            return result;
        done += run;
    }
    return 0;
}

} // namespace

// out is resized to one node and zero-filled before the read.
int readTreeNode(EngineState& st, TreeFile& file, int structureType, uint32_t node,
                 uint32_t nodeSize, std::vector<uint8_t>& out)
{
    // Node sizes must be whole sectors, and a zero block size would divide by zero in the mapping.
    // Both cases give -43.
    if (st.allocationBlockSize == 0 || nodeSize < 512 || nodeSize % 512 != 0)
        return -43;
    out.assign(nodeSize, 0);
    return transferTreeNode(st, file, structureType, node, nodeSize, out.data(), false);
}

// The vector's length sets both the node size and the sector where node `node` starts, so it has
// to be the tree's node size.
int writeTreeNode(EngineState& st, TreeFile& file, int structureType, uint32_t node,
                  const std::vector<uint8_t>& bytes)
{
    const auto nodeSize = static_cast<uint32_t>(bytes.size());
    if (st.allocationBlockSize == 0 || nodeSize < 512 || nodeSize % 512 != 0)
        return -43;
    return transferTreeNode(st, file, structureType, node, nodeSize,
                            const_cast<uint8_t*>(bytes.data()), true);
}

// Reads the whole first allocation block of a tree file into file.dataBuffer and decodes node 0's
// descriptor and header record from it. storeHeaderNode later encodes edited copies back into the
// same buffer. The file's earlier state is released before any check, and allocStartNode is reset
// to 0.
int readHeaderNode(EngineState& st, TreeFile& file, int structureType, uint64_t firstBlock,
                   bool firstBlockEmpty, uint32_t blockBytes, bool repair, int missingCode,
                   BTNodeDescriptor& desc, BTHeaderRec& hdr, bool& descriptorRewritten)
{
    const uint64_t B = st.allocationBlockSize;
    file.release();
    file.allocStartNode = 0;
    descriptorRewritten = false;
    // blockBytes must be exactly one allocation block in bytes; for example, B = 8 sectors needs
    // 4096. Any other value returns missingCode.
    if (B == 0 || uint64_t(blockBytes) != B * 512)
        return missingCode;
    // nodeZero is set even when the first block is marked empty, so the caller still learns where
    // node 0 belongs.
    file.nodeZero = firstBlock * B + st.allocationBlockZero;
    if (firstBlockEmpty)
        return missingCode;
    try {
        file.dataBuffer.assign(blockBytes, 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    const int result = eReadRawBlock(st, st.volFD, file.dataBuffer.data(), file.nodeZero,
                                     static_cast<uint32_t>(B), structureType);
    if (result != 0) {
        file.release();
        return result;
    }
    // The node descriptor fills the first 14 bytes of node 0, and the header record follows at
    // offset 14.
    recordFromDisk(file.dataBuffer.data(), file.dataBuffer.size(), desc, kSwapNodeDescriptor,
                   st.sink());
    // In repair mode a wrong node kind is not an error. desc becomes a fresh header-node
    // descriptor with three records, and descriptorRewritten tells the caller that the buffer
    // still holds the old bytes until storeHeaderNode runs.
    if (desc.kind != kBTHeaderNode && repair) {
        desc = BTNodeDescriptor{};
        desc.kind = kBTHeaderNode;
        desc.numRecords = 3;
        descriptorRewritten = true;
    }
    if (desc.kind != kBTHeaderNode) {
        file.release();
        return missingCode;
    }
    // The header record is decoded from the bytes as read, even when the descriptor was rewritten.
    recordFromDisk(file.dataBuffer.data() + 14, file.dataBuffer.size() - 14, hdr,
                   kSwapBTHeaderRec, st.sink());
    return 0;
}

// Encodes desc and hdr at the offsets readHeaderNode decoded them from and caches both on the
// file. The buffer must already hold the block that readHeaderNode read. nodeSize is taken from
// the header record.
void storeHeaderNode(EngineState& st, TreeFile& file, const BTNodeDescriptor& desc,
                     const BTHeaderRec& hdr)
{
    recordToDisk(desc, file.dataBuffer.data(), file.dataBuffer.size(), kSwapNodeDescriptor,
                 st.sink());
    recordToDisk(hdr, file.dataBuffer.data() + 14, file.dataBuffer.size() - 14, kSwapBTHeaderRec,
                 st.sink());
    file.headerNode = desc;
    file.header = hdr;
    file.nodeSize = hdr.nodeSize;
}

// Visits every record of every extents-tree leaf in fLink order, starting at firstLeafNode of the
// cached header rather than a header read from disk.
int walkExtentLeaves(EngineState& st, uint32_t nodeSize, const LeafRecordVisitor& visit)
{
    TreeFile& ext = st.extents;
    const BTHeaderRec& hdr = ext.header;
    // Returns -3 when the cached node size is not the one asked for, or when the cached header has
    // no nodes.
    if (ext.nodeSize != nodeSize || nodeSize < 512 || hdr.totalNodes == 0)
        return -3;
    // A return of 1 means the tree has no leaves, and visit is never called.
    if (hdr.leafRecords == 0 || hdr.firstLeafNode == 0)
        return 1;
    // The bitmap holds one bit per node, most significant bit first; for example, node 10 is bit
    // 0x20 of byte 1.
    std::vector<uint8_t> visited((hdr.totalNodes + 7) / 8, 0);
    std::vector<uint8_t> node;
    uint32_t current = hdr.firstLeafNode;
    for (uint32_t steps = 0; current != 0 && steps < hdr.totalNodes; ++steps) {
        // The step limit and the visited bits both stop a looping chain. A revisited node, or one
        // numbered past totalNodes, returns -4.
        if (current >= hdr.totalNodes || (visited[current / 8] & (0x80 >> (current % 8))))
            return -4;
        visited[current / 8] |= static_cast<uint8_t>(0x80 >> (current % 8));
        const int result = readTreeNode(st, ext, kStructExtents, current, nodeSize, node);
        if (result != 0)
            return result;
        BTNodeDescriptor desc{};
        recordFromDisk(node.data(), node.size(), desc, kSwapNodeDescriptor, st.sink());
        // The offset table at the node's end has numRecords + 1 two-byte entries, and together
        // with the 14-byte descriptor it must fit in the node.
        if (desc.kind != kBTLeafNode || 2 * (size_t(desc.numRecords) + 1) + 14 > node.size())
            return -6;
        const size_t limit = node.size() - 2 * (size_t(desc.numRecords) + 1);
        for (uint16_t r = 0; r < desc.numRecords; ++r) {
            const size_t at = node.size() - 2 * (size_t(r) + 1);
            // Entry r sits r + 1 slots before the node's end and holds a big-endian offset; for
            // example, bytes 0x00 0x0E give 14, the first byte after the descriptor.
            const size_t offset = size_t(node[at]) << 8 | node[at + 1];
            if (offset < 14 || offset >= limit)
                return -6;
            // The visitor gets the bytes from the record's start up to the offset table, not the
            // record's exact length.
            const int verdict = visit(node.data() + offset, limit - offset);
            // A positive verdict ends the walk with success, a negative verdict is returned as the
            // error, and zero moves on to the next record.
            if (verdict != 0)
                return verdict > 0 ? 0 : verdict;
        }
        current = desc.fLink;
    }
    return 0;
}

} // namespace zk::engine
