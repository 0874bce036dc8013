// The catalogues of the Tests and Tools categories: one entry per job
// (name, icons, nibs, coordinator and stagehand class names, description)
// and one background entry per category. The Tools list follows the
// information dictionary's "ZKTools" gate words. Entries whose coordinator
// (or named stagehand) class is not part of this build are left out.
#pragma once

#include "zk/Value.h"

namespace zk::app {

namespace ZKCatalogues {

// The seven tests, in list order.
zk::Value testCatalogue();
zk::Value testBackgroundEntry();
// The tool candidates admitted by `tools` (an array of gate words), in
// table order; "Volume Cloning" needs a system of 10.5 or later.
zk::Value toolCatalogue(const zk::Value& tools);
zk::Value toolBackgroundEntry();

// The entries whose classes can be created by name.
zk::Value availableEntries(const zk::Value& entries);
bool isEntryAvailable(const zk::Value& entry);

} // namespace ZKCatalogues

} // namespace zk::app
