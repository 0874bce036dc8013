// Job classes of the window tests, registered under catalogue class names so
// that placards appear: a coordinator that queues a ticket for a worker that
// runs until it is cancelled (or for "steps" short steps), and a stagehand.
#pragma once

#include "zk/app/ZKJobCoordinator.h"
#include "zk/app/ZKStagehand.h"
#include "zk/app/ZKThreadAgent.h"

namespace zkwindowtest {

class WindowTestCoordinator : public zk::app::ZKJobCoordinator {
public:
    zk::app::ZKJobTicketPtr prepareDataForExecution() override;
    static int sSteps;  // steps of the next ticket's worker (20 ms each)
};

class WindowTestAgent : public zk::app::ZKThreadAgent {
protected:
    void runThreadWithArguments(zk::app::ZKJobRequirements& args) override;
};

class WindowTestStagehand : public zk::app::ZKStagehand {};

// Registers the test classes under the names of the built-in catalogue
// entries that the tests use.
void registerWindowTestClasses();

} // namespace zkwindowtest
