/*
 * Job handlers start a worker for one ticket and pass its progress and completion on to the job
 * manager. initWithData keeps a weak reference to the ticket plus its manager and record;
 * prepareRequirements then links the ticket's requirements back to this handler and to the manager
 * before any worker starts. ZKJobHandler starts a worker by its agent class name, while
 * ZKDeviceJobHandler goes through the device-access factory using the requirements' device path.
 * On failure, start leaves a reason for the manager to record. Completion is accepted once; after
 * it, progress is dropped.
 */
#include "zk/app/ZKJobHandler.h"

#include "zk/ZKClassRegistry.h"
#include "zk/app/ZKDevThreadAgent.h"
#include "zk/app/ZKJobManager.h"
#include "zk/app/ZKThreadAgent.h"

namespace zk::app {

ZK_REGISTER_CLASS(ZKJobHandler, ZKJobHandler)
ZK_REGISTER_CLASS(ZKDeviceJobHandler, ZKJobHandler)

ZKJobHandler::~ZKJobHandler() = default;

void ZKJobHandler::initWithData(const ZKJobTicketPtr& ticket) {
    mJobTicket = ticket;
    mDelegate = ticket ? ticket->jobManager : nullptr;
    mManagedData = ticket ? ticket->managedObject : nullptr;
}

std::shared_ptr<ZKJobRequirements> ZKJobHandler::prepareRequirements() {
    // The ticket is held weakly; if the manager's queue no longer holds it, there is nothing to
    // start.
    auto ticket = mJobTicket.lock();
    if (!ticket || !ticket->jobRequirements) return nullptr;
    // weak_from_this needs this handler to be owned by a shared_ptr, which the manager's creation
    // by name provides.
    ticket->jobRequirements->jobHandlerObject = weak_from_this();
    ticket->jobRequirements->jobManager = mDelegate;
    return ticket->jobRequirements;
}

bool ZKJobHandler::start() {
    auto ticket = mJobTicket.lock();
    auto requirements = prepareRequirements();
    if (!ticket || !requirements) {
        mFailureReason = "The job has no requirements.";
        return false;
    }
    const std::string agentClass = ticket->values[kZKTicketAgentClassType].toString();
    if (agentClass.empty()) {
        mFailureReason = "The job names no worker class.";
        return false;
    }
    mThreadAgent = ZKThreadAgent::createAndRunWithData(agentClass, requirements);
    // The manager reads this reason through failureReason when start returns false.
    if (!mThreadAgent) mFailureReason = "Could not create object for class named \"" + agentClass + "\"";
    return mThreadAgent != nullptr;
}

bool ZKDeviceJobHandler::start() {
    ZKDeviceAccessFactory* factory = ZKDeviceAccessFactory::getFactory();
    if (!factory) {
        mFailureReason = "The device server is not available.";
        return false;
    }
    auto ticket = mJobTicket.lock();
    auto requirements = prepareRequirements();
    if (!ticket || !requirements) {
        mFailureReason = "The job has no requirements.";
        return false;
    }
    std::string error;
    mThreadAgent = factory->createAndRunWithDevPath(requirements->values[kZKRequirementDevicePath].toString(),
                                                    ticket->values[kZKTicketAgentClassType].toString(),
                                                    requirements, &error);
    // An empty error from the factory leaves an empty reason, which the manager replaces with
    // generic text.
    if (!mThreadAgent) mFailureReason = error;
    return mThreadAgent != nullptr;
}

void ZKJobHandler::stop() {
    if (mThreadAgent) mThreadAgent->cancel();
}

void ZKJobHandler::completionHandler(const zk::Value& result) {
    // One completion per job, whatever a worker sends.
    if (mCompleted) return;
    mCompleted = true;
    auto ticket = mJobTicket.lock();
    // Only dictionary results change the record, and only for the keys present; a status left at
    // Pending is later turned into Passed by the manager.
    if (result.isDictionary() && ticket && ticket->managedObject) {
        if (result.contains("status")) ticket->managedObject->setValue("status", result["status"]);
        if (result.contains("resultText")) ticket->managedObject->setValue("resultText", result["resultText"]);
    }
    if (mDelegate && ticket) mDelegate->completionHandler(ticket);
}

void ZKJobHandler::progressHandler(const zk::Value& progress) {
    if (mCompleted || !mDelegate) return;
    auto ticket = mJobTicket.lock();
    // The ticket's stagehand is the designated receiver; the manager drops progress that has no
    // stagehand.
    ZKProgressWrapper wrapper{className(), ticket ? ticket->stagehand : nullptr, progress};
    mDelegate->progressHandler(&wrapper);
}

} // namespace zk::app
