// A worker that works on a storage device through the privileged device
// server: before its body runs it attaches its own device proxy to the
// accessor named under "DevThreadAgentDevNode" in its requirements, and after
// the body it terminates that access so the next worker can have the device.
// When the proxy cannot attach, the body does not run and the worker sends
// one failing completion naming the cause. A worker started without a device
// (a job that needs the device server but no disk) runs its body without a
// proxy and holds no device.
#pragma once

#include "zk/app/ZKDeviceAccess.h"
#include "zk/app/ZKThreadAgent.h"

#include <memory>
#include <string>

namespace zk::app {

class ZKDevThreadAgent : public ZKThreadAgent {
public:
    ~ZKDevThreadAgent() override;

    // Stores `name` under "DevThreadAgentDevNode" in the requirements (new ones
    // when null) and starts the worker class `className`; removes the key again
    // when no worker started.
    static std::shared_ptr<ZKDevThreadAgent> createAndRunWithDevName(const std::string& className,
                                                                     const std::string& name,
                                                                     std::shared_ptr<ZKJobRequirements> data,
                                                                     ZKDeviceAccessFactory* factory);
    // The same for a worker already created.
    static std::shared_ptr<ZKDevThreadAgent> runWithDevName(std::shared_ptr<ZKDevThreadAgent> agent,
                                                            const std::string& name,
                                                            std::shared_ptr<ZKJobRequirements> data,
                                                            ZKDeviceAccessFactory* factory);

protected:
    void threadEntry(const std::shared_ptr<ZKJobRequirements>& args) override;

    // The worker's proxy; set while the body runs.
    std::unique_ptr<ZKAttachedDevNode> mDevNode;

private:
    ZKDeviceAccessFactory* mFactory = nullptr;
    bool mBoundToDevice = false;  // started through createAndRunWithDevName
};

} // namespace zk::app
