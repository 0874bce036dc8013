#include "ZKMemory.h"

#include "ZKMachineFacts.h"

#include <algorithm>

namespace zk {

namespace {

Value unwrapOnce(const Value& items) {
    if (items.isArray() && !items.asArray().empty() && items.at(0).contains("_items")) return items.at(0)["_items"];
    return items;
}

} // namespace

long long ZKMemory::sizeNumber(const Value& v) {
    if (v.isInteger() || v.isReal()) return v.toInt();
    if (!v.isString()) return 0;
    return ZKMachineFacts::leadingInteger(v.toString());
}

Value ZKMemory::getMemoryStickDescription(ZKSystemProfiler& profiler) {
    return unwrapOnce(profiler.arrayForDataType(kZKSysProfMemoryDataType, true));
}

unsigned ZKMemory::getDIMMSlotsTotalCount(ZKSystemProfiler& profiler) {
    return static_cast<unsigned>(getMemoryStickDescription(profiler).asArray().size());
}

unsigned ZKMemory::getDIMMSlotNumberFromIndex(unsigned index, ZKSystemProfiler& profiler) {
    return getDIMMSlotsTotalCount(profiler) == 1 ? 0 : index;
}

long ZKMemory::getDIMMTotalCount(ZKSystemProfiler& profiler) {
    long count = 0;
    const Value items = profiler.arrayForDataType(kZKSysProfMemoryDataType, true);
    for (const auto& item : items.asArray())
        if (sizeNumber(item["dimm_size"]) > 0) ++count;
    return count;
}

std::optional<std::string> ZKMemory::getTotalRAM(ZKSystemProfiler& profiler) {
    Value items = profiler.arrayForDataType(kZKSysProfHardwareDataType, true);
    if (items.asArray().empty()) return std::nullopt;
    const Value& last = items.asArray().back();
    if (!last.contains("physical_memory")) return std::nullopt;
    return last["physical_memory"].toString();
}

ZKMemorySlotLayout ZKMemory::displayMemorySticksWith(double width, double height, bool scaleToFit,
                                                     ZKSystemProfiler& profiler) {
    return layoutForSlots(unwrapOnce(getMemoryStickDescription(profiler)), width, height, scaleToFit);
}

ZKMemorySlotLayout ZKMemory::layoutForSlots(const Value& slots, double width, double height, bool scaleToFit) {
    ZKMemorySlotLayout layout;
    const auto& items = slots.asArray();
    const int n = static_cast<int>(std::min<std::size_t>(items.size(), 4096));
    if (n == 0) return layout; // no slot data: an empty row, and no division by the slot count

    // Twelve columns for fewer than eight slots, eight for eight; beyond eight
    // one column per slot, so that no slot falls off the row.
    const int c = n < 8 ? 12 : (n == 8 ? 8 : n);
    const int columns = scaleToFit ? n : c;
    layout.columns = columns;
    layout.captionColumns = scaleToFit ? n : c;
    layout.cellWidth = width / columns;
    layout.cellHeight = height;
    layout.spacingWidth = n <= 4 ? -2 : 0;
    layout.spacingHeight = height;
    layout.captionsHidden = scaleToFit;

    // Centre the slots: n = 1 sits in column 11, two in 5 and 6, four in 2 to 5.
    const int offset = scaleToFit ? 0 : c / n - 1;
    for (int i = 0; i < n; ++i) {
        const Value& item = items[static_cast<std::size_t>(i)];
        ZKMemorySlotCell cell;
        // A single slot sits at number 0; otherwise each slot at its own index,
        // also when the report nests every slot under one element.
        cell.column = (n == 1 ? 0 : i) + offset;
        cell.image = sizeNumber(item["dimm_size"]) > 0 ? "memoryIn.png" : "memoryOut.png";
        if (item["dimm_type"].toString() == "empty") {
            cell.caption.clear();
            cell.captionEnabled = false;
        } else {
            cell.caption = item["_name"].toString() + "\r" + item["dimm_size"].toString() + "\r" +
                           item["dimm_type"].toString();
        }
        cell.toolTip = cell.caption;
        layout.cells.push_back(std::move(cell));
    }
    return layout;
}

} // namespace zk
