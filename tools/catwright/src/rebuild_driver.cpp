// The rebuild driver of the tool the application starts: the header check
// of an odd mode and the full rebuild of an even one, with this tool's
// progress numbering (steps 0 to 4, limit 30) and closing reports.
#include "catwright/catwright.h"

#include <cstdlib>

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
    ar.devicePath = devicePath;
    st.rebuildModeActive = true;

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

    // The full rebuild: the engine's rebuild driver (pseudo drive, new trees
    // and bitmap, before/after record, approval, ordered commit).
    return runRepair(run, devicePath);
}

} // namespace catwright
