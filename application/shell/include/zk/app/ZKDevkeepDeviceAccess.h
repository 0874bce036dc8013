// The job framework's device access over the real device server: accessors
// come from Devkeep's factory (ZKDevNodeAccessFactory, which starts the
// server on first use) and workers attach a ZKDevNode to them.
#pragma once

#include "zk/app/ZKDeviceAccess.h"

#include <memory>

namespace zk {
class ZKDevNode;
}

namespace zk::app {

// A worker's attached proxy; families reach the device through devNode().
class ZKDevkeepDevNode : public ZKAttachedDevNode {
public:
    explicit ZKDevkeepDevNode(std::shared_ptr<zk::ZKDevNode> node) : mNode(std::move(node)) {}
    void terminateAccess() override;
    void closeDevNode() override;
    const std::shared_ptr<zk::ZKDevNode>& devNode() const { return mNode; }

private:
    std::shared_ptr<zk::ZKDevNode> mNode;
};

class ZKDevkeepDeviceAccess : public ZKDeviceAccessFactory {
public:
    // Makes getFactory() answer this access whenever the device server's
    // factory can be had (started and connected on first use).
    static void install();

    std::string createThreadAccessorForDevNode(const std::string& devicePath, std::string* error) override;
    void releaseAccessor(const std::string& name) override;
    std::unique_ptr<ZKAttachedDevNode> createAndAttachDevNodeWithName(const std::string& name,
                                                                      std::string* error) override;
};

} // namespace zk::app
