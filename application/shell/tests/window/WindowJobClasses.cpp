/*
 * Job classes for the window tests. The coordinator builds a ticket that names the handler and the
 * agent class, plus a placard image taken from its task name. The ticket also carries a step count
 * that the agent's worker loop reads. registerWindowTestClasses maps every listed coordinator name
 * and stagehand name onto the test classes, and the agent onto its own name. sSteps is shared by
 * all coordinators and is read when a ticket is prepared, so a test sets it before starting a job.
 */
#include "WindowJobClasses.h"

#include "zk/ZKClassRegistry.h"
#include "zk/app/ZKJobTicket.h"

#include <chrono>
#include <thread>

namespace zkwindowtest {

// 100000 steps of 20 ms come to about 33 minutes, so by default a job runs until it is cancelled.
int WindowTestCoordinator::sSteps = 100000;

zk::app::ZKJobTicketPtr WindowTestCoordinator::prepareDataForExecution() {
    auto ticket = std::make_shared<zk::app::ZKJobTicket>();
    ticket->values["name"] = taskName();
    ticket->values["jobHandlerClassName"] = "ZKJobHandler";
    ticket->values["agentClassType"] = "WindowTestAgent";
    ticket->values["toolTip"] = "loop3p1";
    // Spaces are dropped from the name: a task name "Surface Scan" gives
    // "selectedSurfaceScanPlacard".
    std::string word = taskName();
    std::erase(word, ' ');
    ticket->values["image"] = "selected" + word + "Placard";
    ticket->jobRequirements = std::make_shared<zk::app::ZKJobRequirements>();
    ticket->jobRequirements->values["steps"] = sSteps;
    return ticket;
}

void WindowTestAgent::runThreadWithArguments(zk::app::ZKJobRequirements& args) {
    long steps = static_cast<long>(args.values["steps"].toInt(100000));
    // shouldContinue is checked before each 20 ms sleep, so a cancel is noticed within one step.
    for (long i = 0; i < steps && shouldContinue(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop ended on a stop, not on the step count, so the agent reports result -1 instead of a
    // pass.
    if (!shouldContinue()) {
        sendCompletion(zk::Value::dictionary({{"result", -1}}));
        return;
    }
    sendCompletion(zk::Value::dictionary({{"status", "Passed"}, {"resultText", "No problems were found."}}));
}

void registerWindowTestClasses() {
    auto& r = ZKClassRegistry::shared();
    // Every catalogue coordinator resolves to the same test coordinator, so any of these placards
    // can start a test job.
    for (const char* name : {"ZKMainMemoryCoordinator", "ZKSurfaceScanCoordinator", "ZKSMARTCoordinator",
                             "ZKVolumeStructuresCoordinator", "ZKVolumeRebuildCoordinator", "ZKWipeDataCoordinator",
                             "ZKNetworkCoordinator"})
        r.registerClass<zk::app::ZKJobCoordinator, WindowTestCoordinator>(name);
    for (const char* name : {"ZKMemoryStagehand", "ZKSurfaceScanStagehand", "ZKSMARTStagehand",
                             "ZKVolumeStructuresStagehand", "ZKVolumeRebuildStagehand", "ZKWipeDataStagehand",
                             "ZKComputerStagehand"})
        r.registerClass<zk::app::ZKStagehand, WindowTestStagehand>(name);
    r.registerClass<zk::app::ZKThreadAgent, WindowTestAgent>("WindowTestAgent");
}

} // namespace zkwindowtest
