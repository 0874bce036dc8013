// Which folders a catalog rebuild must make again so that every folder and
// file has a parent, and the ID of the lost folder that takes them. Shared by
// the HFS Plus and HFS catalog rebuilds, which differ only in how they read
// and write the records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zk/engine/tree_rebuild.h"

namespace zk::engine::rebuild_detail {

struct OrphanPlan {
    bool rootGone = false;        // the root folder has no record
    std::vector<uint32_t> gone;   // folders (IDs of 16 and up) to make in the lost folder, ascending
    uint32_t lostID = 0;          // the lost folder's ID; 0 when `gone` is empty
};

// folders: the IDs of the folder records; parents: the key parents of the
// folder and file records; threadIDs: the folders that have a folder thread;
// highest: the largest ID the catalog knows (record, parent or thread).
// A folder is made again when a record names it as parent, or a thread
// survives for it, but it has no record. The lost folder is numbered after
// every known ID, or nextCatalogID when that is higher and still usable.
inline OrphanPlan planOrphans(const std::unordered_set<uint32_t>& folders,
                              const std::vector<uint32_t>& parents,
                              const std::vector<uint32_t>& threadIDs, uint32_t highest,
                              uint32_t nextCatalogID)
{
    OrphanPlan plan;
    for (uint32_t p : parents)
        if (p >= kFirstUserID && !folders.count(p))
            plan.gone.push_back(p);
    for (uint32_t id : threadIDs)
        if (id >= kFirstUserID && !folders.count(id))
            plan.gone.push_back(id);
    std::sort(plan.gone.begin(), plan.gone.end());
    plan.gone.erase(std::unique(plan.gone.begin(), plan.gone.end()), plan.gone.end());
    plan.rootGone = !folders.count(kRootFolderID);
    if (!plan.gone.empty()) {
        plan.lostID = std::max<uint32_t>(highest, kFirstUserID - 1) + 1;
        if (nextCatalogID > plan.lostID && nextCatalogID < 0xFFFFFF00u)
            plan.lostID = nextCatalogID;
    }
    return plan;
}

} // namespace zk::engine::rebuild_detail
