// The base of every job family's coordinator: the configuration page of one
// catalogue entry. When the user presses Run it builds a job ticket
// (prepareDataForExecution) and hands it to its job manager.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKJobTicket.h"

#include <memory>
#include <string>
#include <vector>

namespace zk::app {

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

    // Tickets for every qualifying device, in order (empty in the base).
    virtual std::vector<ZKJobTicketPtr> qualifiedJobTickets() { return {}; }

    std::string title() const { return mTitle; }
    void setTitle(const std::string& title) { mTitle = title; }
    const std::string& description() const { return mDescription; }
    const std::string& taskName() const { return mTaskName; }
    bool isRunButtonEnabled() const { return mRunButtonEnabled; }
    void setRunButtonEnabled(bool enabled) { mRunButtonEnabled = enabled; }

protected:
    ZKJobManager* mDelegate = nullptr;
    std::string mTaskName;
    std::string mTitle;
    std::string mDescription;
    bool mRunButtonEnabled = true;
};

} // namespace zk::app
