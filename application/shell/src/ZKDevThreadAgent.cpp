/*
 * Starts worker threads bound to devices. A process-wide provider function, guarded by a mutex,
 * supplies the device access factory. The factory creates a worker by class name, obtains an
 * accessor name for a device path, and starts the worker with that name stored in its job
 * requirements. On the worker thread, threadEntry uses the stored name to attach a device node
 * through the factory, runs the base body, and ends the access on the way out. Workers started
 * without a device run the body directly, and failure paths remove the stored name or release the
 * accessor taken.
 */
#include "zk/app/ZKDevThreadAgent.h"

#include "zk/app/ZKCreateByName.h"

#include <mutex>

namespace zk::app {

namespace {
std::mutex gProviderMutex;
std::function<ZKDeviceAccessFactory*()> gProvider;
} // namespace

ZKDeviceAccessFactory* ZKDeviceAccessFactory::getFactory() {
    std::function<ZKDeviceAccessFactory*()> provider;
    {
        // The provider is copied under the lock and called outside it. A provider that calls
        // setFactoryProvider therefore cannot deadlock, and a slow provider does not hold up other
        // callers.
        std::lock_guard lock(gProviderMutex);
        provider = gProvider;
    }
    // Returns null when no provider is installed.
    return provider ? provider() : nullptr;
}

void ZKDeviceAccessFactory::setFactoryProvider(std::function<ZKDeviceAccessFactory*()> provider) {
    std::lock_guard lock(gProviderMutex);
    gProvider = std::move(provider);
}

bool ZKDeviceAccessFactory::isFactoryProviderInstalled() {
    std::lock_guard lock(gProviderMutex);
    return static_cast<bool>(gProvider);
}

std::shared_ptr<ZKDevThreadAgent> ZKDeviceAccessFactory::createAndRunWithDevPath(
    const std::string& devicePath, const std::string& classType, std::shared_ptr<ZKJobRequirements> data,
    std::string* error) {
    // Writes the message only when the caller passed an error pointer, and always yields null.
    auto fail = [&](std::string text) -> std::shared_ptr<ZKDevThreadAgent> {
        if (error) *error = std::move(text);
        return nullptr;
    };
    // Null when the class name is unknown or the created object is not a device worker.
    auto agent = std::dynamic_pointer_cast<ZKDevThreadAgent>(zkCreateShared<ZKThreadAgent>(classType));
    if (!agent) return fail("Could not create a device worker of class \"" + classType + "\"");
    if (devicePath.empty()) {
        // A job of the device server without a device of its own: its worker
        // runs without an accessor, so no device is held for it.
        auto started = std::dynamic_pointer_cast<ZKDevThreadAgent>(ZKThreadAgent::run(agent, std::move(data)));
        if (!started) return fail("Could not start the worker");
        return started;
    }
    std::string why;
    const std::string name = createThreadAccessorForDevNode(devicePath, &why);
    // An empty accessor name means failure. The factory's reason is appended when it gave one.
    if (name.empty())
        return fail("Could not get access to " + devicePath + (why.empty() ? std::string() : ": " + why));
    auto started = ZKDevThreadAgent::runWithDevName(agent, name, std::move(data), this);
    if (!started) {
        // The accessor is released when the worker does not start, so it is not held with no
        // thread to use it.
        releaseAccessor(name);
        return fail("Could not start the worker for " + devicePath);
    }
    return started;
}

ZKDevThreadAgent::~ZKDevThreadAgent() {
    // Removes the device name from the shared requirements, so anything still holding them does
    // not see a device that is no longer in use.
    if (mAgentData) mAgentData->values.remove(kZKDevThreadAgentDevNode);
}

std::shared_ptr<ZKDevThreadAgent> ZKDevThreadAgent::createAndRunWithDevName(const std::string& className,
                                                                           const std::string& name,
                                                                           std::shared_ptr<ZKJobRequirements> data,
                                                                           ZKDeviceAccessFactory* factory) {
    // The agent may be null here, and runWithDevName turns that into a null result.
    auto agent = std::dynamic_pointer_cast<ZKDevThreadAgent>(zkCreateShared<ZKThreadAgent>(className));
    return runWithDevName(std::move(agent), name, std::move(data), factory);
}

std::shared_ptr<ZKDevThreadAgent> ZKDevThreadAgent::runWithDevName(std::shared_ptr<ZKDevThreadAgent> agent,
                                                                  const std::string& name,
                                                                  std::shared_ptr<ZKJobRequirements> data,
                                                                  ZKDeviceAccessFactory* factory) {
    // A missing requirements object is replaced so that the device name can be stored in it.
    if (!data) data = std::make_shared<ZKJobRequirements>();
    if (!agent) {
        data->values.remove(kZKDevThreadAgentDevNode);
        return nullptr;
    }
    data->values[kZKDevThreadAgentDevNode] = name;
    agent->mFactory = factory;
    // The factory and the flag are set before the thread starts, so threadEntry sees them.
    agent->mBoundToDevice = true;
    auto started = ZKThreadAgent::run(agent, data);
    if (!started) {
        data->values.remove(kZKDevThreadAgentDevNode);
        return nullptr;
    }
    return agent;
}

void ZKDevThreadAgent::threadEntry(const std::shared_ptr<ZKJobRequirements>& args) {
    // The requirements are kept so that the destructor can remove the device name from them.
    mAgentData = args;
    const zk::Value& nameValue = args->values[kZKDevThreadAgentDevNode];
    // A missing name or one that is not a string becomes empty, which fails below for a worker
    // bound to a device.
    const std::string name = nameValue.isString() ? nameValue.toString() : std::string();
    std::string why;
    if (!mBoundToDevice) {
        // Started without a device: the body runs without a proxy.
        ZKThreadAgent::threadEntry(args);
        return;
    }
    if (name.empty()) {
        sendFailure("The job's worker was started without its device accessor.");
        return;
    }
    // Without a factory mDevNode stays null, and the worker fails with the attach message.
    if (mFactory) mDevNode = mFactory->createAndAttachDevNodeWithName(name, &why);
    if (!mDevNode) {
        if (mFactory) mFactory->releaseAccessor(name);
        sendFailure("Could not attach to the device" + (why.empty() ? std::string(".") : ": " + why));
        return;
    }
    // The access ends also when the body throws.
    struct EndAccess {
        std::unique_ptr<ZKAttachedDevNode>& node;
        ~EndAccess() {
            if (node) node->terminateAccess();
            node.reset();
        }
    } endAccess{mDevNode};
    ZKThreadAgent::threadEntry(args);
}

} // namespace zk::app
