// The on-disk allocation bitmap of an open HFS Plus volume, copied before
// its directory is rebuilt.
#pragma once

#include <cstdint>
#include <vector>

#include "zk/engine/engine_state.h"

namespace catwright {

// Largest copy taken (the bitmap of a 2^32-block volume is 512 MiB).
constexpr uint64_t kMaxOnDiskBitmapBytes = uint64_t(1) << 29;

// Reads the allocation file (total blocks x block size bytes, zero-filled
// past what its extents hold) through its inline extents and its overflow
// records. Empty for plain HFS. 0, -108 (no memory, or a size beyond the
// limit), kBlockBeyondBitmap for an extent past the volume, or a read code.
int copyOnDiskBitmap(zk::engine::EngineState& st, std::vector<uint8_t>& bitmap);

} // namespace catwright
