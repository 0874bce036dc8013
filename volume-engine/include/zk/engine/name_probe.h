// The name of an HFS Plus volume that is not mounted, read from its catalog,
// with the partition scheme of its disk and the kind of volume.
#pragma once

#include <string>

#include "zk/engine/engine_state.h"

namespace zk::engine {

enum PartitionScheme : int {
    kSchemeApple = 0,
    kSchemeGUID = 1,
    kSchemeMBR = 2,
    kSchemeOther = 3,
};

enum VolumeKind : int {
    kKindJournaled = 0,
    kKindPlain = 1,
    kKindCaseSensitiveJournaled = 2,
    kKindCaseSensitive = 3,
    kKindNotHFSPlus = 4,
    kKindFAT = 5,
    kKindWrappedJournaled = 6,
    kKindWrapped = 7,
    kKindNTFS = 9,
    kKindUndetermined = 10,
};

// The volume is plain HFS, not HFS Plus: it has no HFS Plus catalog to name it.
constexpr int kNotHFSPlusVolume = -4;

// Reads the name of the HFS Plus volume on devicePath (plain or wrapped):
// the name in the key of the catalog's first record, converted to Mac Roman.
// scheme and kind (may be null) receive the partition scheme of the whole
// disk and the volume kind. wholeDisk names the disk that holds the volume;
// empty: found through the system's device names (a device that is no
// partition, or an image file, is its own whole disk).
// Result: 0 with the name (at most 255 bytes); 1 for a catalog with no leaf
// records (name untouched); -3 the catalog's node 0 is no header node; -102
// the root node has siblings; kNotHFSPlusVolume; or the code of volume open
// or of a read. The engine's buffers are released before it returns.
int getVolumeNameHFSPlus(EngineState& st, const std::string& devicePath, std::string& name,
                         int* scheme, int* kind, const std::string& wholeDisk = "");

} // namespace zk::engine
