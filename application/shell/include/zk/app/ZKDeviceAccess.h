// The job framework's view of the device server's factory client: it asks the
// server for an accessor of a device path (refused while another worker holds
// the device) and, on a worker thread, attaches a device proxy to that
// accessor. The process installs the real factory (over the device server);
// tests install fakes.
#pragma once

#include "zk/app/ZKJobTicket.h"

#include <functional>
#include <memory>
#include <string>

namespace zk::app {

class ZKDevThreadAgent;

// A worker's attached proxy of its device accessor.
class ZKAttachedDevNode {
public:
    virtual ~ZKAttachedDevNode() = default;
    // Frees the accessor in the server for the next worker.
    virtual void terminateAccess() = 0;
    // Closes the device (families call it at the end of their body).
    virtual void closeDevNode() {}
};

class ZKDeviceAccessFactory {
public:
    virtual ~ZKDeviceAccessFactory() = default;

    // The factory of this process; starts and connects the device server on
    // first use. nullptr when no factory is installed or the server cannot run.
    static ZKDeviceAccessFactory* getFactory();
    // Installs the function that answers getFactory (empty: no factory).
    static void setFactoryProvider(std::function<ZKDeviceAccessFactory*()> provider);
    // True when a provider is installed (without asking it for the factory).
    static bool isFactoryProviderInstalled();

    // Asks the server for an accessor of `devicePath`: its connection name, or
    // "" with `error` set (no server, device held by another worker ...).
    virtual std::string createThreadAccessorForDevNode(const std::string& devicePath, std::string* error) = 0;
    // Frees an accessor that no worker attached.
    virtual void releaseAccessor(const std::string& name) = 0;
    // On the worker thread: the proxy attached to the accessor named `name`,
    // or nullptr with `error` set.
    virtual std::unique_ptr<ZKAttachedDevNode> createAndAttachDevNodeWithName(const std::string& name,
                                                                              std::string* error) = 0;

    // Starts a device worker bound to an accessor of `devicePath`: checks that
    // `classType` names a device worker class, obtains the accessor and starts
    // the worker through ZKDevThreadAgent::createAndRunWithDevName. An empty
    // path binds no accessor: the worker runs without a device. nullptr with
    // `error` set when any step fails; nothing is left held then.
    std::shared_ptr<ZKDevThreadAgent> createAndRunWithDevPath(const std::string& devicePath,
                                                              const std::string& classType,
                                                              std::shared_ptr<ZKJobRequirements> data,
                                                              std::string* error);
};

} // namespace zk::app
