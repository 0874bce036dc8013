// ZKMemory counts and describes the memory slots from the system profiler's
// memory report and lays them out as a row of slot images with captions.
// The layout is computed here, free of any widget; the memory page draws it.
#pragma once

#include "ZKSystemProfiler.h"
#include "zk/Value.h"

#include <optional>
#include <string>
#include <vector>

namespace zk {

struct ZKMemorySlotCell {
    int column = 0;            // column of the slot's image cell (and of its caption)
    std::string image;         // "memoryIn.png" or "memoryOut.png"
    std::string caption;       // "<name>\r<size>\r<type>", "" for an empty slot
    bool captionEnabled = true;
    std::string toolTip;       // the caption text, also shown over the image
};

struct ZKMemorySlotLayout {
    int columns = 0;           // columns of the slot row
    int captionColumns = 0;    // columns of the caption row
    double cellWidth = 0, cellHeight = 0;
    double spacingWidth = 0, spacingHeight = 0;
    double captionOffsetY = 50; // the caption row sits this far above the slot row
    bool captionsHidden = false;
    std::vector<ZKMemorySlotCell> cells; // one per slot, in report order
};

class ZKMemory {
public:
    // The memory type's items (blocking read); when the first element has
    // "_items", that inner array. A null value without memory data.
    static Value getMemoryStickDescription(ZKSystemProfiler& profiler = ZKSystemProfiler::sharedInstance());
    static unsigned getDIMMSlotsTotalCount(ZKSystemProfiler& profiler = ZKSystemProfiler::sharedInstance());
    // The index, except 0 when there is exactly one slot element.
    static unsigned getDIMMSlotNumberFromIndex(unsigned index,
                                               ZKSystemProfiler& profiler = ZKSystemProfiler::sharedInstance());
    // Items of the memory type (no unwrapping) whose "dimm_size" reads above 0.
    static long getDIMMTotalCount(ZKSystemProfiler& profiler = ZKSystemProfiler::sharedInstance());
    // "physical_memory" of the last hardware item; nullopt without items.
    static std::optional<std::string> getTotalRAM(ZKSystemProfiler& profiler = ZKSystemProfiler::sharedInstance());

    // The slot row for a frame of width x height. With no slot data the
    // layout has no columns and no cells; with more than eight slots the row
    // has one column per slot so that every slot is shown.
    static ZKMemorySlotLayout displayMemorySticksWith(double width, double height, bool scaleToFit,
                                                      ZKSystemProfiler& profiler = ZKSystemProfiler::sharedInstance());
    // The same from a list of slot items (already unwrapped).
    static ZKMemorySlotLayout layoutForSlots(const Value& slots, double width, double height, bool scaleToFit);

    // The number a size text reads as ("4 GB" -> 4, "empty" -> 0).
    static long long sizeNumber(const Value& v);
};

} // namespace zk
