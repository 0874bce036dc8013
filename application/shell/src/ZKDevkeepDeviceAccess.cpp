/*
 * Connects the application's device-access interface to the device-node server library. install
 * sends the library's main-thread callbacks to the application's main-thread queue and registers a
 * provider that hands out one static access object, but only while the server's factory is
 * reachable. A job first asks for an accessor name for a device path, then attaches to it by name;
 * the attached node is wrapped in ZKDevkeepDevNode, which forwards terminateAccess and
 * closeDevNode to it.
 */
#include "zk/app/ZKDevkeepDeviceAccess.h"

#include "zk/ZKDevNode.h"
#include "zk/ZKDevNodeAccessFactory.h"
#include "zk/ZKMainThread.h"
#include "zk/dobjects/RunLoop.h"

namespace zk::app {

void ZKDevkeepDevNode::terminateAccess() { mNode->terminateAccess(); }

void ZKDevkeepDevNode::closeDevNode() { mNode->closeDevNode(); }

void ZKDevkeepDeviceAccess::install() {
    // Callbacks of the link library that belong on the main thread go where
    // the rest of the application's main-thread work goes.
    zk::dobjects::setMainThreadExecutor([](std::function<void()> fn) { zk::ZKMainThread::post(std::move(fn)); });
    static ZKDevkeepDeviceAccess access;
    // The provider checks the server on every call, so callers get null whenever the server is
    // gone; the static object itself lives for the whole process.
    ZKDeviceAccessFactory::setFactoryProvider(
        []() -> ZKDeviceAccessFactory* { return zk::ZKDevNodeAccessFactory::getFactory() ? &access : nullptr; });
}

std::string ZKDevkeepDeviceAccess::createThreadAccessorForDevNode(const std::string& devicePath, std::string* error) {
    if (!zk::ZKDevNodeAccessFactory::getFactory()) {
        if (error) *error = "the device server is not available";
        return {};
    }
    auto name = zk::ZKDevNodeAccessFactory::createThreadAccessorForDevNode(devicePath);
    // A missing name and an empty name are both treated as a refusal by the server.
    if (!name || name->empty()) {
        if (error) *error = "the device is in use by another job or is not a device the server can open";
        return {};
    }
    return *name;
}

void ZKDevkeepDeviceAccess::releaseAccessor(const std::string& name) {
    // An accessor nobody attached is freed by attaching and ending the access.
    if (auto node = zk::ZKDevNode::createAndAttachDevNodeWithName(name)) node->terminateAccess();
}

std::unique_ptr<ZKAttachedDevNode> ZKDevkeepDeviceAccess::createAndAttachDevNodeWithName(const std::string& name,
                                                                                         std::string* error) {
    auto node = zk::ZKDevNode::createAndAttachDevNodeWithName(name);
    if (!node) {
        if (error) *error = "no device accessor answered under " + name;
        return nullptr;
    }
    return std::make_unique<ZKDevkeepDevNode>(std::move(node));
}

} // namespace zk::app
