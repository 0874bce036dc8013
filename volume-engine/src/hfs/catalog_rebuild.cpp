#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "../node_walk.h"
#include "../orphan_plan.h"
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

namespace {

std::vector<uint8_t> smlKey(uint32_t parentID, const std::string& name)
{
    std::vector<uint8_t> k(7 + name.size(), 0);
    k[0] = static_cast<uint8_t>(6 + name.size());
    k[2] = uint8_t(parentID >> 24), k[3] = uint8_t(parentID >> 16);
    k[4] = uint8_t(parentID >> 8), k[5] = uint8_t(parentID);
    k[6] = static_cast<uint8_t>(name.size());
    std::memcpy(k.data() + 7, name.data(), name.size());
    if (k.size() % 2)
        k.push_back(0);
    return k;
}

void setBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// A new folder record (valence counted later): created and modified at
// `date`, its Finder window at (0, 100)-(100, 200).
std::vector<uint8_t> newSmlFolderRecord(uint32_t parentID, const std::string& name, uint32_t id,
                                        uint32_t date)
{
    std::vector<uint8_t> rec = smlKey(parentID, name);
    std::vector<uint8_t> data(70, 0);
    data[0] = 1;
    setBE32(data.data() + 6, id);
    setBE32(data.data() + 10, date);
    setBE32(data.data() + 14, date);
    data[23] = 100;   // window top
    data[27] = 200;   // window bottom
    data[29] = 100;   // window right
    rec.insert(rec.end(), data.begin(), data.end());
    return rec;
}

// A new thread record (type 3 folder, 4 file) of item `id`.
std::vector<uint8_t> newSmlThreadRecord(uint8_t type, uint32_t id, uint32_t parentID,
                                        const std::string& name)
{
    std::vector<uint8_t> rec = smlKey(id, "");
    std::vector<uint8_t> data(46, 0);
    data[0] = type;
    setBE32(data.data() + 10, parentID);
    data[14] = static_cast<uint8_t>(std::min<size_t>(name.size(), 31));
    std::memcpy(data.data() + 15, name.data(), data[14]);
    rec.insert(rec.end(), data.begin(), data.end());
    return rec;
}

// A thread record's parent and name (the name at most 31 bytes).
void smlThreadOf(const std::vector<uint8_t>& r, size_t data, uint32_t& parentID, std::string& name)
{
    parentID = be32(r.data() + data + 10);
    const size_t n = std::min<size_t>(r[data + 14], 31);
    name.assign(reinterpret_cast<const char*>(r.data() + data + 15), n);
}

} // namespace

size_t mendSmlCatalog(std::vector<std::vector<uint8_t>>& records)
{
    struct Named {
        uint32_t parentID = 0;
        std::string name;
    };
    auto idOf = [](const std::vector<uint8_t>& r, size_t data) -> uint32_t {
        const auto type = static_cast<int8_t>(r[data]);
        if (type == 1 && data + 10 <= r.size())
            return be32(r.data() + data + 6);
        if (type == 2 && data + 24 <= r.size())
            return be32(r.data() + data + 20);
        return 0;
    };
    size_t changes = 0;

    // Different items under one key: the first keeps the name, the others
    // get " <ID>" appended (Mac Roman names hold at most 31 bytes).
    std::vector<std::pair<HFSCatalogKeyView, size_t>> items;
    for (size_t i = 0; i < records.size(); ++i) {
        HFSCatalogKeyView k;
        if (smlCatalogKey(records[i], k) && idOf(records[i], smlDataOffset(records[i])) != 0)
            items.emplace_back(k, i);
    }
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return compareSmlCatRecs(a.first, b.first) < 0;
    });
    std::unordered_map<uint32_t, std::string> renamed;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> replacements;
    for (size_t i = 1; i < items.size(); ++i) {
        const size_t first = i - 1;
        while (i < items.size() && compareSmlCatRecs(items[first].first, items[i].first) == 0) {
            const auto& r = records[items[i].second];
            const uint32_t id = idOf(r, smlDataOffset(r));
            if (id != idOf(records[items[first].second], smlDataOffset(records[items[first].second])) &&
                !renamed.count(id)) {
                const std::string suffix = " " + std::to_string(id);
                std::string name(items[i].first.name.substr(0, 31 - suffix.size()));
                name += suffix;
                std::vector<uint8_t> rec = smlKey(items[i].first.parentID, name);
                rec.insert(rec.end(), r.begin() + long(smlDataOffset(r)), r.end());
                replacements.emplace_back(items[i].second, std::move(rec));
                renamed[id] = name;
            }
            ++i;
        }
    }
    for (auto& [index, rec] : replacements)
        records[index] = std::move(rec);
    changes += replacements.size();

    std::unordered_map<uint32_t, Named> folders, files, folderThreads, fileThreads;
    std::unordered_map<uint32_t, uint32_t> children;
    std::vector<std::pair<size_t, uint32_t>> threads;   // record index, item ID
    for (size_t i = 0; i < records.size(); ++i) {
        auto& r = records[i];
        HFSCatalogKeyView k;
        if (!smlCatalogKey(r, k))
            continue;
        const size_t data = smlDataOffset(r);
        const auto type = static_cast<int8_t>(r[data]);
        if (type == 1 || type == 2) {
            (type == 1 ? folders : files)[idOf(r, data)] = {k.parentID, std::string(k.name)};
            ++children[k.parentID];
        } else if ((type == 3 || type == 4) && data + 46 <= r.size()) {
            // A renamed item's thread names it by its new name.
            const auto it = renamed.find(k.parentID);
            if (it != renamed.end()) {
                std::memset(r.data() + data + 14, 0, 32);
                r[data + 14] = static_cast<uint8_t>(it->second.size());
                std::memcpy(r.data() + data + 15, it->second.data(), it->second.size());
            }
            Named n;
            smlThreadOf(r, data, n.parentID, n.name);
            (type == 3 ? folderThreads : fileThreads)[k.parentID] = std::move(n);
            threads.emplace_back(i, k.parentID);
        }
    }
    // A thread that disagrees with its item's own record (damage in its name
    // or parent) would leave the item, and a folder's children, out of reach
    // by path: the record wins and the thread is written from it.
    for (const auto& [index, id] : threads) {
        const uint8_t type = records[index][smlDataOffset(records[index])];
        const auto& items = type == 3 ? folders : files;
        auto& itemThreads = type == 3 ? folderThreads : fileThreads;
        const auto item = items.find(id);
        Named& thread = itemThreads[id];
        if (item == items.end() ||
            (thread.parentID == item->second.parentID && thread.name == item->second.name))
            continue;
        records[index] = newSmlThreadRecord(type, id, item->second.parentID, item->second.name);
        thread = item->second;
        ++changes;
    }
    for (const auto& [id, n] : folders) {
        if (!folderThreads.count(id)) {
            records.push_back(newSmlThreadRecord(3, id, n.parentID, n.name));
            ++changes;
        }
    }
    // File threads are optional on HFS (a file flag says whether one
    // exists): none are made.
    // A lost folder whose thread survives comes back where the thread says.
    for (const auto& [id, n] : folderThreads) {
        if (folders.count(id) || n.name.empty() || n.parentID == 0 || id < 2)
            continue;
        records.push_back(newSmlFolderRecord(n.parentID, n.name, id, 0));
        ++children[n.parentID];
        ++changes;
    }
    // File threads without a file go; folder valences count the children.
    const size_t before = records.size();
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const std::vector<uint8_t>& r) {
                                     HFSCatalogKeyView k;
                                     if (!smlCatalogKey(r, k) || !k.name.empty())
                                         return false;
                                     const size_t data = smlDataOffset(r);
                                     return r[data] == 4 && !files.count(k.parentID);
                                 }),
                  records.end());
    changes += before - records.size();
    for (auto& r : records) {
        const size_t data = smlDataOffset(r);
        if (r[data] != 1 || data + 10 > r.size())
            continue;
        const auto it = children.find(be32(r.data() + data + 6));
        const uint16_t valence = static_cast<uint16_t>(it == children.end() ? 0 : it->second);
        if (be16(r.data() + data + 4) != valence) {
            r[data + 4] = uint8_t(valence >> 8);
            r[data + 5] = uint8_t(valence);
            ++changes;
        }
    }
    return changes;
}

namespace {

// Gives every folder and file a parent, as the HFS Plus rebuild does: a root
// folder lost with its thread is made again under the volume name; every
// other folder that records name as their parent, or whose thread survives,
// but that has no record is made again with its ID inside one lost folder in
// the root, under its thread's name or else its ID in decimal. The children
// keep their parent, so their threads stay true. Answers how many records
// were added; the caller renames collisions, counts valences and sorts again.
size_t adoptSmlOrphans(std::vector<std::vector<uint8_t>>& records, uint32_t date,
                       uint32_t nextCatalogID, const std::string& volumeName)
{
    std::unordered_set<uint32_t> folders;
    std::unordered_map<uint32_t, std::string> threadNames;   // folder ID -> thread's name
    std::vector<uint32_t> parents, threadIDs;
    uint32_t highest = kFirstUserID - 1;
    for (const auto& r : records) {
        HFSCatalogKeyView k;
        if (!smlCatalogKey(r, k))
            continue;
        const size_t data = smlDataOffset(r);
        if (data >= r.size())
            continue;
        const auto type = static_cast<int8_t>(r[data]);
        if (type == 1 && data + 10 <= r.size()) {
            const uint32_t id = be32(r.data() + data + 6);
            folders.insert(id);
            parents.push_back(k.parentID);
            highest = std::max({highest, id, k.parentID});
        } else if (type == 2 && data + 24 <= r.size()) {
            parents.push_back(k.parentID);
            highest = std::max({highest, be32(r.data() + data + 20), k.parentID});
        } else if (type == 3 && data + 46 <= r.size()) {
            uint32_t parentID;
            std::string name;
            smlThreadOf(r, data, parentID, name);
            threadNames[k.parentID] = std::move(name);
            threadIDs.push_back(k.parentID);
            highest = std::max(highest, k.parentID);
        }
    }
    const OrphanPlan plan = planOrphans(folders, parents, threadIDs, highest, nextCatalogID);
    if (plan.gone.empty() && !plan.rootGone)
        return 0;

    // The threads of the folders made here are written anew.
    std::vector<uint32_t> remade = plan.gone;
    if (plan.rootGone)
        remade.insert(std::lower_bound(remade.begin(), remade.end(), kRootFolderID), kRootFolderID);
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const std::vector<uint8_t>& r) {
                                     HFSCatalogKeyView k;
                                     if (!smlCatalogKey(r, k) || !k.name.empty())
                                         return false;
                                     const size_t data = smlDataOffset(r);
                                     return data < r.size() && r[data] == 3 &&
                                            std::binary_search(remade.begin(), remade.end(),
                                                               k.parentID);
                                 }),
                  records.end());
    size_t added = 0;
    if (plan.rootGone) {
        const std::string name = volumeName.empty() ? std::string("untitled") : volumeName.substr(0, 27);
        records.push_back(newSmlFolderRecord(kRootParentID, name, kRootFolderID, date));
        records.push_back(newSmlThreadRecord(3, kRootFolderID, kRootParentID, name));
        added += 2;
    }
    if (!plan.gone.empty()) {
        const std::string lostName(kLostFolderName);
        records.push_back(newSmlFolderRecord(kRootFolderID, lostName, plan.lostID, date));
        records.push_back(newSmlThreadRecord(3, plan.lostID, kRootFolderID, lostName));
        added += 2;
        for (const uint32_t id : plan.gone) {
            const auto t = threadNames.find(id);
            const std::string name =
                t != threadNames.end() && !t->second.empty() ? t->second : std::to_string(id);
            records.push_back(newSmlFolderRecord(plan.lostID, name, id, date));
            records.push_back(newSmlThreadRecord(3, id, plan.lostID, name));
            added += 2;
        }
    }
    return added;
}

// The volume name of the MDB (a Pascal string of at most 27 bytes).
std::string smlVolumeName(const EngineState& st)
{
    const size_t n = std::min<size_t>(st.volMDB.drVN[0], 27);
    return std::string(reinterpret_cast<const char*>(st.volMDB.drVN + 1), n);
}

} // namespace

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
    // Collisions are renamed before the sort drops records under equal keys;
    // the second pass counts valences without the dropped duplicates.
    mendSmlCatalog(records);
    sortSmlCatalogRecords(records);
    if (adoptSmlOrphans(records, st.volMDB.drLsMod, st.volMDB.drNxtCNID, smlVolumeName(st)) != 0) {
        // The folders made in the lost folder may meet names there.
        mendSmlCatalog(records);
        sortSmlCatalogRecords(records);
    }
    if (mendSmlCatalog(records) != 0)
        sortSmlCatalogRecords(records);
    countSmlCatalogRecords(records, counters);
    TreeShape shape;
    shape.nodeSize = 512;
    shape.totalNodes = nodesOfFile(st.volMDB.drCTFlSize, 512);
    shape.largeKeys = false;
    shape.variableIndexKeys = false;
    shape.maxKeyLength = kHFSCatalogMaxKeyLength;
    shape.clumpSize = st.catalog.header.clumpSize;
    BTHeaderRec header;
    if (const int r = packIntoPseudo(st, shape, records, header, writeSmlCatalogNodeRec))
        return r;
    adoptHeader(st.catalog, header);
    return 0;
}

} // namespace zk::engine
