// HFS Plus: catalog and extents nodes by number, fork extent records and the
// catalog's leaf records.
#include <cstring>

#include "../node_walk.h"
#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/fork_tables.h"
#include "zk/engine/key_order.h"
#include "zk/engine/node_records.h"

namespace zk::engine {

using detail::be16;
using detail::be32;

// Delegates to detail::readNode. With checkMap, a node that reads but is clear in the tree's node
// map gives kNodeNotInUse, yet out still holds its bytes.
int readLrgCatalogNodeRec(EngineState& st, uint32_t node, bool checkMap, std::vector<uint8_t>& out)
{
    return detail::readNode(st, st.catalog, kStructCatalog, node, checkMap, out);
}

int readLrgExtentNodeRecord(EngineState& st, uint32_t node, bool checkMap,
                            std::vector<uint8_t>& out)
{
    return detail::readNode(st, st.extents, kStructExtents, node, checkMap, out);
}

// detail::writeNode refuses a buffer whose size differs from the tree's node size, and any node
// past a nonzero totalNodes.
int writeLrgCatalogNodeRec(EngineState& st, uint32_t node, const std::vector<uint8_t>& bytes)
{
    return detail::writeNode(st, st.catalog, kStructCatalog, node, bytes);
}

int writeLrgExtentNodeRecord(EngineState& st, uint32_t node, const std::vector<uint8_t>& bytes)
{
    return detail::writeNode(st, st.extents, kStructExtents, node, bytes);
}

namespace {

// Maps a file ID to the fork kept in the volume header; any other ID has no header fork and gets
// nullptr.
const HFSPlusForkData* specialFork(const EngineState& st, uint32_t fileID)
{
    switch (fileID) {
    case 3: return &st.volHeader.extentsFile;
    case 4: return &st.volHeader.catalogFile;
    case 6: return &st.volHeader.allocationFile;
    case 7: return &st.volHeader.startupFile;
    case 8: return &st.volHeader.attributesFile;
    default: return nullptr;
    }
}

} // namespace

// Index 0 is the header fork's first extent record, given only for the data fork (forkType 0) of
// the IDs specialFork knows. Index n of 1 or more is the n-th overflow record: with three
// collected rows, index 2 returns rows[1] and index 4 returns 1. row is reset first, so every
// failure leaves it empty.
int getLrgExtentRecord(EngineState& st, uint8_t forkType, uint32_t fileID, uint16_t index,
                       ExtentRow& row)
{
    row = ExtentRow{};
    if (index == 0) {
        const HFSPlusForkData* fork = forkType == 0 ? specialFork(st, fileID) : nullptr;
        if (!fork)
            return 1;
        std::memcpy(row.large, fork->extents, sizeof row.large);
        return 0;
    }
    std::vector<ExtentRow> rows;
    const int r = collectLrgOverflowRecords(st, fileID, forkType, rows);
    if (r != 0)
        return r;
    if (size_t(index) > rows.size())
        return 1;
    row = rows[index - 1];
    return 0;
}

int walkLrgLeaves(EngineState& st, bool catalog, const LeafVisitor& visit)
{
    return detail::walkLeaves(st, catalog ? st.catalog : st.extents,
                              catalog ? kStructCatalog : kStructExtents, visit);
}

// A plain HFS Plus signature always gives false, whatever compare type the catalog header holds.
bool catalogIsCaseSensitive(const EngineState& st)
{
    return st.volHeader.signature == kHFSXSigWord && st.catalog.header.keyCompareType == 0xBC;
}

// Makes one entry per leaf record, in chain order. A record whose key or type field does not fit
// its slot ends the walk with kBadRecordOffsets, and the entries made before it stay in the
// vector.
int listLrgCatalog(EngineState& st, std::vector<CatalogEntry>& entries)
{
    entries.clear();
    return walkLrgLeaves(st, true, [&](uint32_t nodeNumber, const std::vector<uint8_t>& node,
                                       const std::vector<NodeRecord>& records) {
        for (const NodeRecord& rec : records) {
            const uint8_t* p = node.data() + rec.offset;
            CatalogEntry e;
            e.node = nodeNumber;
            uint16_t keyLength = 0;
            if (!readLrgCatalogKey(p, rec.length, e.parentID, e.name, &keyLength))
                return kBadRecordOffsets;
            const size_t data = recordDataOffset(p, rec.length, true);
            if (data == 0 || data + 2 > rec.length)
                return kBadRecordOffsets;
            e.recordType = static_cast<int16_t>(be16(p + data));
            // The 32-bit ID at data offset 8 is read only for record types 1 and 2, and only when
            // the record reaches that far; other entries keep the default cnid.
            if ((e.recordType == 1 || e.recordType == 2) && data + 12 <= rec.length)
                e.cnid = be32(p + data + 8);
            entries.push_back(std::move(e));
        }
        return 0;
    });
}

} // namespace zk::engine
