// Allocation bitmap rebuild: a new bitmap built from nothing, marking every
// allocation block that the volume's structures and files really own, and
// refusing blocks claimed twice. HFS Plus gets the whole build and its write
// into the allocation file; HFS gets the marking walks of its two trees.
#pragma once

#include <cstdint>
#include <vector>

#include "zk/engine/engine_state.h"

namespace zk::engine {

constexpr int kBlockBeyondBitmap = -409;     // an extent reaches past the bitmap
constexpr int kBlockClaimedTwice = -694;     // an extent claims a block already claimed
constexpr int kBitmapBitDiffers = -900;      // a block's bit is not as expected
constexpr int kAllocationFileShort = -410;   // the allocation file cannot hold the bitmap

// The bitmap being built (myBitmapHandle): bit n is allocation block n, the
// most significant bit of byte n / 8 first; a set bit is a block in use.
struct VolumeBitmap {
    std::vector<uint8_t> bits;
    uint32_t bitmapRecordCount = 0;
    uint32_t badFile_FileID = 0;    // the file whose extent collided (HFS Plus walks)
};

// Marks [first, first + count): 0; kBlockBeyondBitmap when the range passes
// the end; kBlockClaimedTwice when any block of it is marked already (the
// bitmap is then unchanged). A count of 0 does nothing.
int setBits(VolumeBitmap& bitmap, uint64_t first, uint64_t count);
// kBitmapBitDiffers when the block's bit differs from `marked`, else 0 (also
// with no bitmap).
int checkLrgVolBitmapBit(const VolumeBitmap& bitmap, uint64_t block, bool marked);
int checkSmlVolBitmapBit(const VolumeBitmap& bitmap, uint64_t block, bool marked);

// HFS Plus walks. The catalog walk marks the inline extents of both forks of
// every file record; the extents walk marks every overflow record (with
// ignoreErrors, marking errors are dropped, for the structures test only);
// the attributes walk marks the forks of large extended attributes (fork
// data and extents records). Each stops at the first damaged node (-2 a node
// that is no leaf of height 1, -500 a damaged offset table, a loop) or
// marking error, with the file's ID in badFile_FileID for kBlockClaimedTwice.
int setVolBitsLrgCatalog(EngineState& st, VolumeBitmap& bitmap);
int setVolBitsLrgExtents(EngineState& st, VolumeBitmap& bitmap, bool ignoreErrors);
int setVolBitsLrgAttributes(EngineState& st, VolumeBitmap& bitmap);

// HFS walks (blocks counted from the first allocation block).
int setVolBitsSmlCatalog(EngineState& st, VolumeBitmap& bitmap);
int setVolBitsSmlExtents(EngineState& st, VolumeBitmap& bitmap);

// Builds the HFS Plus bitmap: the boot blocks and volume header, the special
// files' extents, every file's and attribute's forks, every overflow record,
// the alternate volume header. Any error is returned and nothing is written;
// with write, the finished bitmap is written by writeLrgVolBitmap.
int rebuildLrgVolBitmap(EngineState& st, VolumeBitmap& bitmap, bool write);

// Writes the bitmap into the allocation file's blocks, following its
// overflow extents: kAllocationFileShort (before any write) when its extents
// hold fewer blocks than the bitmap needs, else 0 or the first write code.
int writeLrgVolBitmap(EngineState& st, const VolumeBitmap& bitmap);

// The allocation blocks of a fork: its inline extents and, when they are
// full, its overflow records in the extents tree (fileID, fork type). Runs
// of {start, count}. 0 or the extents walk's code.
int forkRuns(EngineState& st, const HFSPlusExtentDescriptor (&inlineExtents)[8], uint32_t fileID,
             uint8_t forkType, std::vector<HFSPlusExtentDescriptor>& runs);

} // namespace zk::engine
