// The base of every job family's coordinator: the configuration page of one
// catalogue entry. When the user presses Run it builds a job ticket
// (prepareDataForExecution) and hands it to its job manager.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKJobTicket.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zk {
class ZKDevNodeDevice;
}

namespace zk::app {

using ZKDevNodeList = std::vector<std::shared_ptr<zk::ZKDevNodeDevice>>;

class ZKJobCoordinator : public std::enable_shared_from_this<ZKJobCoordinator> {
public:
    ZKJobCoordinator() = default;
    virtual ~ZKJobCoordinator() = default;
    ZKJobCoordinator(const ZKJobCoordinator&) = delete;
    ZKJobCoordinator& operator=(const ZKJobCoordinator&) = delete;

    // Called once after creation with the catalogue entry: keeps its "name"
    // and fills the title ("%@ Configuration") and the description.
    virtual void initWithNibData(const zk::Value& entry);
    void setDelegate(ZKJobManager* manager) { mDelegate = manager; }
    ZKJobManager* delegate() const { return mDelegate; }

    virtual void willBecomeActive() {}
    virtual void willBecomeInactive() {}

    // The Run button: builds the ticket, gives it the title as "name" when
    // it has none, and queues it with the job manager.
    virtual void run();
    // A complete ticket, or nullptr when the job cannot run as configured.
    virtual ZKJobTicketPtr prepareDataForExecution();
    // After each of this coordinator's jobs: the Run button is enabled again.
    virtual void handleRunCompletion() { mRunButtonEnabled = true; }

    // The per-device operations (families that run on a chosen storage node
    // override the first two):
    // one complete ticket for `node`, or nullptr (always nullptr in the base);
    virtual ZKJobTicketPtr createTicketForExecutionWithDevice(const std::shared_ptr<zk::ZKDevNodeDevice>& node);
    // the nodes the family's job can run on (none in the base);
    virtual ZKDevNodeList qualifiedDeviceList() { return {}; }
    // one ticket per qualifying node, in order, leaving out the nodes that
    // give no ticket; empty, never absent, when there are none.
    std::vector<ZKJobTicketPtr> qualifiedJobTickets();
    // Tickets for the shared tracker's whole devices (deviceList...) or for
    // all its nodes (partitionList...) of one group: 0 internal, 1 external,
    // 2 all but the startup device. Absent for any other group, when the
    // tracker cannot be had, and when no node gave a ticket.
    virtual std::optional<std::vector<ZKJobTicketPtr>> deviceListForSelectedGroup(int group);
    std::optional<std::vector<ZKJobTicketPtr>> partitionListForSelectedGroup(int group);

    std::string title() const { return mTitle; }
    void setTitle(const std::string& title) { mTitle = title; }
    const std::string& description() const { return mDescription; }
    const std::string& taskName() const { return mTaskName; }
    bool isRunButtonEnabled() const { return mRunButtonEnabled; }
    void setRunButtonEnabled(bool enabled) { mRunButtonEnabled = enabled; }

protected:
    std::optional<std::vector<ZKJobTicketPtr>> ticketsForGroup(const ZKDevNodeList& nodes, int group);

    ZKJobManager* mDelegate = nullptr;
    std::string mTaskName;
    std::string mTitle;
    std::string mDescription;
    bool mRunButtonEnabled = true;
};

} // namespace zk::app
