// HFS: catalog and extents nodes (512 bytes) by number, fork extent records
// and the catalog's leaf records.
#include <cstring>

#include "../node_walk.h"
#include "zk/engine/block_io.h"
#include "zk/engine/fork_tables.h"
#include "zk/engine/node_records.h"

namespace zk::engine {

using detail::be16;
using detail::be32;

// Each wrapper binds the tree and its structure type for detail::readNode or detail::writeNode;
// checkMap is passed through unchanged.
int readSmlCatalogNodeRec(EngineState& st, uint32_t node, bool checkMap, std::vector<uint8_t>& out)
{
    return detail::readNode(st, st.catalog, kStructCatalog, node, checkMap, out);
}

int readSmlExtentNodeRecord(EngineState& st, uint32_t node, bool checkMap,
                            std::vector<uint8_t>& out)
{
    return detail::readNode(st, st.extents, kStructExtents, node, checkMap, out);
}

int writeSmlCatalogNodeRec(EngineState& st, uint32_t node, const std::vector<uint8_t>& bytes)
{
    return detail::writeNode(st, st.catalog, kStructCatalog, node, bytes);
}

int writeSmlExtentNodeRecord(EngineState& st, uint32_t node, const std::vector<uint8_t>& bytes)
{
    return detail::writeNode(st, st.extents, kStructExtents, node, bytes);
}

// Index 0 is served from the MDB and exists only for the data fork (fork type 0) of the extents
// file (3) or the catalog file (4). Any other index n gives the nth overflow row, so index 2 with
// three rows returns rows[1]. A missing row gives 1, and any nonzero code from
// collectSmlOverflowRecords is returned as is.
int getSmlExtentRecord(EngineState& st, uint8_t forkType, uint32_t fileID, uint16_t index,
                       ExtentRow& row)
{
    row = ExtentRow{};
    if (index == 0) {
        if (forkType != 0 || (fileID != 3 && fileID != 4))
            return 1;
        std::memcpy(row.small, fileID == 3 ? st.volMDB.drXTExtRec : st.volMDB.drCTExtRec,
                    3 * sizeof(HFSExtentDescriptor));
        return 0;
    }
    std::vector<ExtentRow> rows;
    const int r = collectSmlOverflowRecords(st, fileID, forkType, rows);
    if (r != 0)
        return r;
    // Index 0 never reaches this point, so index - 1 cannot wrap.
    if (size_t(index) > rows.size())
        return 1;
    row = rows[index - 1];
    return 0;
}

int walkSmlLeaves(EngineState& st, bool catalog, const LeafVisitor& visit)
{
    return detail::walkLeaves(st, catalog ? st.catalog : st.extents,
                              catalog ? kStructCatalog : kStructExtents, visit);
}

// Lists every catalog leaf record with its node, parent ID, name and record type, plus the CNID
// for folders and files. The visitor answers kBadRecordOffsets at the first malformed record.
int listSmlCatalog(EngineState& st, std::vector<CatalogEntry>& entries)
{
    entries.clear();
    return walkSmlLeaves(st, true, [&](uint32_t nodeNumber, const std::vector<uint8_t>& node,
                                       const std::vector<NodeRecord>& records) {
        for (const NodeRecord& rec : records) {
            // The name must fit inside the key: a key length of 10 allows a 4-byte name (6 + 4),
            // and a 5-byte name is rejected.
            const uint8_t* p = node.data() + rec.offset;
            // Key: length u8, reserved u8, parent ID u32, name as a Pascal string.
            if (rec.length < 7 || p[0] < 6 || size_t(p[0]) + 1 > rec.length || 6 + size_t(p[6]) > p[0])
                return kBadRecordOffsets;
            CatalogEntry e;
            e.node = nodeNumber;
            e.parentID = be32(p + 2);
            e.macName.assign(reinterpret_cast<const char*>(p + 7), p[6]);
            const size_t data = recordDataOffset(p, rec.length, false);
            if (data == 0 || data + 2 > rec.length)
                return kBadRecordOffsets;
            e.recordType = static_cast<int8_t>(p[data]);
            // The CNID sits at data offset 6 in a folder record (type 1) and at offset 20 in a
            // file record (type 2); it is not set here for other types.
            if (e.recordType == 1 && data + 10 <= rec.length)
                e.cnid = be32(p + data + 6);
            else if (e.recordType == 2 && data + 24 <= rec.length)
                e.cnid = be32(p + data + 20);
            entries.push_back(std::move(e));
        }
        return 0;
    });
}

} // namespace zk::engine
