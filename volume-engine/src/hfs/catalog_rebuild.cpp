#include <algorithm>
#include <cstring>
#include <memory>

#include "../node_walk.h"
#include "../tree_rebuild_common.h"
#include "zk/engine/btree_pack.h"
#include "zk/engine/catalog_load.h"
#include "zk/engine/key_order.h"
#include "zk/engine/node_records.h"
#include "zk/engine/tree_rebuild.h"

namespace zk::engine {

using namespace rebuild_detail;
using detail::be16;
using detail::be32;

namespace {

constexpr uint16_t kHFSCatalogMaxKeyLength = 37;

// An HFS catalog key: length, reserved, parent ID, name length, name.
bool smlCatalogKey(const std::vector<uint8_t>& r, HFSCatalogKeyView& key)
{
    if (r.size() < 7)
        return false;
    const size_t keyLength = r[0];
    const size_t nameLength = r[6];
    if (keyLength < 6 || 1 + keyLength > r.size() || nameLength > 31 || 7 + nameLength > 1 + keyLength)
        return false;
    key.parentID = be32(r.data() + 2);
    key.name = std::string_view(reinterpret_cast<const char*>(r.data() + 7), nameLength);
    return true;
}

size_t smlDataOffset(const std::vector<uint8_t>& r)
{
    const size_t data = 1 + size_t(r[0]);
    return data + data % 2;
}

// The exact size of an HFS catalog record by its type, or 0 for an unknown type.
size_t smlCatalogDataSize(int8_t type)
{
    switch (type) {
    case 1: return 70;
    case 2: return 102;
    case 3:
    case 4: return 46;
    default: return 0;
    }
}

} // namespace

size_t sortSmlCatalogRecords(std::vector<std::vector<uint8_t>>& records)
{
    std::vector<std::pair<HFSCatalogKeyView, std::vector<uint8_t>>> keyed;
    size_t dropped = 0;
    for (auto& r : records) {
        HFSCatalogKeyView k;
        // Records of an unknown type or too short for their type are dropped.
        if (!smlCatalogKey(r, k)) {
            ++dropped;
            continue;
        }
        const size_t data = smlDataOffset(r);
        const size_t size = data < r.size() ? smlCatalogDataSize(static_cast<int8_t>(r[data])) : 0;
        if (size == 0 || data + size > r.size()) {
            ++dropped;
            continue;
        }
        r.resize(data + size);
        keyed.emplace_back(k, std::move(r));
    }
    // The keys point into the records' own bytes, which stay in place when
    // the vectors move.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return compareSmlCatRecs(a.first, b.first) < 0;
    });
    records.clear();
    for (size_t i = 0; i < keyed.size(); ++i) {
        if (i > 0 && compareSmlCatRecs(keyed[i - 1].first, keyed[i].first) == 0) {
            ++dropped;
            continue;
        }
        records.push_back(std::move(keyed[i].second));
    }
    return dropped;
}

size_t sortSmlExtentRecords(std::vector<std::vector<uint8_t>>& records)
{
    // Key: length 7, fork type, file ID, start block; then three extents.
    auto keyOf = [](const std::vector<uint8_t>& r) {
        return ExtentKeyView{be32(r.data() + 2), r[1], be16(r.data() + 6)};
    };
    std::vector<std::vector<uint8_t>> ok;
    size_t dropped = 0;
    for (auto& r : records) {
        if (r.size() >= 8 + 12 && r[0] == 7) {
            r.resize(20);
            ok.push_back(std::move(r));
        } else {
            ++dropped;
        }
    }
    std::stable_sort(ok.begin(), ok.end(),
                     [&](const auto& a, const auto& b) { return compareSmlExtRecs(keyOf(a), keyOf(b)) < 0; });
    records.clear();
    for (auto& r : ok) {
        if (!records.empty() && compareSmlExtRecs(keyOf(records.back()), keyOf(r)) == 0) {
            ++dropped;
            continue;
        }
        records.push_back(std::move(r));
    }
    return dropped;
}

void countSmlCatalogRecords(const std::vector<std::vector<uint8_t>>& records, RebuildCounters& c)
{
    c = RebuildCounters{};
    c.rootCountsKnown = true;
    for (const auto& r : records) {
        HFSCatalogKeyView key;
        if (!smlCatalogKey(r, key))
            continue;
        const size_t data = smlDataOffset(r);
        if (data >= r.size())
            continue;
        const auto type = static_cast<int8_t>(r[data]);
        uint32_t id = 0;
        switch (type) {
        case 1:
            ++c.catalogFolderRecord;
            if (data + 10 <= r.size())
                id = be32(r.data() + data + 6);
            if (key.parentID == 2)
                ++c.rootChildFolders;
            break;
        case 2:
            ++c.catalogFileRecord;
            if (data + 24 <= r.size())
                id = be32(r.data() + data + 20);
            if (key.parentID == 2)
                ++c.rootChildFiles;
            break;
        case 3: ++c.catalogFolderThreadRecord; break;
        case 4: ++c.catalogFileThreadRecord; break;
        default: break;
        }
        c.maxCNID = std::max(c.maxCNID, id);
    }
}

int collectSmlLeafRecords(EngineState& st, bool catalog, std::vector<std::vector<uint8_t>>& out)
{
    out.clear();
    const TreeFile& file = catalog ? st.catalog : st.extents;
    if (file.header.leafRecords == 0 || file.header.firstLeafNode == 0)
        return catalog ? kNotALeaf : 0;
    return walkSmlLeaves(st, catalog, [&](uint32_t, const std::vector<uint8_t>& node,
                                          const std::vector<NodeRecord>& records) {
        for (const NodeRecord& rec : records) {
            if (size_t(rec.offset) + rec.length > node.size())
                return kBadRecordOffsets;
            out.emplace_back(node.begin() + rec.offset, node.begin() + rec.offset + rec.length);
        }
        return 0;
    });
}

int loadSmlStoreRecords(EngineState& st, bool catalog, std::vector<std::vector<uint8_t>>& out)
{
    out.clear();
    auto ld = std::make_unique<CatalogLoad>();
    ld->configureStores(st, "");
    // The leaf chain first; node by node when the chain is broken.
    const uint32_t headerRecords = catalog ? st.catalog.header.leafRecords : 0;
    int r = catalog ? loadSmlCatalogLeafRecords(st, *ld) : loadSmlExtentLeafRecords(st, *ld, nullptr);
    // A chain that fails, or gives fewer records than the header counts (a
    // first leaf of 0, a chain cut short), is read again node by node; the
    // fuller load wins.
    if ((r != 0 && r != kUserStopped) ||
        (r == 0 && catalog && ld->catalogStore.catalogRecordCount() < headerRecords)) {
        auto salvage = std::make_unique<CatalogLoad>();
        salvage->configureStores(st, "");
        const int s2 = catalog ? loadSmlCatalogBadLeafRecords(st, *salvage)
                               : loadSmlExtentBadLeafRecords(st, *salvage);
        if (r != 0 || (s2 == 0 && salvage->catalogStore.catalogRecordCount() >
                                      ld->catalogStore.catalogRecordCount())) {
            ld = std::move(salvage);
            r = s2;
        }
    }
    if (r != 0)
        return r;
    if (!catalog) {
        // Items: the 8-byte key, then the three extents at byte 12.
        for (size_t i = 0; i < ld->extentStore.extentRecordCount(); ++i) {
            const uint8_t* item = ld->extentStore.item(i);
            std::vector<uint8_t> rec(item, item + 8);
            rec.insert(rec.end(), item + 12, item + 24);
            out.push_back(std::move(rec));
        }
        return 0;
    }
    CatalogRecordBuffer b;
    for (size_t i = 0; i < ld->catalogStore.catalogRecordCount(); ++i) {
        if (const int rr = ld->catalogStore.read(i, b))
            return rr;
        const size_t dataBytes = catalogDataSize(b, true);
        if (dataBytes == 0)
            continue;  // unknown record types are dropped
        std::vector<uint8_t> rec(b.key, b.key + 1 + size_t(b.key[0]));
        if (rec.size() % 2)
            rec.push_back(0);
        rec.insert(rec.end(), b.data, b.data + dataBytes);
        out.push_back(std::move(rec));
    }
    return 0;
}

int rebuildSmlCatalog(EngineState& st, bool scavenge, RebuildCounters& counters)
{
    std::vector<std::vector<uint8_t>> records;
    if (const int r = scavenge ? loadSmlStoreRecords(st, true, records)
                               : collectSmlLeafRecords(st, true, records))
        return r;
    sortSmlCatalogRecords(records);
    countSmlCatalogRecords(records, counters);
    TreeShape shape;
    shape.nodeSize = 512;
    shape.totalNodes = nodesOfFile(st.volMDB.drCTFlSize, 512);
    shape.largeKeys = false;
    shape.variableIndexKeys = false;
    shape.maxKeyLength = kHFSCatalogMaxKeyLength;
    shape.clumpSize = st.catalog.header.clumpSize;
    std::vector<std::vector<uint8_t>> nodes;
    BTHeaderRec header;
    if (const int r = packTree(shape, records, nodes, header))
        return r;
    if (const int r = writeNodes(st, nodes, writeSmlCatalogNodeRec))
        return r;
    adoptHeader(st.catalog, header);
    return 0;
}

} // namespace zk::engine
