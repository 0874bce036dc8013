// The volume structures test: a read-only check of a volume's headers,
// bitmap, extents tree and catalog in eight numbered steps, reported through
// the progress exchange.
#include "catwright/structures_test.h"

#include "zk/engine/catalog_load.h"
#include "zk/engine/tree_checks.h"
#include "zk/engine/volume_open.h"

namespace catwright {

using namespace zk::engine;

namespace {

// A next_yield of 0 asks for the report whatever the spacing.
void exchange(EngineState& st, int64_t nextYield)
{
    st.exchange.next_yield = nextYield;
    st.exchange.DoSendReceiveSync(st.actionRecord);
}

bool stopped(const EngineState& st) { return st.actionRecord.keepRunning == 0; }

// What survives from one step to the next: the record counts and maxCNID.
void carryCounts(const CatalogLoad& from, CatalogLoad& to)
{
    to.maxCNID = from.maxCNID;
    to.fileRecords = from.fileRecords;
    to.folderRecords = from.folderRecords;
    to.folderThreads = from.folderThreads;
    to.fileThreadRecords = from.fileThreadRecords;
}

} // namespace

// Runs one numbered step on a volume the caller has opened. Only steps 3 to 6 check anything; any
// other step passes with 0.
int StructuresForHFSPlus(EngineState& st, CatalogLoad& ld, int step)
{
    ld.rebuildBitmap = VolumeBitmap{};
    st.actionRecord.progressCount = 0;
    st.actionRecord.progressLimit = 1;
    CheckFlags flags;
    switch (step) {
    case 3:
        validateVolMDBFields(st);
        // The master directory block check's result is dropped; step 3 returns only the volume
        // header check.
        exchange(st, 0);
        return validateVolHeaderFields(st);
    case 4:
        return loadLrgBitmapRecords(st, ld, flags, true);
    case 5:
        loadLrgCatalogFileIDs(st, ld);
        return validateLrgExtentRecs(st, ld, flags, 0, 0, 0);
    case 6: {
        // A catalog that fails validation ends the step before any folder counts load.
        int r = validateRepairLrgCatalogFile(st, flags);
        if (r != 0)
            return r;
        r = loadLrgFolderCounts(st, ld, true);
        // Only r == 0 reaches the record checks, with the bitmap reloaded first and its result
        // ignored; a nonzero r from the folder counts is returned as it is.
        if (r == 0 || !st.gRepairCompleted) {
            if (r == 0) {
                loadLrgBitmapRecords(st, ld, flags, false);
                r = validateLrgCatalogRecs(st, ld, flags);
            }
        }
        return r;
    }
    default:
        return 0;
    }
}

// Matches StructuresForHFSPlus using the small-volume routines, except that step 3 checks only the
// master directory block and the progress count is not reset.
int StructuresForHFS(EngineState& st, CatalogLoad& ld, int step)
{
    ld.rebuildBitmap = VolumeBitmap{};
    CheckFlags flags;
    switch (step) {
    case 3:
        st.actionRecord.progressLimit = 1;
        return validateVolMDBFields(st);
    case 4:
        return loadSmlBitmapRecords(st, ld, flags, true);
    case 5:
        loadSmlCatalogFileIDs(st, ld);
        return validateSmlExtentRecs(st, ld, flags, 0, 0, 0);
    case 6: {
        int r = validateRepairSmlCatalogFile(st, flags);
        if (r != 0)
            return r;
        r = loadSmlFolderCounts(st, ld, true);
        if (r == 0 || !st.gRepairCompleted) {
            if (r == 0) {
                loadSmlBitmapRecords(st, ld, flags, false);
                r = validateSmlCatalogRecs(st, ld, flags);
            }
        }
        return r;
    }
    default:
        return 0;
    }
}

// Opens the volume once up front, then for each of steps 1 to 8 reopens it, runs the step for the
// kind the open found, closes it and reports. The result is -1 on a stop, or the status of the
// step that ended the loop, or, when that is 0, the first positive finding.
int16_t DoVolumeStructuresTest(EngineState& st, const std::string& devicePath)
{
    ActionRecord& ar = st.actionRecord;
    // A volume mounted on / is flagged for the whole test and unflagged at the end.
    st.freezeVolume = GetVolumeMountOnPoint(st.disks.mountInfoPath(), devicePath) == "/";
    st.exchange.next_yield = 0;
    ar.keepRunning = 1;
    ar.devicePath = devicePath;
    // The test reads the volume itself and writes nothing: no pseudo drive.
    st.pseudoDriveFD = -1;
    st.pseudoDrive.clear();
    st.usePseudo = false;
    st.usePseudoFD = false;
    st.usePrimary = false;
    st.configRec = ConfigRec{};
    st.rebuildModeActive = false;

    ar.primaryStepNumber = 0;
    ar.progressCount = 0;
    ar.progressLimit = 1;
    ar.secondaryStepStringNumber = 0;
    // Step 0 report: progress 0 of 1 before the first open.
    exchange(st, 0);
    ar.secondaryStepStringNumber = 1;

    // A stop already received skips the open and counts as -1; the buffer is disposed either way.
    int status = stopped(st) ? -1 : initializeBuffer(st, false, false);
    disposeBuffer(st);
    ar.errorCode = static_cast<int16_t>(status);
    // After a failed open, a stop received meanwhile is lifted for the error report and restored
    // afterwards, so the error is still sent.
    if (status != 0) {
        ar.progressCount += 1;
        exchange(st, 0);
        const bool wasStopped = stopped(st);
        if (wasStopped)
            ar.keepRunning = 1;
        ar.secondaryStepStringNumber = -1;
        exchange(st, 0);
        if (wasStopped)
            ar.keepRunning = 0;
    }
    ar.progressCount += 1;
    exchange(st, 0);

    // A step's positive status (a finding that is no failure) is kept to the
    // end unless a later step fails.
    int firstPositive = 0;
    // The steps run only after a clean first open and no stop.
    if (status == 0 && !stopped(st)) {
        CatalogLoad carried;
        for (int step = 1; step <= 8; ++step) {
            ar.primaryStepNumber = step;
            ar.secondaryStepStringNumber = 0;
            ar.progressLimit = 1;
            ar.progressCount = 0;
            exchange(st, 0);
            ar.secondaryStepStringNumber = 1;
            if (stopped(st)) {
                status = -1;
                break;
            }
            // The open decides the kind, from the primary headers or their
            // alternates; a volume it cannot open fails the step.
            CatalogLoad ld;
            // Each step gets a fresh load holding only the counts carried from earlier steps.
            carryCounts(carried, ld);
            // Cleared so that a failed open cannot leave the kind from an earlier step.
            st.gVolumeStructure = 0;
            int stepStatus = initializeBuffer(st, false, false);
            if (stepStatus == 0) {
                if (st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord))
                    stepStatus = StructuresForHFSPlus(st, ld, step);
                else
                    stepStatus = StructuresForHFS(st, ld, step);
            }
            disposeBuffer(st);
            carryCounts(ld, carried);
            ar.primaryStepNumber = step;   // the checks report their own phases
            // Progress shows the step as complete, whatever count the check left.
            ar.progressCount = ar.progressLimit;
            if (stopped(st)) {
                status = -1;
                break;
            }
            ar.errorCode = static_cast<int16_t>(stepStatus);
            ar.secondaryStepStringNumber = -1;
            exchange(st, 0);
            ar.secondaryStepStringNumber = 1;
            if (stopped(st)) {
                status = -1;
                break;
            }
            status = stepStatus;
            // A negative status ends the test; a positive one is a finding, and the next step
            // still runs.
            if (stepStatus < 0)
                break;
            if (stepStatus > 0 && firstPositive == 0)
                firstPositive = stepStatus;
        }
    }
    if (status == 0)
        status = firstPositive;

    // Final report: keepRunning 0 and a forced exchange carry the overall status.
    ar.progressCount = ar.progressLimit;
    ar.secondaryStepStringNumber = -2;
    ar.keepRunning = 0;
    ar.errorCode = static_cast<int16_t>(status);
    exchange(st, ProgressExchange::kForceExchange);
    st.freezeVolume = false;
    return static_cast<int16_t>(status);
}

} // namespace catwright
