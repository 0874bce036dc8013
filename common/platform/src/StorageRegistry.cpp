/*
 * Holds one process-wide read-only registry behind a mutex. current returns the installed one or a
 * shared default, and installing nullptr brings the default back. Earlier snapshots stay valid.
 */
#include "zk/StorageRegistry.h"

#include <mutex>

namespace zk {
namespace {

std::mutex gLock;
std::shared_ptr<const StorageRegistry> gInstalled;

} // namespace

std::shared_ptr<const StorageRegistry> StorageRegistry::current() {
    static const auto fallback = std::make_shared<const StorageRegistry>();
    std::lock_guard g(gLock);
    return gInstalled ? gInstalled : fallback;
}

void StorageRegistry::install(std::shared_ptr<const StorageRegistry> registry) {
    std::lock_guard g(gLock);
    gInstalled = std::move(registry);
}

} // namespace zk
