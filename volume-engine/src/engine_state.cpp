/*
 * Sets up the engine's shared state with its diagnostic sink, and resetVolume clears the volume
 * fields, trees and journal data before the next volume is examined.
 */
#include "zk/engine/engine_state.h"

namespace zk::engine {

// exchange and disks both keep diag's address, so they report into this object's sink.
EngineState::EngineState() : exchange(nullptr, &diag)
{
    disks.setDiagSink(&diag);
}

void EngineState::resetVolume()
{
    gRepairCompleted = false;
    allocationBlockZero = 0;
    allocationBlockSize = 0;
    catalog.release();
    extents.release();
    catalog.working.clear();
    extents.working.clear();
    catalog.header = {};
    extents.header = {};
    catalog.headerNode = {};
    extents.headerNode = {};
    catalog.nodeSize = extents.nodeSize = 0;
    catalog.totalFileBlocks = extents.totalFileBlocks = 0;
    volMDB = {};
    altVolMDB = {};
    volHeader = {};
    altVolHeader = {};
    driveBlkSize = 0;
    dataOffsetHFSAlt = dataOffsetVolHeader = dataOffsetVolHeaderAlt = 0;
    journal = {};
    pending = {};
    volFD = 0;
}

} // namespace zk::engine
