// Structure-typed sector transfer and the pseudo drive redirect.
//
// Every sector the engine moves while it checks or rebuilds a volume goes
// through eReadRawBlock / eWriteRawBlock. Outside a rebuild they are plain
// sector I/O on the device. While the pseudo drive is on, each access is sent
// to its place in the image by the kind of structure it belongs to; an access
// that has no place there fails and moves nothing.
#pragma once

#include <cstdint>

#include "zk/engine/engine_state.h"

namespace zk::engine {

// Structure types.
constexpr int kStructPlain = 0;
constexpr int kStructExtents = 3;
constexpr int kStructCatalog = 4;
constexpr int kStructAllocation = 6;
constexpr int kStructStartup = 7;

// Codes of an access with no place in an image.
constexpr int kPseudoReadOutside = -4443;
constexpr int kPrimaryReadOutside = -4445;
constexpr int kPseudoWriteOutside = -5543;
constexpr int kNoMemory = -108;

constexpr uint32_t kChunkSectors = 32768;

// Chunked plain transfer (at most 32,768 sectors a call); the first failing
// chunk's code, else 0. A count of 0 makes one call of 0 sectors.
int doReadRawBlock(EngineState& st, int fd, void* buffer, uint64_t sector, uint32_t count);
int doWriteRawBlock(EngineState& st, int fd, const void* buffer, uint64_t sector,
                    uint32_t count);

// Structure-typed transfer. With usePseudoFD set and the image in work space,
// `buffer` carries a byte offset into the work space instead of an address
// (see workspaceOffset) and the sectors are copied between device and work
// space.
int eReadRawBlock(EngineState& st, int fd, void* buffer, uint64_t sector, uint32_t count,
                  int structureType);
int eWriteRawBlock(EngineState& st, int fd, const void* buffer, uint64_t sector, uint32_t count,
                   int structureType);

// The buffer argument of a work-space copy.
inline void* workspaceOffset(uint64_t byteOffset)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(byteOffset));
}

// Where a volume sector lies in the pseudo (or primary) image: true and the
// image sector, or false when the access has no place in it.
bool mapToImage(const EngineState& st, uint64_t sector, uint32_t count, int structureType,
                bool primaryImage, uint64_t& imageSector);

} // namespace zk::engine
