// The rebuild driver of the tool the application starts: the header check
// of an odd mode and the full rebuild of an even one, with this tool's
// progress numbering (steps 0 to 4, limit 30) and closing reports.
#include "catwright/catwright.h"

#include <cstdlib>

#include "catwright/on_disk_bitmap.h"
#include "zk/engine/block_io.h"
#include "zk/engine/diag.h"
#include "zk/engine/engine_codes.h"
#include "zk/engine/pseudo_drive.h"
#include "zk/engine/raw_io.h"
#include "zk/engine/rebuild_driver.h"
#include "zk/engine/tree_rebuild.h"
#include "zk/engine/volume_open.h"

namespace catwright {

using namespace zk::engine;

namespace {

constexpr int32_t kProgressLimit = 30;

// A report that takes place whatever the spacing (still only while the run
// is going on).
void reportNow(EngineState& st)
{
    st.exchange.next_yield = 0;
    st.exchange.DoSendReceiveSync(st.actionRecord);
}

// Releases the volume and sends the closing reports; the run's result.
int16_t closeRun(EngineState& st, int16_t result)
{
    ActionRecord& ar = st.actionRecord;
    const int closed = disposeBuffer(st);
    // A device that cannot be flushed and closed is a failure of the run.
    if (result == 0 && closed != 0)
        result = static_cast<int16_t>(closed);
    ar.errorCode = result;
    ar.progressCount += 1;
    if (ar.keepRunning == 1) {
        ar.secondaryStepStringNumber = -1;
        reportNow(st);
    }
    ar.progressCount = kProgressLimit;
    ar.errorCode = result;
    ar.keepRunning = 0;
    ar.secondaryStepStringNumber = -2;
    st.exchange.next_yield = ProgressExchange::kForceExchange;
    st.exchange.DoSendReceiveSync(ar);
    ar.secondaryStepStringNumber = 1;
    st.rebuildModeActive = false;
    st.configRec = ConfigRec{};
    return result;
}

} // namespace

int16_t runRepair(ToolRun& run, const std::string& devicePath)
{
    return DoRepair(run.st, devicePath, volumeRebuildEngines());
}

std::string ToolRun::configureExchange(const std::string& in, const std::string& out,
                                       const std::string& display)
{
    st.exchange.setInterval(90);
    st.exchange.setReplyRule(ProgressExchange::ReplyRule::LettersOnly);
    st.exchange.setUnsignedDisplay(true);
    return st.exchange.configure(in, out, display, exchangeOwner);
}

uid_t invokingUser()
{
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* v = std::getenv(name);
        if (!v || !*v)
            continue;
        char* end = nullptr;
        const unsigned long uid = std::strtoul(v, &end, 10);
        if (end && *end == 0 && uid < 0xFFFFFFFFul)
            return static_cast<uid_t>(uid);
    }
    return ::getuid();
}

std::string toolDiagText(std::string_view engineText)
{
    std::string text(engineText);
    const struct {
        std::string_view from, to;
    } swaps[] = {{"Corvane Pro Volume Structures Repair", "Corvane Pro Directory Maintenance Rebuild"},
                 {"to perform a repair", "to perform a rebuild"}};
    for (const auto& s : swaps)
        for (size_t at = text.find(s.from); at != std::string::npos;
             at = text.find(s.from, at + s.to.size()))
            text.replace(at, s.from.size(), s.to);
    return text;
}

namespace {

// Reads the blocks of each copy from the volume into commit writes, put
// before the structures: the copies land with the commit (kept, read back
// and undone with it) and only after approval.
int addBlockCopies(EngineState& st, const std::vector<BlockCopy>& copies, CommitPlan& plan)
{
    const uint64_t B = st.allocationBlockSize;
    std::vector<CommitWrite> writes;
    for (const BlockCopy& c : copies) {
        CommitWrite w;
        w.stage = "copy of cross-linked blocks";
        w.sector = st.allocationBlockZero + uint64_t(c.toBlock) * B;
        const uint64_t sectors = uint64_t(c.blockCount) * B;
        if (sectors == 0 || sectors > 0xFFFFFFFFu)
            return kCommitNoImage;
        w.bytes.resize(sectors * 512);
        if (const int r = doReadRawBlock(st, st.volFD, w.bytes.data(),
                                         st.allocationBlockZero + uint64_t(c.fromBlock) * B,
                                         static_cast<uint32_t>(sectors)))
            return r;
        writes.push_back(std::move(w));
    }
    plan.structures.insert(plan.structures.begin(), std::make_move_iterator(writes.begin()),
                           std::make_move_iterator(writes.end()));
    return 0;
}

// The HFS Plus headers get the unmounted bit added to what the rebuild
// left: journaling is not switched on again for a volume that had it off.
// Only a journaled bit without a journal info block goes.
void keepJournaledBit(const EngineState& st, CommitPlan& plan)
{
    if (st.gVolumeStructure != static_cast<int16_t>(kHFSPlusSigWord))
        return;
    uint32_t attributes = st.volHeader.attributes | kVolumeUnmountedBit;
    if (st.volHeader.journalInfoBlock == 0)
        attributes &= ~kVolumeJournaledBit;
    for (CommitWrite& w : plan.headers) {
        if ((w.stage != "volume header" && w.stage != "alternate volume header") || w.bytes.size() < 8)
            continue;
        for (int i = 0; i < 4; ++i)
            w.bytes[4 + i] = uint8_t(attributes >> (24 - 8 * i));
    }
}

bool isPlus(const EngineState& st)
{
    return st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord);
}

} // namespace

int16_t DoRebuild(ToolRun& run, const std::string& devicePath, int16_t mode)
{
    EngineState& st = run.st;
    ActionRecord& ar = st.actionRecord;

    // Preparation.
    ar.clear();
    ar.progressCount = 0;
    ar.progressLimit = kProgressLimit;
    ar.keepRunning = 1;
    ar.primaryStepNumber = 0;
    ar.primaryStepCount = 0;
    ar.awaitingDecision = 0;
    ar.functionMode = 1;
    ar.devicePath = devicePath.substr(0, kMaxPathBytes);
    st.rebuildModeActive = true;
    st.rebuildDisplayRec = RebuildDisplayRec{};
    st.configRec = ConfigRec{};
    releasePseudoDrive(st);
    run.rebuild.reset();
    run.declined = false;
    if (!st.diag) {
        // The engine's repair texts read as this tool's.
        st.diag = [](std::string_view line) { emitDiag(nullptr, toolDiagText(line)); };
    }

    ar.progressCount = 1;
    reportNow(st);

    if (mode & 1) {
        // Header check: the device is opened read-only; whatever the open
        // mends stays in memory.
        const int opened = initializeBuffer(st, false, false);
        ar.progressCount = 2;
        ar.primaryStepNumber = 1;
        reportNow(st);
        return closeRun(st, static_cast<int16_t>(opened));
    }

    auto finish = [&](int result) {
        releasePseudoDrive(st);
        run.rebuild.reset();
        return closeRun(st, static_cast<int16_t>(result));
    };
    auto stoppedNow = [&]() { return ar.keepRunning == 0; };

    // Open for writing; nothing is written before the approval.
    const int opened = initializeBuffer(st, false, true);
    ar.progressCount = 2;
    ar.primaryStepNumber = 1;
    reportNow(st);
    if (opened != 0)
        return finish(opened);

    uint32_t nativeBlock = 0;
    GetDriveSize(st.disks, st.volFD, st.driveBlkSize, nativeBlock);
    st.rebuildDisplayRec.before.mdb = st.volMDB;
    if (isPlus(st))
        st.rebuildDisplayRec.before.volumeHeader = st.volHeader;
    rbvGetVolumeDirStructSize(st);
    ar.progressCount += 1;
    reportNow(st);

    if (const int r = placePseudoDrive(st))
        return finish(r);
    ar.progressCount += 1;
    reportNow(st);
    if (stoppedNow())
        return finish(kStopped);

    if (isPlus(st) && st.volHeader.startupFile.totalBlocks != 0) {
        ar.progressCount += 1;
        st.exchange.DoSendReceiveSync(ar);
        if (stoppedNow())
            return finish(kStopped);
        if (const int r = copyStartupFile(st))
            return finish(r);
    }

    // The allocation file as it is on disk, for the bad-file-ID pass.
    if (isPlus(st)) {
        if (const int r = copyOnDiskBitmap(st, run.rebuild.onDiskBitmap))
            return finish(r);
    }
    ar.progressCount += 1;
    reportNow(st);
    if (stoppedNow())
        return finish(kStopped);
    ar.progressCount += 1;
    ar.primaryStepNumber = 2;
    st.exchange.DoSendReceiveSync(ar);
    if (stoppedNow())
        return finish(kStopped);

    // The rebuild into the pseudo drive, scavenge off.
    const int status = rbvRebuildDirStruct(st, false, toolRebuildEngines(run.rebuild));
    if (stoppedNow())
        return finish(kStopped);
    if (status != 0)
        return finish(status);
    newExtentsIntoHeaders(st);

    // Before/after values and the decision.
    ar.primaryStepNumber = 3;
    recordAfterImages(st);
    ar.progressCount += 1;
    ar.awaitingDecision = 1;
    ar.errorCode = 0;
    reportNow(st);
    st.exchange.WriteDisplayRecord(st.rebuildDisplayRec);
    const bool approved = waitForDecision(st);
    ar.primaryStepNumber = 4;
    if (!approved) {
        run.declined = true;
        return finish(kStopped);   // the volume stays as it was
    }

    // Commit.
    if (st.volFD <= 0 || st.disks.source(st.volFD) == nullptr)
        return finish(kDeviceNotOpen);
    if (!journalStillEmpty(st))
        return finish(kJournalNotEmpty);
    CommitPlan plan;
    CommitReport rep;
    int r = buildCommitPlan(st, plan);
    if (r == 0) {
        keepJournaledBit(st, plan);
        r = addBlockCopies(st, run.rebuild.report.copies, plan);
    }
    ar.progressCount += 1;
    st.exchange.DoSendReceiveSync(ar);
    if (r == 0)
        r = executeCommit(st, st.volFD, plan, rep);
    if (r != 0) {
        emitDiag(st.sink(), formatDiag("DoRebuild commit failed at %s: %d (%s)\n",
                                       rep.failedStage.c_str(), r,
                                       rep.restored ? "volume restored" : "volume NOT restored"));
        return finish(r);
    }
    ar.progressCount += 1;
    st.exchange.DoSendReceiveSync(ar);
    return finish(0);
}

} // namespace catwright
