/*
 * Base job coordinator that turns devices into job tickets and hands one prepared ticket to its
 * delegate, the job manager. Subclasses supply prepareDataForExecution and
 * createTicketForExecutionWithDevice; here both return null, so the base class yields no tickets
 * and run does nothing. Group selection picks devices from the shared tracker: group 0 is internal
 * devices, 1 is non-internal ones and 2 is non-root ones. run names an unnamed ticket after the
 * title and disables the Run button until the manager reports completion.
 */
#include "zk/app/ZKJobCoordinator.h"

#include "zk/ZKClassRegistry.h"
#include "zk/ZKSharedDevNodeTracker.h"
#include "zk/app/ZKJobManager.h"

#include <iostream>

namespace zk::app {

ZK_REGISTER_CLASS(ZKJobCoordinator, ZKJobCoordinator)

void ZKJobCoordinator::initWithNibData(const zk::Value& entry) {
    mTaskName = entry["name"].toString();
    mTitle = mTaskName + " Configuration";
    mDescription = entry["description"].toString();
}

// Returning null makes run stop at once without touching the delegate.
ZKJobTicketPtr ZKJobCoordinator::prepareDataForExecution() {
    std::cerr << "prepareDataForExtraction protocol needs to be implemented.\n";
    return nullptr;
}

ZKJobTicketPtr ZKJobCoordinator::createTicketForExecutionWithDevice(const std::shared_ptr<zk::ZKDevNodeDevice>&) {
    return nullptr;
}

std::vector<ZKJobTicketPtr> ZKJobCoordinator::qualifiedJobTickets() {
    std::vector<ZKJobTicketPtr> tickets;
    for (const auto& node : qualifiedDeviceList())
        if (ZKJobTicketPtr ticket = createTicketForExecutionWithDevice(node)) tickets.push_back(std::move(ticket));
    return tickets;
}

std::optional<std::vector<ZKJobTicketPtr>> ZKJobCoordinator::ticketsForGroup(const ZKDevNodeList& nodes, int group) {
    std::vector<ZKJobTicketPtr> tickets;
    for (const auto& node : nodes) {
        // Example: an external root device belongs to group 1 but not to group 2; an internal
        // partition belongs to groups 0 and 2.
        bool member = (group == 0 && node->isInternal()) || (group == 1 && !node->isInternal()) ||
                      (group == 2 && !node->isRootDevice());
        if (!member) continue;
        if (ZKJobTicketPtr ticket = createTicketForExecutionWithDevice(node)) tickets.push_back(std::move(ticket));
    }
    // nullopt, not an empty vector, means no device in the group produced a ticket.
    if (tickets.empty()) return std::nullopt;
    return tickets;
}

std::optional<std::vector<ZKJobTicketPtr>> ZKJobCoordinator::deviceListForSelectedGroup(int group) {
    // A group outside 0 to 2 gives nullopt without consulting the tracker.
    auto tracker = group >= 0 && group <= 2 ? zk::ZKSharedDevNodeTracker::devNodeTracker() : nullptr;
    if (!tracker) return std::nullopt;
    return ticketsForGroup(tracker->getDeviceList(), group);
}

std::optional<std::vector<ZKJobTicketPtr>> ZKJobCoordinator::partitionListForSelectedGroup(int group) {
    auto tracker = group >= 0 && group <= 2 ? zk::ZKSharedDevNodeTracker::devNodeTracker() : nullptr;
    if (!tracker) return std::nullopt;
    return ticketsForGroup(tracker->deviceNodeList(), group);
}

void ZKJobCoordinator::run() {
    ZKJobTicketPtr ticket = prepareDataForExecution();
    if (!ticket) return;
    // The name is filled in even when there is no delegate to run the ticket.
    if (!ticket->values.contains(kZKTicketName)) ticket->values[kZKTicketName] = title();
    // Without a delegate the ticket is dropped and the Run button stays enabled.
    if (!mDelegate) return;
    // Enabled again by handleRunCompletion when the job has completed or was refused.
    mRunButtonEnabled = false;
    mDelegate->runWithData(ticket);
}

} // namespace zk::app
