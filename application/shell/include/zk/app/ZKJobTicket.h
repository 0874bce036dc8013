// The data every layer of the job framework passes on: the job ticket built by
// a coordinator and completed by the job manager, the job requirements handed
// to the worker, and the handler's wrapper around a progress dictionary.
// Plain data lives in zk::Value dictionaries; object references sit in typed
// fields beside them.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKManagedObject.h"

#include <memory>
#include <string>

namespace zk::app {

class ZKJobCoordinator;
class ZKJobHandler;
class ZKJobManager;
class ZKStagehand;

// Ticket keys kept in ZKJobTicket::values.
inline constexpr const char* kZKTicketName = "name";
inline constexpr const char* kZKTicketEntity = "entity";
inline constexpr const char* kZKTicketAgentRequiresAuth = "agentRequiresAuth";
inline constexpr const char* kZKTicketAgentClassType = "agentClassType";  // class name of the worker
inline constexpr const char* kZKTicketJobHandlerClassName = "jobHandlerClassName";
inline constexpr const char* kZKTicketStagehandClassName = "stagehandClassName";
inline constexpr const char* kZKTicketImage = "image";
inline constexpr const char* kZKTicketToolTip = "toolTip";
inline constexpr const char* kZKTicketJobDescriptor = "jobDescriptor";  // date of queueing

// Requirement keys kept in ZKJobRequirements::values.
inline constexpr const char* kZKRequirementDevicePath = "devicePath";
inline constexpr const char* kZKDevThreadAgentDevNode = "DevThreadAgentDevNode";

// Progress dictionary "type" values.
inline constexpr const char* kZKProgressStartFunction = "startFunction";
inline constexpr const char* kZKProgressProgress = "progress";
inline constexpr const char* kZKProgressStartStep = "startStep";
inline constexpr const char* kZKProgressEndStep = "endStep";
inline constexpr const char* kZKProgressEndFunction = "endFunction";

// Keys of the handler's progress wrapper.
inline constexpr const char* kZKJobHandler_Identity_Key = "kZKJobHandler_Identity_Key";
inline constexpr const char* kZKDesignatedProgressHandler = "designatedProgressHandler";
inline constexpr const char* kZKJobHandler_Progress_Key = "kZKJobHandler_UpdateUI_Msg";

// The completion placeholder a worker passes to its handler.
inline constexpr const char* kZKCompletionPlaceholder = "toBeDefined";

// Requirements: the worker's argument. Handed to the worker at start; from
// then on only the worker touches them.
struct ZKJobRequirements {
    zk::Value values = zk::Value::dictionary();
    std::weak_ptr<ZKJobHandler> jobHandlerObject;  // receives progress and completion
    ZKJobManager* jobManager = nullptr;
};

struct ZKJobTicket {
    zk::Value values = zk::Value::dictionary();
    std::shared_ptr<ZKJobRequirements> jobRequirements;

    // Filled by the job manager.
    std::weak_ptr<ZKJobCoordinator> jobCoordinatorObject;
    ZKJobManager* jobManager = nullptr;
    ZKManagedObjectPtr managedObject;
    std::shared_ptr<ZKStagehand> stagehand;
    std::shared_ptr<ZKJobHandler> jobHandlerObject;

    std::string name() const { return values[kZKTicketName].toString(); }
};

using ZKJobTicketPtr = std::shared_ptr<ZKJobTicket>;

// What a handler hands to the job manager for every progress dictionary.
struct ZKProgressWrapper {
    std::string identity;                                // the handler's class
    std::shared_ptr<ZKStagehand> designatedProgressHandler;  // the ticket's stagehand, may be empty
    zk::Value message;                                   // the progress dictionary
};

} // namespace zk::app
