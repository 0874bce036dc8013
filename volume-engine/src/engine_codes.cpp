/*
 * Maps engine status codes to English phrases for messages. engineCodeText is a stateless lookup
 * that returns string literals, which stay valid for the life of the program.
 */
#include "zk/engine/engine_codes.h"

namespace zk::engine {

const char* engineCodeText(int code)
{
    switch (code) {
    case kOK: return "open and valid";
    case kStopped: return "stopped";
    case kDeviceDoesNotOpen: return "the device does not open";
    case kBTreeHeaderNodeMissing: return "a B-tree header node is missing";
    case kFieldExtentsBlocks: return "the extents file's block count disagrees with its extents";
    case kFieldCatalogBlocks: return "the catalog file's block count disagrees with its extents";
    case kFieldCreateDates: return "the two volume headers carry different creation dates";
    case kFieldFreeBlocks: return "a volume header says more blocks are free than exist";
    case kMemoryFull: return "out of memory";
    case kExtentsHeaderBad: return "the extents file's header node is missing or damaged";
    case kCatalogHeaderBad: return "the catalog file's header node is missing or damaged";
    case kAllocationFileBlocks: return "the allocation file's block count disagrees with its extents";
    case kAttributesFileBlocks: return "the attributes file's block count disagrees with its extents";
    case kStartupFileBlocks: return "the startup file's block count disagrees with its extents";
    case kHFSRetryFailed: return "the retry from the alternate master directory block failed";
    case kRebuildCannotOpen: return "the volume does not open even from the alternate copy";
    case kNoSignature: return "neither copy carries an HFS or HFS Plus signature";
    case kHeadersInconsistent: return "the volume headers are inconsistent";
    case kJournalInvalid: return "the journal information is not valid";
    case kJournalNotEmpty: return "the journal holds transactions that were not replayed";
    case kDeviceTooSmall: return "the device is too small for a volume";
    // Every code without a case here, including other defined codes, gets the generic word
    // "error", so a new code needs its own case to be described.
    default: return "error";
    }
}

} // namespace zk::engine
