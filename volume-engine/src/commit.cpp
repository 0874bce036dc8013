#include "zk/engine/commit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"

namespace zk::engine {

namespace {

bool imageSlice(EngineState& st, uint64_t imageSector, uint64_t sectors, std::vector<uint8_t>& out)
{
    if (st.pseudoDrive.empty()) {
        // The image lies in a work file.
        const uint64_t total = st.configRec.pseudoSectors;
        if (st.pseudoDriveFD < 1 || imageSector > total || sectors > total - imageSector ||
            sectors > UINT32_MAX)
            return false;
        out.resize(size_t(sectors) * 512);
        return doReadRawBlock(st, st.pseudoDriveFD, out.data(), st.totalSizelocation + imageSector,
                              static_cast<uint32_t>(sectors)) == 0;
    }
    const uint64_t total = st.pseudoDrive.size() / 512;
    if (imageSector > total || sectors > total - imageSector)
        return false;
    out.assign(st.pseudoDrive.begin() + imageSector * 512,
               st.pseudoDrive.begin() + (imageSector + sectors) * 512);
    return true;
}

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;  // {start block, block count}

// A file's extents in file order, up to the first without blocks: HFS Plus
// rows of eight, HFS rows of three.
Runs largeRuns(const ExtentTable& table, size_t maxRows)
{
    Runs runs;
    for (size_t r = 0; r < maxRows && r < table.size(); ++r)
        for (const HFSPlusExtentDescriptor& d : table[r].large) {
            if (d.blockCount == 0)
                return runs;
            runs.emplace_back(d.startBlock, d.blockCount);
        }
    return runs;
}

Runs smallRuns(const ExtentTable& table)
{
    Runs runs;
    for (size_t r = 0; r < table.size(); ++r)
        for (int i = 0; i < 3; ++i) {
            const HFSExtentDescriptor& d = table[r].small[i];
            if (d.blockCount == 0)
                return runs;
            runs.emplace_back(d.startBlock, d.blockCount);
        }
    return runs;
}

// One write per extent, copied from consecutive image sectors starting at
// the file's area.
int addFile(EngineState& st, const Runs& runs, uint64_t areaStart, const char* stage,
            std::vector<CommitWrite>& out)
{
    const uint64_t B = st.allocationBlockSize;
    const uint64_t Z = st.allocationBlockZero;
    uint64_t image = areaStart;
    for (const auto& [start, count] : runs) {
        CommitWrite w;
        w.sector = Z + start * B;
        w.stage = stage;
        if (!imageSlice(st, image, count * B, w.bytes))
            return kCommitNoImage;
        image += count * B;
        out.push_back(std::move(w));
    }
    return 0;
}

template <class Record>
CommitWrite headerWrite(const Record& record, int recordType, uint64_t sector, const char* stage,
                        const DiagSink* sink)
{
    CommitWrite w;
    w.sector = sector;
    w.stage = stage;
    w.bytes.assign(512, 0);
    BlockMoveByteSwap(&record, w.bytes.data(), sizeof record, recordType, sink);
    return w;
}

// Sectors read back at a time: a catalog of hundreds of megabytes is
// compared through one small buffer, not a second copy of itself.
constexpr uint32_t kReadBackSectors = 2048;

// Writes and reads back one transfer.
int writeVerified(EngineState& st, int fd, const uint8_t* bytes, size_t size, uint64_t sector)
{
    const uint32_t sectors = static_cast<uint32_t>(size / 512);
    if (const int r = doWriteRawBlock(st, fd, bytes, sector, sectors))
        return r;
    std::unique_ptr<uint8_t[]> back(new uint8_t[size_t(std::min(sectors, kReadBackSectors)) * 512]);
    for (uint32_t done = 0; done < sectors;) {
        const uint32_t n = std::min(sectors - done, kReadBackSectors);
        if (const int r = doReadRawBlock(st, fd, back.get(), sector + done, n))
            return r;
        if (std::memcmp(back.get(), bytes + size_t(done) * 512, size_t(n) * 512) != 0)
            return kCommitReadBackDiffers;
        done += n;
    }
    return 0;
}

int writeVerified(EngineState& st, int fd, const CommitWrite& w)
{
    return writeVerified(st, fd, w.bytes.data(), w.bytes.size(), w.sector);
}

} // namespace

int buildCommitPlan(EngineState& st, CommitPlan& plan)
{
    plan = CommitPlan{};
    const ConfigRec& c = st.configRec;
    const auto* sink = st.sink();
    if (st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord)) {
        auto inlineRuns = [](const HFSPlusForkData& fork) {
            ExtentTable table;
            for (int i = 0; i < 8; ++i)
                table[0].large[i] = fork.extents[i];
            return largeRuns(table, 1);
        };
        if (int r = addFile(st, inlineRuns(st.volHeader.allocationFile), c.bitmapStart,
                            "allocation file", plan.structures))
            return r;
        if (int r = addFile(st, largeRuns(st.extents.backupLarge, kExtentTableRecords),
                            c.extentsStart, "extents file", plan.structures))
            return r;
        if (st.volHeader.startupFile.totalBlocks != 0) {
            if (int r = addFile(st, inlineRuns(st.volHeader.startupFile), c.startupStart,
                                "startup file", plan.structures))
                return r;
        }
        if (int r = addFile(st, largeRuns(st.catalog.backupLarge, kExtentTableRecords),
                            c.catalogStart, "catalog file", plan.structures))
            return r;

        HFSPlusVolumeHeader vh = st.volHeader;
        vh.attributes |= kVolumeUnmountedBit;
        if (vh.journalInfoBlock != 0)
            vh.attributes |= kVolumeJournaledBit;
        else
            vh.attributes &= ~kVolumeJournaledBit;
        plan.headers.push_back(
            headerWrite(vh, kSwapVolumeHeader, st.dataOffsetVolHeader, "volume header", sink));
        if (st.dataOffsetVolHeaderAlt != 0 && st.dataOffsetVolHeaderAlt != st.dataOffsetVolHeader)
            plan.headers.push_back(headerWrite(vh, kSwapVolumeHeader, st.dataOffsetVolHeaderAlt,
                                               "alternate volume header", sink));
        // A wrapper whose MDBs were repaired at open gets them now.
        if (st.volMDB.drSigWord == kHFSSigWord && st.pending.wrapperMDBs) {
            plan.headers.push_back(headerWrite(st.volMDB, kSwapMDB, 2, "wrapper MDB", sink));
            if (st.dataOffsetHFSAlt != 0)
                plan.headers.push_back(headerWrite(st.volMDB, kSwapMDB, st.dataOffsetHFSAlt,
                                                   "alternate wrapper MDB", sink));
        }
        return 0;
    }

    // Plain HFS: the front area (boot blocks, bitmap) around the MDB.
    const uint64_t Z = st.allocationBlockZero;
    for (auto [first, end] : {std::pair<uint64_t, uint64_t>{0, 2}, {3, Z}}) {
        if (end <= first)
            continue;
        CommitWrite w;
        w.sector = first;
        w.stage = first == 0 ? "boot blocks" : "volume bitmap";
        if (!imageSlice(st, first, end - first, w.bytes))
            return kCommitNoImage;
        plan.structures.push_back(std::move(w));
    }
    if (int r = addFile(st, smallRuns(st.extents.backupSmall), c.extentsStart, "extents file",
                        plan.structures))
        return r;
    if (int r = addFile(st, smallRuns(st.catalog.backupSmall), c.catalogStart, "catalog file",
                        plan.structures))
        return r;
    HFSMasterDirectoryBlock mdb = st.volMDB;
    mdb.drAtrb |= kVolumeUnmountedBit;
    plan.headers.push_back(headerWrite(mdb, kSwapMDB, 2, "MDB", sink));
    if (st.dataOffsetHFSAlt != 0 && st.dataOffsetHFSAlt != 2)
        plan.headers.push_back(
            headerWrite(mdb, kSwapMDB, st.dataOffsetHFSAlt, "alternate MDB", sink));
    return 0;
}

int executeCommit(EngineState& st, int fd, const CommitPlan& plan, CommitReport& report)
{
    report = CommitReport{};
    std::vector<const CommitWrite*> order;
    for (const CommitWrite& w : plan.structures)
        order.push_back(&w);
    const size_t structureCount = order.size();
    for (const CommitWrite& w : plan.headers)
        order.push_back(&w);

    // Keep what will be overwritten. A read failure stops before any write.
    // The buffers are filled by the reads (no zeroing first).
    std::vector<std::unique_ptr<uint8_t[]>> kept(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const CommitWrite& w = *order[i];
        if (w.bytes.empty() || w.bytes.size() % 512 != 0) {
            report.code = kCommitNoImage;
            report.failedStage = w.stage;
            return report.code;
        }
        kept[i].reset(new uint8_t[w.bytes.size()]);
        if (const int r = doReadRawBlock(st, fd, kept[i].get(), w.sector,
                                         static_cast<uint32_t>(w.bytes.size() / 512))) {
            report.code = r;
            report.failedStage = "keeping " + w.stage;
            report.restored = true;  // nothing was written
            return r;
        }
    }

    auto undo = [&](size_t upTo) {
        // Later writes first, so overlapping ranges end as they began.
        for (size_t k = upTo; k-- > 0;) {
            const CommitWrite& w = *order[k];
            const int r = writeVerified(st, fd, kept[k].get(), w.bytes.size(), w.sector);
            if (r != 0 && report.restoreCode == 0)
                report.restoreCode = r;
        }
        const int f = FlushAll(st.disks);
        if (f != 0 && report.restoreCode == 0)
            report.restoreCode = f;
        report.restored = report.restoreCode == 0;
    };

    for (size_t i = 0; i < order.size(); ++i) {
        if (i == structureCount) {
            // Every structure is on the volume before any header points at it.
            if (const int f = FlushAll(st.disks)) {
                report.code = f;
                report.failedStage = "flush before the headers";
                undo(i);
                return report.code;
            }
        }
        if (const int r = writeVerified(st, fd, *order[i])) {
            report.code = r;
            report.failedStage = order[i]->stage;
            undo(i + 1);
            return report.code;
        }
        report.writesDone = i + 1;
    }
    if (const int f = FlushAll(st.disks)) {
        report.code = f;
        report.failedStage = "final flush";
        undo(order.size());
        return report.code;
    }
    return 0;
}

} // namespace zk::engine
