// The main-thread half of a running job: created by the job manager by class
// name from the ticket, it starts the job's worker, stops it on cancel, and
// passes the worker's progress and its one completion on to the manager.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKJobTicket.h"

#include <memory>
#include <string>

namespace zk::app {

class ZKThreadAgent;

class ZKJobHandler : public std::enable_shared_from_this<ZKJobHandler> {
public:
    ZKJobHandler() = default;
    virtual ~ZKJobHandler();
    ZKJobHandler(const ZKJobHandler&) = delete;
    ZKJobHandler& operator=(const ZKJobHandler&) = delete;

    // Called once after creation with the ticket (may be null: a handler
    // without ticket or manager).
    virtual void initWithData(const ZKJobTicketPtr& ticket);

    // Starts the worker; true when one runs. On false, failureReason() says why.
    virtual bool start();
    // Cancels the worker (nothing without one).
    virtual void stop();
    // The worker's completion: completes the job with the handler's own ticket.
    // A result dictionary with "status" (and "resultText") is written into
    // the job record first.
    virtual void completionHandler(const zk::Value& result);
    // A progress dictionary of the worker: wrapped and handed to the manager.
    virtual void progressHandler(const zk::Value& progress);

    // The registered class name of this handler (for the progress wrapper).
    virtual std::string className() const { return "ZKJobHandler"; }
    const std::string& failureReason() const { return mFailureReason; }
    const std::shared_ptr<ZKThreadAgent>& threadAgent() const { return mThreadAgent; }

protected:
    // The requirements with "jobHandlerObject" set to this handler, or null.
    std::shared_ptr<ZKJobRequirements> prepareRequirements();

    std::shared_ptr<ZKThreadAgent> mThreadAgent;
    std::weak_ptr<ZKJobTicket> mJobTicket;  // the ticket holds the handler
    ZKJobManager* mDelegate = nullptr;
    ZKManagedObjectPtr mManagedData;
    std::string mFailureReason;
    bool mCompleted = false;
};

// A handler whose worker works on a device through the device server.
class ZKDeviceJobHandler : public ZKJobHandler {
public:
    bool start() override;
    std::string className() const override { return "ZKDeviceJobHandler"; }
};

} // namespace zk::app
