// Result codes of the volume directory engine, in one place. Statuses are
// signed 16-bit values; 0 is success.
#pragma once

#include <cstdint>

namespace zk::engine {

enum EngineCode : int {
    kOK = 0,
    kStopped = -1,                    // the user stopped the run
    kDeviceDoesNotOpen = -2,
    kBTreeHeaderNodeMissing = -3,
    kFieldExtentsBlocks = -48,        // extents file block count disagrees with its extents
    kFieldCatalogBlocks = -49,        // catalog file block count disagrees with its extents
    kFieldCreateDates = -50,          // the two volume headers carry different creation dates
    kFieldFreeBlocks = -40,           // more blocks free than exist
    kMemoryFull = -108,
    kExtentsHeaderBad = -345,
    kCatalogHeaderBad = -346,
    kAllocationFileBlocks = -711,
    kAttributesFileBlocks = -712,
    kStartupFileBlocks = -713,
    kHFSRetryFailed = -887,
    kRebuildCannotOpen = -888,
    kNoSignature = -8889,
    kHeadersInconsistent = -9007,
    kJournalInvalid = -9127,
    kJournalNotEmpty = -9128,         // rebuild refused: the journal holds transactions
    kDeviceTooSmall = -9129,          // the device cannot hold a volume header and its copy
};

// A short English text for a code (for diagnostics and reports).
const char* engineCodeText(int code);

} // namespace zk::engine
