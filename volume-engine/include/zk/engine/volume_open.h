// Volume open and header validation.
//
// Opens the device named in the run's action record, decides the volume kind
// (HFS, HFS Plus, HFS Plus in an HFS wrapper), finds and checks the primary
// and alternate headers against each other and the device size, and loads
// the B-tree headers and extent tables of the extents and catalog files. In
// test mode every inconsistency is a failure with its own code; in rebuild
// mode (st.rebuildModeActive) it is mended in memory. Opening never writes a
// byte to the volume: repairs that must reach the disk are recorded in
// st.pending for the commit.
#pragma once

#include <cstdint>

#include "zk/engine/engine_state.h"

namespace zk::engine {

int initializeBuffer(EngineState& st, bool keepVolumeKind, bool openForWriting);
int disposeBuffer(EngineState& st);

int validateHFSPlusVolHeader(EngineState& st);
int validateHFSMDB(EngineState& st);
int locateHFSPlus(EngineState& st);
int validateVolMDBFields(EngineState& st);
int validateVolHeaderFields(EngineState& st);
void getDefaultParameters(EngineState& st);
// The extents and catalog files' first sectors hold header nodes: 0 or -3.
int checkLrgHeadersExist(EngineState& st);
int checkSmlHeadersExist(EngineState& st);
void getDefaultPlusParameters(EngineState& st, uint32_t blockSize);

// A valid HFS Plus allocation block size: a power of two from 512 to 1 MiB.
bool validPlusBlockSize(uint32_t blockSize);
// A valid HFS allocation block size: a non-zero multiple of 512.
bool validHFSBlockSize(uint32_t blockSize);

} // namespace zk::engine
