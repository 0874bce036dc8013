// Pseudo drive: the image that a rebuild writes its new directory structures
// into before anything reaches the volume.
//
// The image holds, one after the other, the volume's front area, allocation
// bitmap, extents overflow file, startup file and catalog file, each file's
// blocks in file order. It lives in memory, or, when it is larger than the
// memory limit allows, in a private work file on a local disk (never on the
// volume under repair: a damaged bitmap may call live data free).
#pragma once

#include <cstdint>
#include <vector>

#include "zk/engine/engine_state.h"

namespace zk::engine {

// Largest in-memory pseudo drive: 2^23 sectors (4 GiB) or more never fits.
constexpr uint64_t kPseudoMemoryLimitSectors = uint64_t(1) << 23;

// Fills st.configRec for the volume just opened and answers the image size in
// sectors (0 when the geometry is unusable). Looks for no work space: both
// work-space locations are left 0.
uint64_t rbvGetVolumeDirStructSize(EngineState& st);

// The same computation for the read-only structures test; frontStart stays 0
// on plain HFS Plus volumes.
uint64_t vsGetVolumeDirStructSize(EngineState& st);

// The highest run of `needBlocks` free blocks that ends below block `limit`
// in a bitmap (bit n = block n, most significant bit first, set = in use),
// walked downward from limit - 1 to 1. Answers the run's first block, or 0
// when there is none (or need or limit is 0, or limit passes the bitmap).
uint64_t findFreeRun(const std::vector<uint8_t>& bits, uint64_t needBlocks, uint64_t limit);

// Sectors to whole allocation blocks of B sectors, rounded up.
inline uint64_t sectorsToBlocks(uint64_t sectors, uint64_t B)
{
    return B == 0 ? 0 : (sectors + B - 1) / B;
}

// Makes the zero-filled pseudo drive of configRec.pseudoSectors sectors: in
// memory (configRec.pseudoImage set) when it is within st.pseudoMemoryLimit
// (0: half the machine's memory) and below 2^23 sectors, else in a private
// work file in st.pseudoWorkDir (st.pseudoDriveFD names it). 0, or -108
// after the message on the run's diagnostics when neither can be had.
int placePseudoDrive(EngineState& st);

// Releases the image (closing and removing a work file) and clears the
// pseudo drive switches.
void releasePseudoDrive(EngineState& st);

} // namespace zk::engine
