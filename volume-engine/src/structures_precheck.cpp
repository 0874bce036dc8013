// The pre-rebuild structures check: fragment records of every claimed
// extent, checked against the on-disk bitmap, against each other and against
// the header's count of used blocks.
#include "zk/engine/structures_precheck.h"

#include <algorithm>
#include <cstring>

#include "node_walk.h"
#include "zk/engine/diag.h"
#include "zk/engine/node_records.h"
#include "zk/engine/volume_open.h"

namespace zk::engine {

using detail::be16;
using detail::be32;

namespace {

constexpr int kStopped = -1;

// An exchange that is due at once; false when the caller stopped the run.
bool exchangeNow(EngineState& st)
{
    // keepRunning is read only after the exchange has filled in the action record, so a stop the
    // host asks for during this very exchange is seen at once.
    st.exchange.next_yield = 0;
    st.exchange.DoSendReceiveSync(st.actionRecord);
    return st.actionRecord.keepRunning == 1;
}

// Builds a record from its byte offsets: kind at 0 and extent index at 20 are copied in host byte
// order, while fileID, start and count go through setField at 10, 42 and 46. The callers fill
// every other field they need.
FragmentRecord fragment(uint16_t kind, uint32_t fileID, uint16_t extentIndex, uint32_t start,
                        uint32_t count)
{
    FragmentRecord r;
    std::memcpy(r.bytes, &kind, 2);
    r.setField(10, fileID);
    std::memcpy(r.bytes + 20, &extentIndex, 2);
    r.setField(42, start);
    r.setField(46, count);
    return r;
}

// The fork number goes to byte 14 in host order; the callers pass only 1 or 2.
void setFork(FragmentRecord& r, uint16_t fork) { std::memcpy(r.bytes + 14, &fork, 2); }

// Shares the run state and one set of fragment tables across every pass. error keeps the last
// append failure so specialFiles can return it from inside its nested loops.
struct Check {
    EngineState& st;
    FragmentTables& tables;
    int error = 0;

    bool append(FragmentRecord r)
    {
        // Any nonzero answer from preAppendFragRecord becomes -108, and the pass that called
        // append stops at once.
        if (preAppendFragRecord(st, tables, r, true) != 0) {
            error = -108;
            return false;
        }
        return true;
    }

    // The special files' extents from the volume header.
    int specialFiles()
    {
        // The five header forks are paired with their ids here, and fragments are appended in this
        // table's order.
        const HFSPlusVolumeHeader& vh = st.volHeader;
        const struct {
            uint32_t id;
            const HFSPlusForkData* fork;
        } files[] = {{6, &vh.allocationFile}, {3, &vh.extentsFile}, {4, &vh.catalogFile},
                     {8, &vh.attributesFile}, {7, &vh.startupFile}};
        // At most the first 8 extents of each fork are read, and a zero blockCount ends that fork:
        // a fork whose extents hold 40 and then 0 blocks yields one record.
        for (size_t f = 0; f < 5; ++f) {
            for (uint16_t i = 0; i < 8; ++i) {
                const HFSPlusExtentDescriptor& d = files[f].fork->extents[i];
                if (d.blockCount == 0)
                    break;
                FragmentRecord r = fragment(kFragmentSpecialFile, files[f].id, i, d.startBlock,
                                            d.blockCount);
                // Every record of one fork carries that fork's totalBlocks at byte 22.
                r.setField(22, files[f].fork->totalBlocks);
                if (!append(r))
                    return error;
            }
            // Only the first four files advance progress, each with its own exchange. The fifth is
            // covered by the final exchange below, which also sets itemCount to itemTotal.
            if (f < 4) {
                st.actionRecord.progressCount += 1;
                if (!exchangeNow(st))
                    return kStopped;
            }
        }
        st.actionRecord.itemCount = st.actionRecord.itemTotal;
        return exchangeNow(st) ? 0 : kStopped;
    }

    // The start of a tree's pass: an exchange, then the nodes in use as the
    // pass's total. False when the caller stopped the run.
    bool beginPass(const BTHeaderRec& h)
    {
        // Count and total are zeroed and exchanged before the new total is set, so the host first
        // sees an empty pass.
        ActionRecord& ar = st.actionRecord;
        ar.secondaryStepStringNumber = 1;
        ar.itemTotal = 0;
        ar.itemCount = 0;
        if (!exchangeNow(st))
            return false;
        // freeNodes is clamped to totalNodes so a header with more free than total nodes gives 0
        // instead of wrapping; for example, 100 total and 30 free gives 70.
        ar.itemTotal = static_cast<int32_t>(h.totalNodes - std::min(h.totalNodes, h.freeNodes));
        return true;
    }

    int overflowRecords()
    {
        ActionRecord& ar = st.actionRecord;
        if (!beginPass(st.extents.header))
            return kStopped;
        int walk = 0;
        // A tree with no first leaf appends nothing and leaves walk at 0.
        if (st.extents.header.firstLeafNode != 0) {
            walk = walkLrgLeaves(st, false, [&](uint32_t nodeNumber, const std::vector<uint8_t>& node,
                                                const std::vector<NodeRecord>& records) {
                for (size_t i = 0; i < records.size(); ++i) {
                    const uint8_t* p = node.data() + records[i].offset;
                    // A record needs a 12-byte key plus 8 descriptors of 8 bytes (76 bytes) and a
                    // key length field of at least 10; otherwise the walk ends with kNotALeaf.
                    if (records[i].length < 12 + 64 || be16(p) < 10)
                        return kNotALeaf;   // an empty or short key
                    for (uint16_t e = 0; e < 8; ++e) {
                        const uint8_t* d = p + 12 + e * 8;
                        if (be32(d + 4) == 0)
                            break;
                        // The file id comes from key bytes 4..7 and start and count from the
                        // descriptor. The source node and slot index go to bytes 2 and 6 so each
                        // fragment points back to its record.
                        FragmentRecord r = fragment(kFragmentOverflowRecord, be32(p + 4), e,
                                                    be32(d), be32(d + 4));
                        r.setField(2, nodeNumber);
                        r.setField(6, static_cast<uint32_t>(i));
                        // Key byte 2 picks the fork: 0 maps to fork 1 and any other value to fork
                        // 2. Key bytes 8..11 are copied to byte 16.
                        setFork(r, p[2] == 0 ? 1 : 2);
                        r.setField(16, be32(p + 8));
                        if (!append(r))
                            return -108;
                    }
                }
                // Each leaf counts as one item and is followed by an exchange; a cleared
                // keepRunning ends the walk with kStopped.
                ar.itemCount += 1;
                st.exchange.DoSendReceiveSync(ar);
                return ar.keepRunning == 1 ? 0 : kStopped;
            });
        }
        // The count is forced to the total and sent even after a failed walk. The stop answer of
        // this exchange is ignored, so the walk's own result is returned.
        ar.itemCount = ar.itemTotal;
        exchangeNow(st);
        return walk;
    }

    int catalogForks()
    {
        ActionRecord& ar = st.actionRecord;
        const BTHeaderRec& h = st.catalog.header;
        if (!beginPass(h))
            return kStopped;
        // Counts every record of every leaf, including those skipped below, so the sum can be
        // compared with the header's leafRecords.
        uint64_t recordSum = 0;
        int walk = 0;
        if (h.firstLeafNode != 0) {
            walk = walkLrgLeaves(st, true, [&](uint32_t nodeNumber, const std::vector<uint8_t>& node,
                                               const std::vector<NodeRecord>& records) {
                recordSum += records.size();
                // Checked per node before its records are read, so the first leaf that pushes the
                // sum past the header fails.
                if (recordSum > h.leafRecords)
                    return kCatalogLeafRecordsAbove;
                for (size_t i = 0; i < records.size(); ++i) {
                    const uint8_t* p = node.data() + records[i].offset;
                    const size_t data = recordDataOffset(p, records[i].length, true);
                    if (data == 0 || be16(p) == 0)
                        break;   // a damaged or empty key ends the node's records
                    // Records without a type field of 2 are skipped. A type-2 record needs 248
                    // data bytes after its key, or the walk fails with kBadRecordOffsets.
                    if (data + 2 > records[i].length || be16(p + data) != 2)
                        continue;
                    if (data + 248 > records[i].length)
                        return kBadRecordOffsets;
                    const uint8_t* file = p + data;
                    for (uint16_t fork : {uint16_t(1), uint16_t(2)}) {
                        // Fork 1's data begins 88 bytes into the record and fork 2's at 168. The
                        // extents start 16 bytes into each fork, so fork 1's first descriptor sits
                        // at data offset 104.
                        const uint8_t* forkData = file + (fork == 1 ? 88 : 168);
                        for (uint16_t e = 0; e < 8; ++e) {
                            const uint8_t* d = forkData + 16 + e * 8;
                            if (be32(d + 4) == 0)
                                break;
                            FragmentRecord r = fragment(kFragmentCatalogFork, be32(file + 8), e,
                                                        be32(d), be32(d + 4));
                            r.setField(2, nodeNumber);
                            r.setField(6, static_cast<uint32_t>(i));
                            setFork(r, fork);
                            // Bytes 22 through 41 take the fork's word at 12 and the record's
                            // words at 12, 16, 48 and 52, copied as is.
                            r.setField(22, be32(forkData + 12));
                            r.setField(26, be32(file + 12));
                            r.setField(30, be32(file + 16));
                            r.setField(34, be32(file + 48));
                            r.setField(38, be32(file + 52));
                            if (!append(r))
                                return -108;
                        }
                    }
                }
                ar.itemCount += 1;
                st.exchange.DoSendReceiveSync(ar);
                return ar.keepRunning == 1 ? 0 : kStopped;
            });
        }
        // A finished walk whose sum differs from the header becomes kNotALeaf; for example, a
        // header of 500 with 498 walked, or an empty chain with a nonzero leafRecords. An earlier
        // error is kept.
        if (walk == 0 && recordSum != h.leafRecords)
            walk = kNotALeaf;
        ar.itemCount = ar.itemTotal;
        // A stop at the final exchange replaces only a zero result, so an earlier error code wins.
        if (!exchangeNow(st) && walk == 0)
            walk = kStopped;
        return walk;
    }

    int accounting(const VolumeBitmap& bitmap)
    {
        // The overlap test below compares each entry only with the running end of the earlier
        // ones. It finds every overlap only when these entries come ordered by startBlock.
        if (preRebuildDiskSpaceTables(tables, true) != 0)
            return -108;
        // Every claimed block allocated; a run reaching past the bitmap is
        // not allocated either.
        for (const DiskSpaceEntry& e : tables.diskSpace)
            if (preDoTstBits(bitmap, e.startBlock, e.blockCount) != 0)
                return kClaimedBlockFree;
        // No overlap with any earlier run (the furthest end so far, so an
        // extent inside a long earlier one is caught too).
        uint64_t end = 0;
        // Runs (10,100) then (20,5): the end after the first is 110 and 20 < 110 reports an
        // overlap. Zero-length runs never count as overlapping.
        for (size_t i = 0; i < tables.diskSpace.size(); ++i) {
            const DiskSpaceEntry& e = tables.diskSpace[i];
            if (i > 0 && e.startBlock < end && e.blockCount > 0)
                return kClaimedExtentsOverlap;
            end = std::max<uint64_t>(end, uint64_t(e.startBlock) + e.blockCount);
        }
        const uint32_t blockSize = st.volHeader.blockSize;
        // Block size sets a base count added to the extents: 1536 or more adds 2, exactly 1024
        // adds 3, 1025 to 1535 adds 4, and below 1024 adds 5.
        uint64_t total = (blockSize >= 1536 ? 1 : blockSize == 1024 ? 2 : 3) + (blockSize < 1024 ? 2 : 1);
        for (const DiskSpaceEntry& e : tables.diskSpace)
            total += e.blockCount;
        // Used blocks are totalBlocks minus freeBlocks, clamped at zero. A mismatch only emits a
        // diagnostic, and the pass still returns 0.
        const uint32_t used = st.volHeader.totalBlocks - std::min(st.volHeader.totalBlocks,
                                                                  st.volHeader.freeBlocks);
        if (total != used)
            emitDiag(st.sink(),
                     formatDiag("(blockCount totals != volume header values) %u != %u, totalBlocks = "
                                "%u, freeBlocks = %u \n",
                                static_cast<unsigned>(total), used, st.volHeader.totalBlocks,
                                st.volHeader.freeBlocks));
        return 0;
    }
};

} // namespace

int preCheckStructures(EngineState& st, FragmentTables* tablesOut)
{
    // Receives every pass's fragments and is moved to the caller even after a failure or stop,
    // holding whatever was appended by then.
    FragmentTables tables;
    // The check only reads: the device is opened read-only.
    int result = initializeBuffer(st, false, false);
    // A volume without the HFS Plus signature returns result unchanged (0 when the buffer opened)
    // and leaves tablesOut untouched.
    if (result != 0 || st.gVolumeStructure != static_cast<int16_t>(kHFSPlusSigWord)) {
        disposeBuffer(st);
        return result;
    }
    Check check{st, tables};
    VolumeBitmap bitmap;
    result = preReadLrgVolBitmap(st, bitmap);
    ActionRecord& ar = st.actionRecord;
    if (result == 0) {
        // Overall progress counts five items; specialFiles later raises itemCount to this total.
        ar.itemTotal = 5;
        ar.secondaryStepStringNumber = 1;
        ar.progressCount += 1;
        if (!exchangeNow(st))
            result = kStopped;
    }
    // Each pass runs only if all earlier ones returned 0; accounting works on the fragments of all
    // three earlier passes.
    if (result == 0)
        result = check.specialFiles();
    if (result == 0)
        result = check.overflowRecords();
    if (result == 0)
        result = check.catalogForks();
    if (result == 0)
        result = check.accounting(bitmap);
    // The error is posted only when it is not kStopped and keepRunning is still 1, so a run the
    // host stopped leaves errorCode as it was.
    if (result != 0 && result != kStopped && ar.keepRunning == 1) {
        ar.errorCode = static_cast<int16_t>(result);
        ar.resultStringNumber = 8;
    }
    // The buffer is released on every path once the signature test has passed.
    disposeBuffer(st);
    if (tablesOut)
        *tablesOut = std::move(tables);
    return result;
}

} // namespace zk::engine
