#include "zk/app/ZKJobCoordinator.h"

#include "zk/ZKClassRegistry.h"
#include "zk/app/ZKJobManager.h"

#include <iostream>

namespace zk::app {

ZK_REGISTER_CLASS(ZKJobCoordinator, ZKJobCoordinator)

void ZKJobCoordinator::initWithNibData(const zk::Value& entry) {
    mTaskName = entry["name"].toString();
    mTitle = mTaskName + " Configuration";
    mDescription = entry["description"].toString();
}

ZKJobTicketPtr ZKJobCoordinator::prepareDataForExecution() {
    std::cerr << "prepareDataForExtraction protocol needs to be implemented.\n";
    return nullptr;
}

void ZKJobCoordinator::run() {
    ZKJobTicketPtr ticket = prepareDataForExecution();
    if (!ticket) return;
    if (!ticket->values.contains(kZKTicketName)) ticket->values[kZKTicketName] = title();
    if (!mDelegate) return;
    // Enabled again by handleRunCompletion when the job has completed or was refused.
    mRunButtonEnabled = false;
    mDelegate->runWithData(ticket);
}

} // namespace zk::app
