/*
 * Drives a whole directory-structure rebuild of one volume for an attached application. DoRepair
 * opens the volume, places a pseudo drive, copies the HFS Plus startup file into it, and then has
 * rbvRebuildDirStruct rebuild into that image. It records before and after header images, sends
 * them to the exchange and waits for the application to accept. Only after acceptance does it
 * check the device and journal, build and execute a commit plan, and close the disk. Every phase
 * reports through the shared ActionRecord, and a reply can clear keepRunning, which the driver
 * checks after its reports to stop early.
 */
#include "zk/engine/rebuild_driver.h"

#include <algorithm>
#include <vector>

#include "zk/engine/block_io.h"
#include "zk/engine/engine_codes.h"
#include "zk/engine/pseudo_drive.h"
#include "zk/engine/raw_io.h"
#include "zk/engine/volume_open.h"

namespace zk::engine {

namespace {

// Resets next_yield to 0 before a synchronous send and receive of the action record. Callers read
// keepRunning afterwards because the reply can update the record.
void immediate(EngineState& st)
{
    st.exchange.next_yield = 0;
    st.exchange.DoSendReceiveSync(st.actionRecord);
}

// Advances progressCount by raise and exchanges without touching next_yield. A raise of 0 only
// resends the current values.
void spaced(EngineState& st, int raise)
{
    st.actionRecord.progressCount += raise;
    st.exchange.DoSendReceiveSync(st.actionRecord);
}

// Sets next_yield to kForceExchange before exchanging. It is used where the record must get an
// answer: the decision loop and the last result report.
void forced(EngineState& st)
{
    st.exchange.next_yield = ProgressExchange::kForceExchange;
    st.exchange.DoSendReceiveSync(st.actionRecord);
}

// gVolumeStructure is int16_t, so the signature word is cast to the same signed type before
// comparing.
bool isPlus(const EngineState& st)
{
    return st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord);
}

} // namespace

// Packs the startup file's extents one after another into the image from configRec.startupStart,
// reading each from the volume. It returns 0, kCommitNoImage or the first I/O error.
int copyStartupFile(EngineState& st)
{
    // B is the allocation block size in 512-byte sectors and Z the sector of allocation block 0,
    // as the conversions below use them.
    const uint64_t B = st.allocationBlockSize;
    const uint64_t Z = st.allocationBlockZero;
    uint64_t image = st.configRec.startupStart;
    const uint64_t end = st.configRec.startupStart + st.configRec.startupSectors;
    for (const HFSPlusExtentDescriptor& d : st.volHeader.startupFile.extents) {
        // A zero blockCount ends the extent list, so later descriptors are ignored.
        if (d.blockCount == 0)
            break;
        const uint64_t n = uint64_t(d.blockCount) * B;
        // n > end - image is tested only once image <= end is known, so the subtraction cannot
        // wrap. Example: startupStart 100, startupSectors 16, B 8: two one-block extents fill
        // 100..115 exactly, and a third fails.
        if (image > end || n > end - image || image + n > st.configRec.pseudoSectors)
            return kCommitNoImage;
        const uint64_t sector = Z + uint64_t(d.startBlock) * B;
        if (!st.pseudoDrive.empty()) {
            // For an in-memory image, the byte span up to (image + n) * 512 must lie inside
            // pseudoDrive before reading straight into it.
            if ((image + n) * 512 > st.pseudoDrive.size())
                return kCommitNoImage;
            if (const int r = doReadRawBlock(st, st.volFD, st.pseudoDrive.data() + image * 512,
                                             sector, static_cast<uint32_t>(n)))
                return r;
        } else {
            // The image lies in a work file: through one bounded buffer.
            if (st.pseudoDriveFD < 1)
                return kCommitNoImage;
            std::vector<uint8_t> buffer;
            for (uint64_t done = 0; done < n;) {
                // At most 2048 sectors move per read/write pair. For example, n = 5000 moves as
                // 2048, 2048 and 904.
                const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(n - done, 2048));
                buffer.resize(size_t(chunk) * 512);
                if (const int r = doReadRawBlock(st, st.volFD, buffer.data(), sector + done, chunk))
                    return r;
                // In the work file the image begins at totalSizelocation, so the target is that
                // base plus the image position plus the chunk's progress.
                if (const int r = doWriteRawBlock(st, st.pseudoDriveFD, buffer.data(),
                                                  st.totalSizelocation + image + done, chunk))
                    return r;
                done += chunk;
            }
        }
        image += n;
    }
    return 0;
}

// Points the headers at the rebuilt trees by copying the first extent record of the rebuilt
// extents and catalog files. HFS Plus takes eight descriptors into the volume header; HFS takes
// three into the MDB.
void newExtentsIntoHeaders(EngineState& st)
{
    if (isPlus(st)) {
        for (int i = 0; i < 8; ++i) {
            st.volHeader.extentsFile.extents[i] = st.extents.backupLarge[0].large[i];
            st.volHeader.catalogFile.extents[i] = st.catalog.backupLarge[0].large[i];
        }
    } else {
        for (int i = 0; i < 3; ++i) {
            st.volMDB.drXTExtRec[i] = st.extents.backupSmall[0].small[i];
            st.volMDB.drCTExtRec[i] = st.catalog.backupSmall[0].small[i];
        }
    }
}

// A commit is blocked only when an HFS Plus volume has a journal info block and its journal is
// valid and not empty. HFS volumes and volumes without journalInfoBlock pass.
bool journalStillEmpty(const EngineState& st)
{
    if (!isPlus(st) || st.volHeader.journalInfoBlock == 0)
        return true;
    return !st.journal.valid || st.journal.empty;
}

// The MDB is always copied; the volume header is copied only on HFS Plus, matching how DoRepair
// fills the before half.
void recordAfterImages(EngineState& st)
{
    st.rebuildDisplayRec.after.mdb = st.volMDB;
    if (isPlus(st))
        st.rebuildDisplayRec.after.volumeHeader = st.volHeader;
    st.rebuildDisplayRec.after.catalogHeader = st.catalog.header;
    st.rebuildDisplayRec.after.extentsHeader = st.extents.header;
}

// Returns true only when the application answers with keepRunning 1 and an errorCode other than
// -1. On acceptance, errorCode is reset to 0.
bool waitForDecision(EngineState& st)
{
    ActionRecord& ar = st.actionRecord;
    // Without an application to ask, the rebuild is declined.
    ar.keepRunning = 0;
    if (st.exchange.configured()) {
        // awaitingDecision is raised again before each forced exchange. The loop ends when a reply
        // sets keepRunning to 1 or clears awaitingDecision.
        do {
            ar.awaitingDecision = 1;
            forced(st);
        } while (ar.keepRunning != 1 && ar.awaitingDecision != 0);
    } else {
        ar.awaitingDecision = 0;
        ar.errorCode = -1;
    }
    // A cleared awaitingDecision with keepRunning still 0 counts as declined.
    if (ar.keepRunning == 0 || ar.errorCode == -1)
        return false;
    ar.errorCode = 0;
    return true;
}

// runResult is returned, while reported drives the result string and errorCode shown to the
// application. A decline sets reported to -1 but leaves runResult 0. lastCommit, when given,
// receives the commit report whether or not the commit succeeded.
int16_t DoRepair(EngineState& st, const std::string& devicePath, const RebuildEngines& engines,
                 CommitReport* lastCommit)
{
    ActionRecord& ar = st.actionRecord;
    int runResult = 0;
    int reported = 0;

    // Start.
    st.exchange.next_yield = 0;
    ar.keepRunning = 1;
    ar.progressCount = 0;
    ar.progressLimit = 100;
    ar.functionMode = 2;
    // The device path is cut to at most 1023 characters.
    ar.devicePath = devicePath.substr(0, 1023);
    st.rebuildDisplayRec = RebuildDisplayRec{};
    st.configRec = ConfigRec{};
    releasePseudoDrive(st);
    st.rebuildModeActive = true;
    // primaryStepNumber runs 10 to 13 for open, rebuild, decision and commit, the four steps
    // primaryStepCount announces.
    ar.primaryStepCount = 4;
    ar.primaryStepNumber = 10;

    // Every phase runs inside one lambda so that an early return still reaches the closing steps
    // after body().
    auto body = [&]() {
        // Open.
        const int opened = initializeBuffer(st, false, true);
        ar.secondaryStepStringNumber = 0;
        ar.progressLimit = 100;
        ar.progressCount = 0;
        immediate(st);
        ar.secondaryStepStringNumber = 1;
        if (opened != 0) {
            runResult = reported = opened;
            return;
        }

        uint32_t nativeBlock = 0;
        // Queries the drive geometry into driveBlkSize before the before images and directory
        // sizes are taken.
        GetDriveSize(st.disks, st.volFD, st.driveBlkSize, nativeBlock);
        st.rebuildDisplayRec.before.mdb = st.volMDB;
        if (isPlus(st))
            st.rebuildDisplayRec.before.volumeHeader = st.volHeader;
        rbvGetVolumeDirStructSize(st);
        spaced(st, 1);

        // The pseudo drive lives in memory; the volume is not touched.
        if (const int r = placePseudoDrive(st)) {
            runResult = reported = r;
            return;
        }
        ar.progressCount += 1;
        immediate(st);
        // Each keepRunning check follows an exchange, because only a reply can clear the flag. A
        // stop here sets runResult but not reported.
        if (ar.keepRunning == 0) {
            runResult = kStopped;
            return;
        }

        if (isPlus(st) && st.volHeader.startupFile.totalBlocks != 0) {
            spaced(st, 2);
            if (ar.keepRunning == 0) {
                runResult = kStopped;
                return;
            }
            // A failed startup copy is recorded, but progress still completes before the check
            // below ends the run.
            if (const int r = copyStartupFile(st))
                runResult = reported = r;
        }
        ar.progressCount = ar.progressLimit;
        immediate(st);
        if (ar.keepRunning == 0 && runResult == 0)
            runResult = reported = kStopped;
        if (runResult != 0)
            return;

        // Rebuild into the pseudo drive.
        ar.primaryStepNumber = 11;
        ar.progressCount += 1;
        immediate(st);
        // The rebuild runs in scavenge mode. Its status is looked at only if the application has
        // not stopped the run.
        const int status = rbvRebuildDirStruct(st, true, engines);
        if (ar.keepRunning == 0) {
            runResult = kStopped;
            return;
        }
        if (status != 0) {
            // A failed rebuild is a failed run.
            runResult = reported = status;
            return;
        }
        // Runs only after a successful rebuild, so the headers take the rebuilt extents only then.
        newExtentsIntoHeaders(st);

        // Before/after values and the decision.
        ar.primaryStepNumber = 12;
        immediate(st);
        ar.progressCount = 0;
        ar.progressLimit = 100;
        ar.secondaryStepStringNumber = 0;
        immediate(st);
        ar.secondaryStepStringNumber = 1;
        recordAfterImages(st);
        ar.progressCount += 1;
        ar.awaitingDecision = 1;
        ar.errorCode = 0;
        immediate(st);
        // The display record, with both halves filled, goes to the application before it is asked
        // to decide.
        st.exchange.WriteDisplayRecord(st.rebuildDisplayRec);

        const int decision = waitForDecision(st) ? 0 : -1;
        if (decision != 0) {
            reported = -1;
            return;  // declined: the volume stays as it was
        }

        // Commit.
        ar.progressCount = 0;
        ar.progressLimit = 12;
        ar.primaryStepNumber = 13;
        immediate(st);
        // Cached blocks are flushed before the device is checked and the commit starts.
        FlushAll(st.disks);
        if (st.volFD <= 0 || st.disks.source(st.volFD) == nullptr) {
            runResult = reported = kDeviceNotOpen;
            return;
        }
        if (!journalStillEmpty(st)) {
            runResult = reported = kJournalNotEmpty;
            return;
        }
        // A plan that fails to build still produces a report whose code is the error, so
        // lastCommit describes this attempt.
        CommitPlan plan;
        CommitReport rep;
        int r = buildCommitPlan(st, plan);
        spaced(st, 2);
        if (r == 0)
            r = executeCommit(st, st.volFD, plan, rep);
        else
            rep.code = r;
        if (lastCommit)
            *lastCommit = rep;
        if (r != 0) {
            emitDiag(st.sink(), formatDiag("DoRepair commit failed at %s: %d (%s)\n",
                                           rep.failedStage.c_str(), r,
                                           rep.restored ? "volume restored"
                                                        : "volume NOT restored"));
            runResult = reported = r;
        } else {
            // Success pushes the count two past the limit, for example 14 with a limit of 12.
            // spaced(st, 0) only resends it.
            ar.progressCount = ar.progressLimit + 2;
            spaced(st, 0);
        }
        // The volume is closed and volFD cleared. A close error becomes the result only when
        // everything before it succeeded.
        const int closed = CloseDisk(st.disks, st.volFD);
        st.volFD = -1;
        if (closed != 0 && runResult == 0)
            runResult = reported = closed;
    };
    body();

    // Closing.
    disposeBuffer(st);
    releasePseudoDrive(st);
    // The result string is rebuilt for 0 and failed otherwise, then overridden to declined for -1
    // and to no spool room for kRebuildCannotOpen.
    ar.resultStringNumber = reported == 0 ? kResultRebuilt : kResultFailed;
    if (reported == -1)
        ar.resultStringNumber = kResultDeclined;
    if (reported == kRebuildCannotOpen)
        ar.resultStringNumber = kResultNoSpoolRoom;
    ar.progressCount += 1;
    ar.errorCode = static_cast<int16_t>(reported);
    ar.progressCount = ar.progressLimit;
    // Two last reports follow: -1 with keepRunning 1 through an immediate exchange, then -2 with
    // keepRunning 0 through a forced one. The string number is then restored to 1.
    ar.secondaryStepStringNumber = -1;
    ar.keepRunning = 1;
    immediate(st);
    ar.errorCode = static_cast<int16_t>(reported);
    ar.secondaryStepStringNumber = -2;
    ar.keepRunning = 0;
    forced(st);
    ar.secondaryStepStringNumber = 1;
    st.rebuildModeActive = false;
    st.configRec = ConfigRec{};
    return static_cast<int16_t>(runResult);
}

} // namespace zk::engine
