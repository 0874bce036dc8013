/*
 * Connects to a named distributed-objects root and keeps its proxy only after the remote side
 * approves the version number, retrying at a process-wide interval.
 */
#include "zk/DOObjectConnector.h"

#include "zk/DOObjectReceiver.h"

#include <atomic>
#include <thread>

namespace zk {

namespace {
// Shared by every connector and atomic, so a test can change it while other threads sleep on it.
std::atomic<long long> gRetryIntervalMs{250};
}

DOObjectConnector::~DOObjectConnector() = default;

bool DOObjectConnector::connectAndConfigureWithName(const std::string& name, std::int32_t versionNumber) {
    try {
        auto proxy = dobjects::Proxy::rootProxyForName(name);
        if (!proxy) return false;
        dobjects::Result r = proxy->call(kCheckVersionNumberMethod, {Value(static_cast<long long>(versionNumber))});
        // A failed call, a non-boolean reply or false all reject the version.
        if (!r.ok || !r.value.isBool() || !r.value.toBool()) return false;
        // Stored only on success, so a failed attempt leaves any earlier proxy in place.
        mDistObject = std::move(proxy);
        return true;
    } catch (const std::exception&) {
        return false;  // e.g. no memory for the link: this attempt fails
    }
}

bool DOObjectConnector::isProxyWithNameRegistered(const std::string& name) {
    return dobjects::Proxy::rootProxyForName(name) != nullptr;
}

std::chrono::milliseconds DOObjectConnector::retryInterval() {
    return std::chrono::milliseconds(gRetryIntervalMs.load());
}

void DOObjectConnector::setRetryIntervalForTesting(std::chrono::milliseconds interval) {
    gRetryIntervalMs = interval.count();
}

bool DOObjectConnector::connectWithRetries(DOObjectConnector& object, const std::string& name,
                                           std::int32_t versionNumber, int retryCount) {
    // Computed in long long so a large count cannot overflow; e.g. retryCount 2 gives 9 attempts,
    // a negative count gives 1.
    const long long attempts = static_cast<long long>(retryCount < 0 ? 0 : retryCount) * 4 + 1;
    for (long long i = 0; i < attempts; ++i) {
        if (object.connectAndConfigureWithName(name, versionNumber)) return true;
        // Each failed attempt is followed by one sleep.
        std::this_thread::sleep_for(retryInterval());
    }
    return false;
}

} // namespace zk
