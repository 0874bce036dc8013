#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "zk/engine/bitmap_rebuild.h"
#include "zk/engine/btree_pack.h"
#include "zk/engine/catalog_load.h"
#include "zk/engine/engine_codes.h"
#include "zk/engine/engine_utilities.h"
#include "zk/engine/key_order.h"
#include "zk/engine/node_records.h"
#include "zk/engine/tree_rebuild.h"
#include "../node_walk.h"
#include "../orphan_plan.h"
#include "../tree_rebuild_common.h"

namespace zk::engine {

using namespace rebuild_detail;

namespace {

using detail::be16;
using detail::be32;

struct CatalogKey {
    uint32_t parentID = 0;
    std::u16string name;
    bool valid = false;
};

CatalogKey keyOf(const std::vector<uint8_t>& r)
{
    CatalogKey k;
    k.valid = readLrgCatalogKey(r.data(), r.size(), k.parentID, k.name);
    return k;
}

// Where a record's data begins: after the key length field and the key,
// padded to an even offset; a record too short for that answers its size.
size_t dataOffset(const std::vector<uint8_t>& r)
{
    if (r.size() < 2)
        return r.size();
    const size_t data = 2 + size_t(be16(r.data()));
    return std::min(data + data % 2, r.size());
}

} // namespace

size_t sortLrgCatalogRecords(std::vector<std::vector<uint8_t>>& records, bool caseSensitive)
{
    // The keys, read once into one arena of names; the records themselves
    // are moved only once, into their sorted places.
    struct Sorted {
        uint32_t parentID;
        uint32_t nameAt;
        uint32_t record;
        uint16_t nameLength;
    };
    std::vector<Sorted> keys;
    keys.reserve(records.size());
    std::u16string names, name;
    for (size_t i = 0; i < records.size(); ++i) {
        uint32_t parentID = 0;
        if (!readLrgCatalogKey(records[i].data(), records[i].size(), parentID, name))
            continue;
        keys.push_back({parentID, uint32_t(names.size()), uint32_t(i), uint16_t(name.size())});
        names += name;
    }
    const size_t malformed = records.size() - keys.size();
    auto view = [&](const Sorted& k) {
        return HFSPlusCatalogKeyView{k.parentID, std::u16string_view(names).substr(k.nameAt, k.nameLength)};
    };
    auto compare = [&](const Sorted& a, const Sorted& b) {
        return compareLrgCatRecs(view(a), view(b), caseSensitive);
    };
    // Stable: of records with equal keys, the first stored survives. Records
    // read from a sound leaf chain are in order already: one pass tells.
    const auto before = [&](const Sorted& a, const Sorted& b) { return compare(a, b) < 0; };
    if (!std::is_sorted(keys.begin(), keys.end(), before))
        std::stable_sort(keys.begin(), keys.end(), before);
    std::vector<std::vector<uint8_t>> sorted;
    sorted.reserve(keys.size());
    size_t dropped = malformed;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0 && compare(keys[i - 1], keys[i]) == 0) {
            ++dropped;
            continue;
        }
        sorted.push_back(std::move(records[keys[i].record]));
    }
    records.swap(sorted);
    return dropped;
}

size_t sortLrgExtentRecords(std::vector<std::vector<uint8_t>>& records)
{
    auto keyOfExtent = [](const std::vector<uint8_t>& r) {
        // keyLength(2) forkType(1) pad(1) fileID(4) startBlock(4)
        return ExtentKeyView{be32(r.data() + 4), r[2], be32(r.data() + 8)};
    };
    std::vector<std::vector<uint8_t>> ok;
    size_t dropped = 0;
    for (auto& r : records) {
        if (r.size() >= 12 + 64 && be16(r.data()) == 10)
            ok.push_back(std::move(r));
        else
            ++dropped;
    }
    std::stable_sort(ok.begin(), ok.end(), [&](const auto& a, const auto& b) {
        return compareLrgExtRecs(keyOfExtent(a), keyOfExtent(b)) < 0;
    });
    records.clear();
    for (auto& r : ok) {
        if (!records.empty() && compareLrgExtRecs(keyOfExtent(records.back()), keyOfExtent(r)) == 0) {
            ++dropped;
            continue;
        }
        r.resize(12 + 64);
        records.push_back(std::move(r));
    }
    return dropped;
}

void countLrgCatalogRecords(const std::vector<std::vector<uint8_t>>& records,
                            RebuildCounters& c)
{
    c = RebuildCounters{};
    for (const auto& r : records) {
        const size_t data = dataOffset(r);
        if (data + 2 > r.size())
            continue;
        const int16_t type = static_cast<int16_t>(be16(r.data() + data));
        switch (type) {
        case 1: ++c.catalogFolderRecord; break;
        case 2: ++c.catalogFileRecord; break;
        case 3: ++c.catalogFolderThreadRecord; break;
        case 4: ++c.catalogFileThreadRecord; break;
        default: break;
        }
        if ((type == 1 || type == 2) && data + 12 <= r.size())
            c.maxCNID = std::max(c.maxCNID, be32(r.data() + data + 8));
    }
}

size_t fixLrgFolderCounts(std::vector<std::vector<uint8_t>>& records, bool hfsx)
{
    struct Children {
        uint32_t all = 0, folders = 0;
    };
    std::unordered_map<uint32_t, Children> children;
    for (const auto& r : records) {
        const size_t data = dataOffset(r);
        if (r.size() < 6 || data + 2 > r.size())
            continue;
        const uint16_t type = be16(r.data() + data);
        if (type != 1 && type != 2)
            continue;
        Children& c = children[be32(r.data() + 2)];
        ++c.all;
        if (type == 1)
            ++c.folders;
    }
    size_t changed = 0;
    for (auto& r : records) {
        const size_t data = dataOffset(r);
        if (data + 88 > r.size() || be16(r.data() + data) != 1)
            continue;
        uint8_t* folder = r.data() + data;
        const auto it = children.find(be32(folder + 8));
        const Children c = it == children.end() ? Children{} : it->second;
        const uint32_t oldValence = be32(folder + 4);
        const uint16_t oldFlags = be16(folder + 2);
        const uint32_t oldCount = be32(folder + 84);
        uint16_t flags = oldFlags;
        if (hfsx)
            flags |= kHFSHasFolderCountMask;
        const auto put32 = [](uint8_t* p, uint32_t v) {
            p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
        };
        put32(folder + 4, c.all);
        folder[2] = uint8_t(flags >> 8);
        folder[3] = uint8_t(flags);
        if (flags & kHFSHasFolderCountMask)
            put32(folder + 84, c.folders);
        if (oldValence != c.all || oldFlags != flags || be32(folder + 84) != oldCount)
            ++changed;
    }
    return changed;
}

namespace {

void putBE16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

void putBE32(std::vector<uint8_t>& v, uint32_t x)
{
    putBE16(v, uint16_t(x >> 16));
    putBE16(v, uint16_t(x));
}

// Key of (parent, name) as a leaf key: key length, parent ID, name.
std::vector<uint8_t> catalogKey(uint32_t parentID, std::u16string_view name)
{
    std::vector<uint8_t> k;
    putBE16(k, uint16_t(6 + 2 * name.size()));
    putBE32(k, parentID);
    putBE16(k, uint16_t(name.size()));
    for (char16_t u : name)
        putBE16(k, uint16_t(u));
    return k;
}

// A new folder record (valence counted later; every date `date`).
std::vector<uint8_t> newFolderRecord(uint32_t parentID, std::u16string_view name, uint32_t id,
                                     uint32_t date)
{
    std::vector<uint8_t> rec = catalogKey(parentID, name);
    putBE16(rec, 1);           // folder record
    putBE16(rec, 0);           // flags
    putBE32(rec, 0);           // valence
    putBE32(rec, id);
    for (int i = 0; i < 5; ++i)
        putBE32(rec, date);    // create, content, attribute, access, backup
    rec.resize(rec.size() + 16 + 16 + 16 + 4 + 4, 0);
    return rec;
}

// A new thread record (type 3 folder, 4 file) of item `id`.
std::vector<uint8_t> newThreadRecord(uint16_t type, uint32_t id, uint32_t parentID,
                                     std::u16string_view name)
{
    std::vector<uint8_t> rec = catalogKey(id, {});
    putBE16(rec, type);
    putBE16(rec, 0);
    putBE32(rec, parentID);
    putBE16(rec, uint16_t(name.size()));
    for (char16_t u : name)
        putBE16(rec, uint16_t(u));
    return rec;
}

} // namespace

size_t addMissingLrgRecords(std::vector<std::vector<uint8_t>>& records, uint32_t date)
{
    struct Named {
        uint32_t parentID = 0;
        std::u16string name;
    };
    std::unordered_map<uint32_t, Named> folders, files, folderThreads, fileThreads;
    std::vector<std::pair<size_t, uint32_t>> threads;   // record index, item ID
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        uint32_t parentID;
        std::u16string name;
        if (!readLrgCatalogKey(r.data(), r.size(), parentID, name))
            continue;
        size_t data = dataOffset(r);
        if (data + 2 > r.size())
            continue;
        const uint16_t type = be16(r.data() + data);
        if ((type == 1 || type == 2) && data + 12 <= r.size()) {
            (type == 1 ? folders : files)[be32(r.data() + data + 8)] = {parentID, name};
        } else if ((type == 3 || type == 4) && data + 10 <= r.size()) {
            const size_t units = std::min<size_t>(be16(r.data() + data + 8), 255);
            Named n{be32(r.data() + data + 4), {}};
            for (size_t u = 0; u < units && data + 12 + 2 * u <= r.size(); ++u)
                n.name.push_back(char16_t(be16(r.data() + data + 10 + 2 * u)));
            (type == 3 ? folderThreads : fileThreads)[parentID] = std::move(n);
            threads.emplace_back(i, parentID);
        }
    }
    size_t added = 0;
    // A thread that disagrees with its item's own record (damage in its
    // name or parent) would leave the item, and a folder's children, out of
    // reach by path: the record wins and the thread is written from it.
    for (const auto& [index, id] : threads) {
        size_t data = dataOffset(records[index]);
        const bool folderThread = be16(records[index].data() + data) == 3;
        const auto& items = folderThread ? folders : files;
        auto& itemThreads = folderThread ? folderThreads : fileThreads;
        const auto item = items.find(id);
        Named& thread = itemThreads[id];
        if (item == items.end() ||
            (thread.parentID == item->second.parentID && thread.name == item->second.name))
            continue;
        records[index] = newThreadRecord(folderThread ? 3 : 4, id, item->second.parentID,
                                         item->second.name);
        thread = item->second;
        ++added;
    }
    auto addThread = [&](uint32_t id, const Named& n, uint16_t type) {
        records.push_back(newThreadRecord(type, id, n.parentID, n.name));
        ++added;
    };
    // A folder or file without its thread gets one from its key.
    for (const auto& [id, n] : folders)
        if (!folderThreads.count(id))
            addThread(id, n, 3);
    for (const auto& [id, n] : files)
        if (!fileThreads.count(id))
            addThread(id, n, 4);
    // A folder whose record is lost but whose thread survives is made again
    // where the thread says, with the thread's name and the key's parent.
    for (const auto& [id, n] : folderThreads) {
        if (folders.count(id) || n.name.empty() || n.parentID == 0 || id < 2)
            continue;
        records.push_back(newFolderRecord(n.parentID, n.name, id, date));
        ++added;
    }
    // A file thread whose file record is lost names nothing: it goes.
    const size_t before = records.size();
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const std::vector<uint8_t>& r) {
                                     uint32_t parentID;
                                     std::u16string name;
                                     if (!readLrgCatalogKey(r.data(), r.size(), parentID, name) ||
                                         !name.empty())
                                         return false;
                                     size_t data = dataOffset(r);
                                     return data + 2 <= r.size() && be16(r.data() + data) == 4 &&
                                            !files.count(parentID);
                                 }),
                  records.end());
    return added + (before - records.size());
}

size_t adoptLrgOrphans(std::vector<std::vector<uint8_t>>& records, uint32_t date,
                       uint32_t nextCatalogID, std::u16string_view volumeName,
                       uint32_t* lostFolderID)
{
    if (lostFolderID)
        *lostFolderID = 0;
    struct Thread {
        uint32_t parentID = 0;
        std::u16string name;
    };
    std::unordered_set<uint32_t> folders;
    std::unordered_map<uint32_t, Thread> folderThreads;  // folder ID -> thread
    std::vector<uint32_t> parents, threadIDs;            // key parents of folders and files
    uint32_t highest = 15;
    for (const auto& r : records) {
        uint32_t parentID;
        std::u16string name;
        if (!readLrgCatalogKey(r.data(), r.size(), parentID, name))
            continue;
        const size_t data = dataOffset(r);
        if (data + 2 > r.size())
            continue;
        const uint16_t type = be16(r.data() + data);
        if ((type == 1 || type == 2) && data + 12 <= r.size()) {
            const uint32_t id = be32(r.data() + data + 8);
            if (type == 1)
                folders.insert(id);
            parents.push_back(parentID);
            highest = std::max({highest, id, parentID});
        } else if (type == 3 && data + 10 <= r.size()) {
            Thread t{be32(r.data() + data + 4), {}};
            const size_t units = std::min<size_t>(be16(r.data() + data + 8), 255);
            for (size_t i = 0; i < units && data + 12 + 2 * i <= r.size(); ++i)
                t.name.push_back(char16_t(be16(r.data() + data + 10 + 2 * i)));
            folderThreads[parentID] = std::move(t);
            threadIDs.push_back(parentID);
            highest = std::max(highest, parentID);
        }
    }
    // Folders to make again: every parent that is gone, and every folder
    // whose thread survives but cannot place it (no parent or no name).
    const OrphanPlan plan = planOrphans(folders, parents, threadIDs, highest, nextCatalogID);
    const std::vector<uint32_t>& gone = plan.gone;
    const bool rootGone = plan.rootGone;
    if (gone.empty() && !rootGone)
        return 0;

    // The threads of the folders made here are written anew.
    std::vector<uint32_t> remade = gone;
    if (rootGone)
        remade.push_back(kRootFolderID);
    std::sort(remade.begin(), remade.end());
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const std::vector<uint8_t>& r) {
                                     uint32_t parentID;
                                     std::u16string name;
                                     if (!readLrgCatalogKey(r.data(), r.size(), parentID, name) ||
                                         !name.empty())
                                         return false;
                                     const size_t data = dataOffset(r);
                                     return data + 2 <= r.size() && be16(r.data() + data) == 3 &&
                                            std::binary_search(remade.begin(), remade.end(),
                                                               parentID);
                                 }),
                  records.end());
    size_t added = 0;
    if (rootGone) {
        const std::u16string_view name = volumeName.empty() ? std::u16string_view(u"untitled")
                                                            : volumeName.substr(0, 255);
        records.push_back(newFolderRecord(kRootParentID, name, kRootFolderID, date));
        records.push_back(newThreadRecord(3, kRootFolderID, kRootParentID, name));
        added += 2;
    }
    if (!gone.empty()) {
        // One lost folder in the root, numbered after every ID the catalog
        // knows and the header hands out; each folder made again goes into
        // it under its thread's name (its ID when the thread has none), so
        // its children keep their parent and their threads stay true.
        const uint32_t lost = plan.lostID;
        const std::u16string lostName(kLostFolderName.begin(), kLostFolderName.end());
        records.push_back(newFolderRecord(kRootFolderID, lostName, lost, date));
        records.push_back(newThreadRecord(3, lost, kRootFolderID, lostName));
        added += 2;
        for (uint32_t id : gone) {
            std::u16string name;
            const auto t = folderThreads.find(id);
            if (t != folderThreads.end() && !t->second.name.empty())
                name = t->second.name;
            else {
                const std::string digits = std::to_string(id);
                name.assign(digits.begin(), digits.end());
            }
            records.push_back(newFolderRecord(lost, name, id, date));
            records.push_back(newThreadRecord(3, id, lost, name));
            added += 2;
        }
        if (lostFolderID)
            *lostFolderID = lost;
    }
    return added;
}

size_t renameLrgCollisions(std::vector<std::vector<uint8_t>>& records, bool caseSensitive)
{
    struct Item {
        size_t index;
        CatalogKey key;
        uint32_t cnid;
    };
    std::vector<Item> items;
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        CatalogKey k = keyOf(r);
        const size_t data = k.valid ? dataOffset(r) : 0;
        if (!k.valid || data + 12 > r.size())
            continue;
        const uint16_t type = be16(r.data() + data);
        if (type == 1 || type == 2)
            items.push_back({i, std::move(k), be32(r.data() + data + 8)});
    }
    auto compare = [&](const CatalogKey& a, const CatalogKey& b) {
        return compareLrgCatRecs({a.parentID, a.name}, {b.parentID, b.name}, caseSensitive);
    };
    std::stable_sort(items.begin(), items.end(),
                     [&](const Item& a, const Item& b) { return compare(a.key, b.key) < 0; });
    std::unordered_map<uint32_t, std::u16string> renamed;
    for (size_t i = 1; i < items.size(); ++i) {
        size_t first = i - 1;
        while (i < items.size() && compare(items[first].key, items[i].key) == 0) {
            const Item& it = items[i];
            // The same item twice is a duplicate (dropped by the sort); a
            // different file or folder under the same name is kept, renamed.
            if (it.cnid != items[first].cnid && !renamed.count(it.cnid)) {
                const std::string suffix = " " + std::to_string(it.cnid);
                std::u16string name = it.key.name.substr(0, 255 - suffix.size());
                name.append(suffix.begin(), suffix.end());
                auto& r = records[it.index];
                std::vector<uint8_t> rec = catalogKey(it.key.parentID, name);
                rec.insert(rec.end(), r.begin() + long(dataOffset(r)), r.end());
                r = std::move(rec);
                renamed[it.cnid] = std::move(name);
            }
            ++i;
        }
    }
    // Threads follow their records' new names.
    for (auto& r : records) {
        CatalogKey k = keyOf(r);
        const size_t data = k.valid ? dataOffset(r) : 0;
        if (!k.valid || !k.name.empty() || data + 10 > r.size())
            continue;
        const uint16_t type = be16(r.data() + data);
        const auto it = renamed.find(k.parentID);
        if ((type != 3 && type != 4) || it == renamed.end())
            continue;
        std::vector<uint8_t> rec(r.begin(), r.begin() + long(data) + 8);
        putBE16(rec, uint16_t(it->second.size()));
        for (char16_t u : it->second)
            putBE16(rec, uint16_t(u));
        r = std::move(rec);
    }
    return renamed.size();
}

size_t mendLrgFileModes(std::vector<std::vector<uint8_t>>& records)
{
    constexpr uint16_t kTypeMask = 0xF000, kRegular = 0x8000;
    constexpr uint16_t kHasLinkChain = 0x0020;
    auto validType = [](uint16_t type) {
        switch (type) {
        case 0x0000: // no BSD information
        case 0x1000: // FIFO
        case 0x2000: // character device
        case 0x6000: // block device
        case 0x8000: // regular file
        case 0xA000: // symbolic link
        case 0xC000: // socket
        case 0xE000: // whiteout
            return true;
        default:
            return false;
        }
    };
    size_t changed = 0;
    for (auto& rec : records) {
        if (rec.size() < 8)
            continue;
        size_t data = dataOffset(rec);
        if (data + 248 > rec.size() || be16(rec.data() + data) != 2)
            continue;   // not a whole file record
        uint8_t* file = rec.data() + data;
        bool mended = false;
        uint16_t mode = be16(file + 42);
        if (!validType(mode & kTypeMask)) {
            mode = uint16_t(kRegular | (mode & ~kTypeMask));
            file[42] = uint8_t(mode >> 8), file[43] = uint8_t(mode);
            mended = true;
        }
        // Hard links keep their counts: a link chain, or an inode of the
        // private folder ("iNode" names), or a link file ('hlnk').
        const uint16_t nameLength = be16(rec.data() + 6);
        const bool inodeName = nameLength >= 5 && 8 + 10 <= rec.size() && rec[9] == 'i' && rec[11] == 'N' &&
                               rec[13] == 'o' && rec[15] == 'd' && rec[17] == 'e' && rec[8] == 0;
        const bool hardLink = (be16(file + 2) & kHasLinkChain) != 0 || inodeName ||
                              std::memcmp(file + 48, "hlnk", 4) == 0;
        const uint32_t links = be32(file + 44);
        if ((mode & kTypeMask) == kRegular && !hardLink && links > 1) {
            file[44] = 0, file[45] = 0, file[46] = 0, file[47] = 1;
            mended = true;
        }
        changed += mended;
    }
    return changed;
}

size_t clampLrgForks(std::vector<std::vector<uint8_t>>& records,
                     const std::vector<std::vector<uint8_t>>& overflow, uint32_t blockSize,
                     std::vector<bool>* used, uint32_t volumeBlocks)
{
    auto put32 = [](uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
    };
    // Overflow runs by (file ID, fork type), in key order already.
    std::unordered_map<uint64_t, std::vector<size_t>> runs;
    for (size_t i = 0; i < overflow.size(); ++i)
        if (overflow[i].size() >= 76)
            runs[(uint64_t(be32(overflow[i].data() + 4)) << 8) | overflow[i][2]].push_back(i);
    if (used) {
        // The tree files' own overflow records are not the catalog's.
        used->assign(overflow.size(), false);
        for (size_t i = 0; i < overflow.size(); ++i)
            (*used)[i] = overflow[i].size() >= 76 && be32(overflow[i].data() + 4) < kFirstUserID;
    }
    size_t changed = 0;
    for (auto& r : records) {
        size_t data = dataOffset(r);
        if (data + 248 > r.size() || be16(r.data() + data) != 2)
            continue;
        uint8_t* file = r.data() + data;
        const uint32_t fileID = be32(file + 8);
        for (auto [forkAt, forkType] : {std::pair<size_t, uint8_t>{88, 0x00}, {168, 0xFF}}) {
            uint8_t* fork = file + forkAt;
            uint32_t total = be32(fork + 12);
            const uint64_t logicalBefore = (uint64_t(be32(fork)) << 32) | be32(fork + 4);
            // Blocks reachable in file order: inline extents (up to the first
            // empty one, or one that leaves the volume: what follows is no
            // extent of the fork), then overflow records that start where
            // the file has got to.
            uint64_t have = 0;
            bool inlineChanged = false;
            for (int i = 0; i < 8; ++i) {
                uint8_t* e = fork + 16 + 8 * i;
                const uint32_t c = be32(e + 4);
                const bool outside = volumeBlocks != 0 && uint64_t(be32(e)) + c > volumeBlocks;
                if (c == 0 || outside) {
                    for (int j = i; j < 8; ++j)
                        inlineChanged |= be32(fork + 16 + 8 * j) != 0 || be32(fork + 20 + 8 * j) != 0;
                    std::memset(e, 0, size_t(8 * (8 - i)));
                    break;
                }
                if (have + c > total) {
                    // Extents past the fork's blocks: cut where it ends.
                    put32(e + 4, uint32_t(total - have));
                    std::memset(e + 8, 0, size_t(8 * (7 - i)));
                    have = total;
                    inlineChanged = true;
                    break;
                }
                have += c;
            }
            // No fork holds more bytes than its blocks.
            if (logicalBefore > uint64_t(total) * blockSize) {
                const uint64_t bytes = uint64_t(total) * blockSize;
                put32(fork, uint32_t(bytes >> 32));
                put32(fork + 4, uint32_t(bytes));
                inlineChanged = true;
            }
            if (inlineChanged)
                ++changed;
            if (have < total) {
                const auto it = runs.find((uint64_t(fileID) << 8) | forkType);
                if (it != runs.end())
                    for (const size_t index : it->second) {
                        const uint8_t* e = overflow[index].data();
                        if (have >= total || be32(e + 8) != have)
                            break;
                        if (used)
                            (*used)[index] = true;
                        for (int i = 0; i < 8; ++i) {
                            const uint32_t c = be32(e + 12 + 8 * i + 4);
                            if (c == 0)
                                break;
                            have += c;
                        }
                    }
            }
            if (have >= total)
                continue;
            // Keep what the extents really hold: blocks, and bytes within them.
            const uint64_t logical = (uint64_t(be32(fork)) << 32) | be32(fork + 4);
            const uint64_t bytes = std::min<uint64_t>(logical, have * uint64_t(blockSize));
            put32(fork, uint32_t(bytes >> 32));
            put32(fork + 4, uint32_t(bytes));
            put32(fork + 12, uint32_t(have));
            ++changed;
        }
    }
    return changed;
}

namespace {

// The volume name a wrapper keeps (empty without a wrapper), for a root
// folder that must be made again.
std::u16string wrapperVolumeName(const EngineState& st)
{
    if (st.volMDB.drSigWord != kHFSSigWord)
        return {};
    HFSUniStr255 u{};
    mergeToUniStr255(u, st.volMDB.drVN);
    return std::u16string(u.unicode, u.unicode + std::min<size_t>(u.length, 255));
}

int packLrgCatalogTree(EngineState& st, std::vector<std::vector<uint8_t>>& records,
                       RebuildCounters& counters)
{
    // A load that kept no record at all has nothing to rebuild from: a new
    // catalog of a root folder alone would lose every file.
    if (records.empty())
        return kRebuildCannotOpen;
    const bool hfsx = st.volHeader.signature == kHFSXSigWord;
    const bool caseSensitive = catalogIsCaseSensitive(st);
    renameLrgCollisions(records, caseSensitive);
    sortLrgCatalogRecords(records, caseSensitive);
    if (addMissingLrgRecords(records, st.volHeader.modifyDate) != 0)
        sortLrgCatalogRecords(records, caseSensitive);
    if (adoptLrgOrphans(records, st.volHeader.modifyDate, st.volHeader.nextCatalogID,
                        wrapperVolumeName(st)) != 0) {
        // The folders made in the lost folder may meet names there.
        renameLrgCollisions(records, caseSensitive);
        sortLrgCatalogRecords(records, caseSensitive);
    }
    fixLrgFolderCounts(records, hfsx);
    {
        // Forks whose blocks the (new) extents tree no longer holds are cut
        // to what is left, so no file claims blocks it has no extents for.
        std::vector<std::vector<uint8_t>> overflow;
        const bool was = st.usePseudo;
        st.usePseudo = true;
        const int r = collectLrgLeafRecords(st, false, overflow);
        st.usePseudo = was;
        if (r != 0)
            return r;
        std::vector<bool> used;
        clampLrgForks(records, overflow, st.volHeader.blockSize, &used, st.volHeader.totalBlocks);
        // Overflow records no fork reaches (their file is gone, or they lie
        // past where the fork now ends) would keep blocks no file owns: the
        // extents tree is written again without them.
        if (std::find(used.begin(), used.end(), false) != used.end()) {
            std::vector<std::vector<uint8_t>> reached;
            for (size_t i = 0; i < overflow.size(); ++i)
                if (used[i])
                    reached.push_back(std::move(overflow[i]));
            if (const int r = writeLrgExtentsTree(st, std::move(reached)))
                return r;
        }
    }
    mendLrgFileModes(records);
    countLrgCatalogRecords(records, counters);

    TreeShape shape;
    shape.nodeSize = treeNodeSize(st.catalog.header.nodeSize, 4096);
    shape.totalNodes = nodesOfFile(st.volHeader.catalogFile.logicalSize, shape.nodeSize);
    shape.largeKeys = true;
    shape.variableIndexKeys = true;
    shape.maxKeyLength = 516;
    shape.clumpSize = st.catalog.header.clumpSize;
    shape.btreeType = 0;
    shape.keyCompareType = hfsx ? (caseSensitive ? 0xBC : 0xCF) : 0;
    shape.attributes = kBTBigKeysMask | kBTVariableIndexKeysMask;
    BTHeaderRec header;
    if (const int r = packIntoPseudo(st, shape, records, header, writeLrgCatalogNodeRec, true))
        return r;
    adoptHeader(st.catalog, header);
    return 0;
}

} // namespace

int writeLrgCatalogTree(EngineState& st, std::vector<std::vector<uint8_t>> records,
                        RebuildCounters& counters)
{
    // Every pass holds the whole catalog in memory: running out of it ends
    // the rebuild with -108, never with a tree that lacks what did not fit.
    try {
        return packLrgCatalogTree(st, records, counters);
    } catch (const std::bad_alloc&) {
        return kMemoryFull;
    }
}

int writeLrgExtentsTree(EngineState& st, std::vector<std::vector<uint8_t>> records)
{
    sortLrgExtentRecords(records);
    TreeShape shape;
    shape.nodeSize = treeNodeSize(st.extents.header.nodeSize, 4096);
    shape.totalNodes = nodesOfFile(st.volHeader.extentsFile.logicalSize, shape.nodeSize);
    shape.largeKeys = true;
    shape.variableIndexKeys = false;
    shape.maxKeyLength = 10;
    shape.clumpSize = st.extents.header.clumpSize;
    shape.attributes = kBTBigKeysMask;
    BTHeaderRec header;
    if (const int r = packIntoPseudo(st, shape, records, header, writeLrgExtentNodeRecord))
        return r;
    adoptHeader(st.extents, header);
    return 0;
}

int collectLrgLeafRecords(EngineState& st, bool catalog, std::vector<std::vector<uint8_t>>& out)
{
    out.clear();
    if (!catalog && (st.extents.header.leafRecords == 0 || st.extents.header.firstLeafNode == 0))
        return 0;  // an empty extents tree
    return walkLrgLeaves(st, catalog, [&](uint32_t, const std::vector<uint8_t>& node,
                                          const std::vector<NodeRecord>& records) {
        for (const NodeRecord& rec : records) {
            if (size_t(rec.offset) + rec.length > node.size())
                return kBadRecordOffsets;
            std::vector<uint8_t> bytes(node.begin() + rec.offset,
                                       node.begin() + rec.offset + rec.length);
            if (bytes.size() % 2)
                bytes.push_back(0);
            out.push_back(std::move(bytes));
        }
        return 0;
    });
}

int loadLrgStoreRecords(EngineState& st, bool catalog, std::vector<std::vector<uint8_t>>& out)
{
    out.clear();
    auto ld = std::make_unique<CatalogLoad>();
    ld->configureStores(st, "");
    // The leaf chain first; node by node when the chain is broken.
    // A chain that fails, or gives fewer catalog records than the header
    // counts (a first leaf of 0, a chain cut short), is read again node by
    // node; the fuller load wins.
    const uint32_t headerRecords = catalog ? st.catalog.header.leafRecords : 0;
    auto salvaged = [&](auto loadChain, auto loadNodes) {
        int r = loadChain(*ld);
        if ((r != 0 && r != kUserStopped) ||
            (r == 0 && ld->catalogStore.catalogRecordCount() < headerRecords)) {
            auto salvage = std::make_unique<CatalogLoad>();
            salvage->configureStores(st, "");
            const int s2 = loadNodes(*salvage);
            if (r != 0 || (s2 == 0 && salvage->catalogStore.catalogRecordCount() >
                                          ld->catalogStore.catalogRecordCount())) {
                ld = std::move(salvage);
                r = s2;
            }
        }
        return r;
    };
    if (catalog) {
        const int r = salvaged([&](CatalogLoad& l) { return loadLrgCatalogLeafRecords(st, l); },
                               [&](CatalogLoad& l) { return loadLrgCatalogBadLeafRecords(st, l); });
        if (r != 0)
            return r;
        const CatalogRecordStore& store = ld->catalogStore;
        CatalogRecordBuffer b;
        for (size_t i = 0; i < store.catalogRecordCount(); ++i) {
            if (const int rr = store.read(i, b))
                return rr;
            const size_t keyBytes = std::min<size_t>(2 + b.keyLength(), kCatalogKeyArea);
            const size_t dataBytes = catalogDataSize(b);
            if (keyBytes < 8 || dataBytes == 0)
                continue;  // unknown record types are dropped
            std::vector<uint8_t> rec(b.key, b.key + keyBytes);
            if (rec.size() % 2)
                rec.push_back(0);
            rec.insert(rec.end(), b.data, b.data + dataBytes);
            out.push_back(std::move(rec));
        }
        return 0;
    }
    const int r = salvaged([&](CatalogLoad& l) { return loadLrgExtentLeafRecords(st, l, nullptr); },
                           [&](CatalogLoad& l) { return loadLrgExtentBadLeafRecords(st, l); });
    if (r != 0)
        return r;
    for (size_t i = 0; i < ld->extentStore.extentRecordCount(); ++i) {
        const uint8_t* item = ld->extentStore.item(i);
        out.emplace_back(item, item + kExtentItemSize);
    }
    return 0;
}

void trimLrgCatalogRecords(std::vector<std::vector<uint8_t>>& records)
{
    for (auto& rec : records) {
        const size_t data = dataOffset(rec);
        if (data + 2 > rec.size())
            continue;
        size_t size = 0;
        switch (be16(rec.data() + data)) {
        case 1: size = 88; break;
        case 2: size = 248; break;
        case 3:
        case 4:
            if (data + 10 <= rec.size())
                size = 10 + 2 * size_t(be16(rec.data() + data + 8));
            break;
        default: break;
        }
        if (size != 0 && data + size <= rec.size()) {
            rec.resize(data + size);
            if (rec.size() % 2)
                rec.push_back(0);
        }
    }
}

int rebuildLrgExtents(EngineState& st, bool scavenge)
{
    std::vector<std::vector<uint8_t>> records;
    int r = scavenge ? loadLrgStoreRecords(st, false, records)
                     : collectLrgLeafRecords(st, false, records);
    if (r != 0)
        return r;
    return writeLrgExtentsTree(st, std::move(records));
}

int rebuildLrgCatalog(EngineState& st, bool scavenge, RebuildCounters& counters)
{
    std::vector<std::vector<uint8_t>> records;
    if (scavenge) {
        if (const int r = loadLrgStoreRecords(st, true, records))
            return r;
        return writeLrgCatalogTree(st, std::move(records), counters);
    }
    if (const int r = collectLrgLeafRecords(st, true, records))
        return r;
    trimLrgCatalogRecords(records);
    return writeLrgCatalogTree(st, std::move(records), counters);
}

int rebuildLrgBitmapIntoPseudo(EngineState& st)
{
    // The new catalog and extents trees are read from the pseudo drive; the
    // attributes tree is not rebuilt and stays on the volume, so its forks are
    // marked with the pseudo drive off.
    const bool was = st.usePseudo;
    const HFSPlusForkData attributes = st.volHeader.attributesFile;
    st.volHeader.attributesFile = HFSPlusForkData{};
    st.usePseudo = true;
    VolumeBitmap bitmap;
    int r = rebuildLrgVolBitmap(st, bitmap, false);
    st.volHeader.attributesFile = attributes;
    if (r == 0) {
        for (const HFSPlusExtentDescriptor& d : attributes.extents) {
            if (d.blockCount == 0)
                break;
            if ((r = setBits(bitmap, d.startBlock, d.blockCount)) != 0)
                break;
        }
    }
    if (r == 0) {
        st.usePseudo = false;
        r = setVolBitsLrgAttributes(st, bitmap);
        st.usePseudo = true;
    }
    if (r == 0)
        r = writeLrgVolBitmap(st, bitmap);
    st.usePseudo = was;
    return r;
}

RebuildEngines lrgRebuildEngines()
{
    RebuildEngines e;
    e.rebuildExtents = rebuildLrgExtents;
    e.rebuildCatalog = rebuildLrgCatalog;
    e.rebuildBitmap = rebuildLrgBitmapIntoPseudo;
    return e;
}

} // namespace zk::engine
