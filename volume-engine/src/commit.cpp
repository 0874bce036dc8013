/*
 * Writes a rebuilt file system from its pseudo-drive image back to a volume. buildCommitPlan lists
 * the writes: each file system structure copied from the image, then volume headers or MDBs built
 * in memory and converted to disk byte order with the unmounted bit set. executeCommit first
 * checks that every write lies within the image. It then keeps a copy of every sector it will
 * overwrite, writes all structures, flushes, and writes the headers, reading each transfer back to
 * compare. On a failure it writes the kept sectors back in reverse order and reports whether that
 * restore succeeded.
 */
#include "zk/engine/commit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/engine_codes.h"
#include "zk/engine/raw_io.h"
#include "zk/engine/work_file.h"

namespace zk::engine {

namespace {

// Sectors of the pseudo drive the image holds (in memory or in its work file).
uint64_t imageSectorsHeld(const EngineState& st)
{
    // An in-memory image counts the whole 512-byte sectors of its buffer, and a work-file image
    // (descriptor 1 or above) has the configured pseudoSectors. With neither, nothing can be
    // copied.
    if (!st.pseudoDrive.empty())
        return st.pseudoDrive.size() / 512;
    return st.pseudoDriveFD >= 1 ? st.configRec.pseudoSectors : 0;
}

// A write of `sectors` image sectors from `imageSector` on; false when the
// range lies outside the image.
bool imageSlice(const EngineState& st, uint64_t imageSector, uint64_t sectors, CommitWrite& w)
{
    const uint64_t total = imageSectorsHeld(st);
    // The test is written so that no sum can overflow; for example, with 100 sectors held, sector
    // 90 with 20 sectors fails because 20 > 100 − 90.
    if (imageSector > total || sectors > total - imageSector)
        return false;
    w.fromImage = true;
    w.imageSector = imageSector;
    w.imageSectors = sectors;
    return true;
}

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;  // {start block, block count}

// A file's extents in file order, up to the first without blocks: HFS Plus
// rows of eight, HFS rows of three.
Runs largeRuns(const ExtentTable& table, size_t maxRows)
{
    Runs runs;
    // Stops at the first extent with no blocks, even in the middle of a row, and reads at most
    // maxRows rows.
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
    // HFS tables hold three extents per row; the scan ends at the first empty extent or after the
    // last row.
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
    // B and Z are used as sector counts: the allocation block size and the volume sector of
    // allocation block 0. With B = 8 and Z = 100, extent {10, 3} writes from volume sector 180
    // using 24 image sectors, and the next extent reads the image 24 sectors further on. The
    // file's area in the image is therefore one contiguous run.
    const uint64_t B = st.allocationBlockSize;
    const uint64_t Z = st.allocationBlockZero;
    uint64_t image = areaStart;
    for (const auto& [start, count] : runs) {
        CommitWrite w;
        w.sector = Z + start * B;
        w.stage = stage;
        // Any extent that lies beyond the image fails the whole plan with kCommitNoImage.
        if (!imageSlice(st, image, count * B, w))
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
    // The record must fit in 512 bytes: its converted copy fills the front of a zeroed sector and
    // the rest stays zero.
    CommitWrite w;
    w.sector = sector;
    w.stage = stage;
    w.bytes.assign(512, 0);
    BlockMoveByteSwap(&record, w.bytes.data(), sizeof record, recordType, sink);
    return w;
}

// Sectors moved at a time: a catalog of hundreds of megabytes is written,
// read back and kept through buffers of this size, not copies of itself.
constexpr uint32_t kCommitChunkSectors = 2048;

// Writes one transfer and reads it back through `scratch`.
int writeVerified(EngineState& st, int fd, const uint8_t* bytes, uint32_t sectors, uint64_t sector,
                  std::vector<uint8_t>& scratch)
{
    // The whole transfer is written at once, then read back in chunks of at most
    // kCommitChunkSectors, so scratch never grows past one chunk. A read error returns its code,
    // and any byte that differs fails with kCommitReadBackDiffers.
    if (const int r = doWriteRawBlock(st, fd, bytes, sector, sectors))
        return r;
    scratch.resize(size_t(kCommitChunkSectors) * 512);
    for (uint32_t done = 0; done < sectors;) {
        const uint32_t n = std::min(sectors - done, kCommitChunkSectors);
        if (const int r = doReadRawBlock(st, fd, scratch.data(), sector + done, n))
            return r;
        if (std::memcmp(scratch.data(), bytes + size_t(done) * 512, size_t(n) * 512) != 0)
            return kCommitReadBackDiffers;
        done += n;
    }
    return 0;
}

// The bytes of `n` sectors of a write from sector `at` of it on: in place
// (held bytes, or the in-memory image), or read from the image's work file
// into `buffer`. Null when the image cannot be read.
const uint8_t* sourceOf(EngineState& st, const CommitWrite& w, uint64_t at, uint32_t n,
                        std::vector<uint8_t>& buffer)
{
    // Held bytes and the in-memory image are returned in place, with no copy.
    if (!w.fromImage)
        return w.bytes.data() + at * 512;
    if (!st.pseudoDrive.empty())
        return st.pseudoDrive.data() + (w.imageSector + at) * 512;
    // Work-file reads start at totalSizelocation, counted in sectors, plus the image sector. The
    // returned buffer is overwritten by the next call.
    buffer.resize(size_t(n) * 512);
    if (doReadRawBlock(st, st.pseudoDriveFD, buffer.data(), st.totalSizelocation + w.imageSector + at, n) != 0)
        return nullptr;
    return buffer.data();
}

// What the commit overwrites, kept until it is done: in memory up to
// kKeptInMemory bytes, beyond that in a private work file (and in memory
// when no work file can be had).
class KeptSectors {
public:
    static constexpr uint64_t kKeptInMemory = 1ull << 20;

    // A work file is closed and removed when the kept copy goes out of scope, so it never outlives
    // the commit.
    ~KeptSectors()
    {
        if (mFd >= 0) {
            ::close(mFd);
            ::unlink(mPath.c_str());
        }
    }

    bool open(const EngineState& st, uint64_t bytes)
    {
        // Up to 1 MiB stays in memory. Larger amounts try a work file named with the process ID
        // and fall back to memory when no directory or file can be had. Only a failed allocation
        // returns false.
        if (bytes > kKeptInMemory) {
            const std::string dir = st.pseudoWorkDir.empty() ? defaultWorkFileDir() : st.pseudoWorkDir;
            const std::string name = ".CVProCommitKept." + std::to_string(::getpid()) + ".data";
            if (!dir.empty())
                mFd = createPrivateWorkFile(dir, name, bytes, true, mPath);
            if (mFd >= 0)
                return true;
        }
        try {
            mMemory.reset(new uint8_t[bytes]);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Offset and size are in bytes and must lie within the count given to open; executeCommit
    // derives them from keptAt.
    bool put(uint64_t offset, const uint8_t* bytes, size_t size)
    {
        if (mFd < 0) {
            std::memcpy(mMemory.get() + offset, bytes, size);
            return true;
        }
        return transfer(true, offset, const_cast<uint8_t*>(bytes), size);
    }

    bool get(uint64_t offset, uint8_t* bytes, size_t size)
    {
        if (mFd < 0) {
            std::memcpy(bytes, mMemory.get() + offset, size);
            return true;
        }
        return transfer(false, offset, bytes, size);
    }

private:
    bool transfer(bool write, uint64_t offset, uint8_t* bytes, size_t size)
    {
        // Loops because pread and pwrite may move fewer bytes than asked. An interrupted call is
        // retried, and an error or a zero count fails.
        for (size_t done = 0; done < size;) {
            const ssize_t n = write ? ::pwrite(mFd, bytes + done, size - done, off_t(offset + done))
                                    : ::pread(mFd, bytes + done, size - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    int mFd = -1;
    std::string mPath;
    std::unique_ptr<uint8_t[]> mMemory;
};

} // namespace

int buildCommitPlan(EngineState& st, CommitPlan& plan)
{
    // The plan is cleared first, so after a failure it holds only the writes added before it.
    plan = CommitPlan{};
    const ConfigRec& c = st.configRec;
    const auto* sink = st.sink();
    if (st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord)) {
        // The volume header's own eight inline extents are treated as a one-row table.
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

        // The headers written are copies: the unmounted bit is set, and the journaled bit is set
        // only when a journal info block is recorded. The state's own header is not changed.
        HFSPlusVolumeHeader vh = st.volHeader;
        vh.attributes |= kVolumeUnmountedBit;
        if (vh.journalInfoBlock != 0)
            vh.attributes |= kVolumeJournaledBit;
        else
            vh.attributes &= ~kVolumeJournaledBit;
        plan.headers.push_back(
            headerWrite(vh, kSwapVolumeHeader, st.dataOffsetVolHeader, "volume header", sink));
        // The alternate header is written only at a distinct, nonzero sector.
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
    // Sector 2 is left out because the MDB written below covers it, and here the image sectors
    // equal the volume sectors. With Z of 3 or less, the bitmap range is empty and skipped.
    for (auto [first, end] : {std::pair<uint64_t, uint64_t>{0, 2}, {3, Z}}) {
        if (end <= first)
            continue;
        CommitWrite w;
        w.sector = first;
        w.stage = first == 0 ? "boot blocks" : "volume bitmap";
        if (!imageSlice(st, first, end - first, w))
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
    // Structures come before headers in one list, and structureCount marks where the headers
    // start.
    std::vector<const CommitWrite*> order;
    for (const CommitWrite& w : plan.structures)
        order.push_back(&w);
    const size_t structureCount = order.size();
    for (const CommitWrite& w : plan.headers)
        order.push_back(&w);

    // Every write must have bytes, a whole number of sectors, within the image.
    std::vector<uint64_t> keptAt(order.size() + 1, 0);
    const uint64_t imageTotal = imageSectorsHeld(st);
    for (size_t i = 0; i < order.size(); ++i) {
        const CommitWrite& w = *order[i];
        // Image ranges use the same overflow-free test as imageSlice.
        const bool bad = w.fromImage ? (w.imageSectors == 0 || w.imageSector > imageTotal ||
                                        w.imageSectors > imageTotal - w.imageSector)
                                     : (w.bytes.empty() || w.bytes.size() % 512 != 0);
        if (bad) {
            report.code = kCommitNoImage;
            report.failedStage = w.stage;
            return report.code;
        }
        keptAt[i + 1] = keptAt[i] + w.sectorCount() * 512;
    }

    // Keep what will be overwritten. A read failure stops before any write.
    KeptSectors kept;
    if (!kept.open(st, keptAt.back())) {
        report.code = kMemoryFull;
        report.failedStage = "keeping the sectors to overwrite";
        report.restored = true;  // nothing was written
        return report.code;
    }
    std::vector<uint8_t> chunk(size_t(kCommitChunkSectors) * 512), scratch, source;
    for (size_t i = 0; i < order.size(); ++i) {
        const CommitWrite& w = *order[i];
        for (uint64_t at = 0; at < w.sectorCount();) {
            const uint32_t n = uint32_t(std::min<uint64_t>(w.sectorCount() - at, kCommitChunkSectors));
            // Each kept chunk is read from the volume itself before any write, so the copy holds
            // exactly what the commit replaces.
            int r = doReadRawBlock(st, fd, chunk.data(), w.sector + at, n);
            if (r == 0 && !kept.put(keptAt[i] + at * 512, chunk.data(), size_t(n) * 512))
                r = kMemoryFull;
            if (r != 0) {
                report.code = r;
                report.failedStage = "keeping " + w.stage;
                report.restored = true;  // nothing was written
                return r;
            }
            at += n;
        }
    }

    // undo(n) restores writes 0 to n−1 from the kept copy. It carries on past errors, records only
    // the first in restoreCode, and marks the volume restored only when every write-back and the
    // flush succeeded.
    auto undo = [&](size_t upTo) {
        // Later writes first, so overlapping ranges end as they began.
        for (size_t k = upTo; k-- > 0;) {
            const CommitWrite& w = *order[k];
            for (uint64_t at = 0; at < w.sectorCount();) {
                const uint32_t n = uint32_t(std::min<uint64_t>(w.sectorCount() - at, kCommitChunkSectors));
                int r = kept.get(keptAt[k] + at * 512, chunk.data(), size_t(n) * 512) ? 0 : kMemoryFull;
                if (r == 0)
                    r = writeVerified(st, fd, chunk.data(), n, w.sector + at, scratch);
                if (r != 0 && report.restoreCode == 0)
                    report.restoreCode = r;
                at += n;
            }
        }
        const int f = FlushAll(st.disks);
        if (f != 0 && report.restoreCode == 0)
            report.restoreCode = f;
        report.restored = report.restoreCode == 0;
    };

    for (size_t i = 0; i < order.size(); ++i) {
        // This flush runs once, before the first header. With no headers it never runs, and with
        // no structures it runs before the first write.
        if (i == structureCount) {
            // Every structure is on the volume before any header points at it.
            if (const int f = FlushAll(st.disks)) {
                report.code = f;
                report.failedStage = "flush before the headers";
                undo(i);
                return report.code;
            }
        }
        const CommitWrite& w = *order[i];
        for (uint64_t at = 0; at < w.sectorCount();) {
            const uint32_t n = uint32_t(std::min<uint64_t>(w.sectorCount() - at, kCommitChunkSectors));
            const uint8_t* bytes = sourceOf(st, w, at, n, source);
            // A failed work-file read counts as kCommitNoImage.
            const int r = bytes ? writeVerified(st, fd, bytes, n, w.sector + at, scratch) : kCommitNoImage;
            if (r != 0) {
                report.code = r;
                report.failedStage = w.stage;
                // Undo includes write i, since some of its chunks may already be on the volume.
                undo(i + 1);
                return report.code;
            }
            at += n;
        }
        // writesDone counts only writes whose every chunk was written and verified.
        report.writesDone = i + 1;
    }
    // This flush covers the headers too, and a failure here rolls back every write.
    if (const int f = FlushAll(st.disks)) {
        report.code = f;
        report.failedStage = "final flush";
        undo(order.size());
        return report.code;
    }
    return 0;
}

} // namespace zk::engine
