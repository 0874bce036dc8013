// ZKDevNodeAccessFactory: the application's one connection to the device
// server's factory. The first getFactory starts Devkeep through the launcher
// of privileged tools (with a fresh session token), sets the link policy for
// the server's names (server must run as root, token presented) and
// connects; later calls answer the held connection.
#pragma once

#include "zk/DOObjectConnector.h"
#include "zk/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zk {

class ZKDevNodeAccessFactory : public DOObjectConnector {
public:
    // The connected factory, starting the server on first use; nullptr when
    // Devkeep is missing, could not be started or did not serve.
    static std::shared_ptr<ZKDevNodeAccessFactory> getFactory();
    // 0 connected (now or before; also when the server runs and only the
    // connection failed), 1 no Devkeep or a server that ended before it
    // served, otherwise the launch status.
    static int forceAuthentication();
    static bool isFactoryActive();
    // One connection attempt series to the factory name (17 attempts).
    static std::shared_ptr<ZKDevNodeAccessFactory> createAndConnectToBackground();

    // The factory's tool run (status, -1 on any failure).
    static std::int32_t executeTaskSync(const std::string& tool, const std::vector<std::string>& withArgs);
    // The accessor name for the device, or nullopt (device in use, accessor
    // still starting, no server). A device worker attaches its ZKDevNode to it.
    static std::optional<std::string> createThreadAccessorForDevNode(const std::string& devPath);
    // Frees an accessor that was handed out but that no worker will use (the
    // worker could not start): attaches to it and ends the access, so the
    // device is not left held for the server's life. False when that failed.
    static bool releaseAccessor(const std::string& accessorName);
    // Tells the server to end (one-way); the held factory is forgotten.
    static void exitBackend();

    // Where Devkeep is: $ZK_DEVKEEP (an absolute path), else next to the
    // running program, else the installed place.
    static std::string devkeepPath();
    // The pid of the launched server process (pkexec's when through pkexec),
    // -1 when none.
    static int launchedServerPid();

private:
    static int launchAndConnect(std::shared_ptr<ZKDevNodeAccessFactory>* out);
};

} // namespace zk
