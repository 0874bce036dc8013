// The volume structures test of the function-code command line (code 0).
#pragma once

#include <cstdint>
#include <string>

#include "zk/engine/catalog_load.h"
#include "zk/engine/engine_state.h"

namespace catwright {

// Runs steps 1 to 8 on the device, opening and closing the volume around
// each, read-only: 0 when every step passed, the first failing step's code,
// -1 when the caller stopped, the open's code, or the first positive status
// a step gave (a finding that is no failure) when none failed. The exchange
// of the run must be configured.
int16_t DoVolumeStructuresTest(zk::engine::EngineState& st, const std::string& devicePath);

// One step for an open volume of each kind.
int StructuresForHFSPlus(zk::engine::EngineState& st, zk::engine::CatalogLoad& ld, int step);
int StructuresForHFS(zk::engine::EngineState& st, zk::engine::CatalogLoad& ld, int step);

} // namespace catwright
