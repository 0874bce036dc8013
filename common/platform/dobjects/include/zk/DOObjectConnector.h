// DOObjectConnector: the client base class of every link of the system (the
// device proxy and the factory client). It connects to a registered name,
// checks the protocol version with "checkVersionNumber" and keeps the root
// proxy in mDistObject, retrying for a while when the server is still
// starting.
//
// The peer checks (server uid, session token) come from the client policy
// for the name (zk::dobjects::clientPolicyForName).
#pragma once

#include "zk/dobjects/Proxy.h"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

namespace zk {

class DOObjectConnector {
public:
    DOObjectConnector() = default;
    virtual ~DOObjectConnector();
    DOObjectConnector(const DOObjectConnector&) = delete;
    DOObjectConnector& operator=(const DOObjectConnector&) = delete;

    // Makes an instance of T and tries up to retryCount * 4 + 1 times to
    // connect, sleeping retryInterval() after every failed attempt (the last
    // one included). nullptr when every attempt failed. With the retry count 4
    // that the system uses: 17 attempts over a little more than 4 seconds.
    template <class T = DOObjectConnector>
        requires std::derived_from<T, DOObjectConnector>
    static std::shared_ptr<T> createAndConnectToObjectWithName(const std::string& name, std::int32_t versionNumber,
                                                               int retryCount) {
        auto object = std::make_shared<T>();
        if (!connectWithRetries(*object, name, versionNumber, retryCount)) return nullptr;
        return object;
    }

    // One attempt: connect, check the version, keep the proxy. Never throws.
    bool connectAndConfigureWithName(const std::string& name, std::int32_t versionNumber);

    // YES when a server answers under the name on this host (passing the
    // client policy's checks).
    static bool isProxyWithNameRegistered(const std::string& name);

    // The root proxy; nullptr until connected.
    const std::shared_ptr<dobjects::Proxy>& distObject() const { return mDistObject; }

    // Pause between attempts: 250 ms (tests may shorten it).
    static std::chrono::milliseconds retryInterval();
    static void setRetryIntervalForTesting(std::chrono::milliseconds interval);

protected:
    std::shared_ptr<dobjects::Proxy> mDistObject;

private:
    static bool connectWithRetries(DOObjectConnector& object, const std::string& name, std::int32_t versionNumber,
                                   int retryCount);
};

} // namespace zk
