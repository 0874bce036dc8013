// The device server's factory.
#include "devkeep/ZKDevNodeFactory.h"

#include "devkeep/ZKDevNodeAccessor.h"
#include "devkeep/ZKServerTask.h"
#include "zk/DeviceNames.h"
#include "zk/ZKDevNodeAccessProtocol.h"
#include "zk/dobjects/Connection.h"
#include "zk/dobjects/RunLoop.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace devkeep {

using zk::Array;
using zk::Value;
using zk::dobjects::CallContext;
using zk::dobjects::Reply;

namespace {

// gSharedLock guards gShared. gShared holds the vended factory so that getFactory hands out that
// same instance, and only createAndVend sets it.
std::mutex gSharedLock;
std::shared_ptr<ZKDevNodeFactory> gShared;
// When this is empty, shutdown ends the process through defaultExit. setExitHandler replaces it.
std::function<void(int)> gExitHandler;

// _exit skips stdio flushing and atexit handlers, so every stdio stream is flushed first. Without
// the flush, buffered messages written to stderr just before shutdown could be lost.
void defaultExit(int status) {
    std::fflush(nullptr);
    _exit(status);
}

// Waits (bounded) until the predicate holds.
template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit) {
    // Polls every 20 ms. It returns true as soon as the predicate holds and false once the limit
    // has passed. With a limit of 5 s, that is at most about 250 checks.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

// This function-local static gives one ServerSettings per process, built on first use. main fills
// in clientUid and readOnly before the factory is vended.
ServerSettings& serverSettings() {
    static ServerSettings settings;
    return settings;
}

ZKDevNodeFactory::ZKDevNodeFactory() {
    namespace f = zk::factory_method;
    // Argument 0 must be a string path. A wrong argument shape and a refused device both reply
    // with an empty Value. Otherwise the reply is the connection name of the accessor.
    exportMethod(f::createThreadAccessorForDevNode, [this](const Array& a, const CallContext&) {
        if (a.empty() || !a[0].isString()) return Reply(Value());
        auto name = createThreadAccessorForDevNode(a[0].toString());
        return name ? Reply(Value(*name)) : Reply(Value());
    });
    // A missing or non-string tool name replies -1. The optional second argument goes through
    // unchanged, and executeTaskSync answers -1 if it is not an array of strings.
    exportMethod(f::executeTaskSync, [this](const Array& a, const CallContext&) {
        if (a.empty() || !a[0].isString()) return Reply(Value(-1));
        return Reply(Value(executeTaskSync(a[0].toString(), a.size() > 1 ? a[1] : Value())));
    });
    exportMethod(f::exit, [this](const Array&, const CallContext&) {
        // After this call's answer (if any) has gone out.
        auto self = std::static_pointer_cast<ZKDevNodeFactory>(shared_from_this());
        // Capturing self keeps the factory alive until the posted block runs on the run loop, even
        // if every other reference has gone by then.
        zk::dobjects::RunLoop::current()->post([self] { self->exit(); });
        return Reply(Value(true));
    });
}

ZKDevNodeFactory::~ZKDevNodeFactory() = default;

std::shared_ptr<ZKDevNodeFactory> ZKDevNodeFactory::createAndVend() {
    // A null result means the object could not be vended under the background connection name;
    // main reports this as another server running.
    auto factory = zk::DOObjectReceiver::createAndVendDOObjectWithName<ZKDevNodeFactory>(
        zk::kZKBackgroundConnectionName, zk::kZKDevNodeProtocolVersion);
    if (!factory) return nullptr;
    // The death handler holds only a weak reference, so the connection does not keep the factory
    // alive. Once the factory is gone, the handler does nothing.
    std::weak_ptr<ZKDevNodeFactory> weak = factory;
    factory->connection()->addDeathHandler([weak](const zk::dobjects::PeerInfo& peer) {
        if (auto f = weak.lock()) f->connectionDied(peer);
    });
    // The factory is published under the lock so that getFactory sees it. Each successful call
    // overwrites gShared.
    std::lock_guard g(gSharedLock);
    gShared = factory;
    return factory;
}

// The lock is dropped before calling createAndVend because createAndVend takes gSharedLock itself,
// and std::mutex is not recursive.
std::shared_ptr<ZKDevNodeFactory> ZKDevNodeFactory::getFactory() {
    {
        std::lock_guard g(gSharedLock);
        if (gShared) return gShared;
    }
    return createAndVend();
}

void ZKDevNodeFactory::setExitHandler(std::function<void(int)> handler) { gExitHandler = std::move(handler); }

// Every incoming call passes through here before the base dispatch. A call whose link id is 0
// leaves mOwnerLink at 0, so a later caller can still become the owner.
Reply ZKDevNodeFactory::dispatch(const std::string& method, const Array& args, const CallContext& context) {
    {
        std::lock_guard g(mLock);
        // The first client that calls owns the server: when it goes, so does the server.
        if (mOwnerLink == 0) mOwnerLink = context.peer.linkId;
    }
    return DOObjectReceiver::dispatch(method, args, context);
}

// Only the owner's death ends the server; the loss of any other peer is ignored here. The decision
// is made under mLock, but shutdown runs after the lock is released because shutdown takes mLock
// itself.
void ZKDevNodeFactory::connectionDied(const zk::dobjects::PeerInfo& peer) {
    bool owner;
    {
        std::lock_guard g(mLock);
        owner = mOwnerLink != 0 && peer.linkId == mOwnerLink;
    }
    if (owner) shutdown(0);
}

// The caller must hold mLock. An entry with no accessor yet, which is still starting, counts as
// active. A conflict is an identical name, or either name belonging to the other according to
// DeviceNames. Passing self skips the caller's own entry so an accessor never conflicts with
// itself.
bool ZKDevNodeFactory::conflictsLocked(const std::string& devName, const ZKDevNodeAccessor* self) const {
    for (const auto& [dev, e] : mDevNodeList) {
        if (self && e.accessor.get() == self) continue;
        bool active = !e.accessor || e.accessor->getNodeState();
        if (!active) continue;
        if (e.devName == devName || zk::DeviceNames::belongsTo(devName, e.devName) ||
            zk::DeviceNames::belongsTo(e.devName, devName))
            return true;
    }
    return false;
}

// Locking wrapper around conflictsLocked, for callers that do not hold mLock.
bool ZKDevNodeFactory::heldElsewhere(const std::string& devName, const ZKDevNodeAccessor* self) {
    std::lock_guard g(mLock);
    return conflictsLocked(devName, self);
}

// realpath resolves links, and the entry is keyed by st_rdev. Two different paths to the same
// block device therefore reach the same entry. Anything that is not a block device is refused.
std::optional<std::string> ZKDevNodeFactory::createThreadAccessorForDevNode(const std::string& devPath) {
    // One accessor per device, whatever name the client used for it.
    char resolved[PATH_MAX];
    if (devPath.empty() || !realpath(devPath.c_str(), resolved)) return std::nullopt;
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    std::string devName = zk::DeviceNames::baseName(resolved);
    if (devName.empty()) return std::nullopt;
    std::string canonical = resolved;
    // This is the connection name returned to the client: the background connection name, then
    // "_", then the resolved device path.
    std::string name = std::string(zk::kZKBackgroundConnectionName) + "_" + canonical;

    std::lock_guard g(mLock);
    // Once shutdown has begun, no accessor is created or handed out.
    if (mShuttingDown) return std::nullopt;
    auto it = mDevNodeList.find(st.st_rdev);
    if (it != mDevNodeList.end()) {
        // Starting, or held: refused. Idle: handed to this client.
        if (!it->second.accessor || it->second.accessor->getNodeState()) return std::nullopt;
        if (conflictsLocked(devName, it->second.accessor.get())) return std::nullopt;
        // A reused idle accessor gets holder 0, so the first link that admitCall lets in becomes
        // its holder.
        it->second.accessor->mHolderLink = 0;
        it->second.accessor->setNodeState(true);
        return it->second.name;
    }
    if (conflictsLocked(devName, nullptr)) return std::nullopt;
    // The entry is inserted with a null accessor before the accessor exists, so concurrent
    // requests for the device see it as starting and are refused. setDevObject fills in the
    // accessor later.
    mDevNodeList[st.st_rdev] = Entry{name, devName, nullptr};
    ZKDevNodeAccessor::createThreadAccessorForDevNode(
        canonical, name, std::static_pointer_cast<ZKDevNodeFactory>(shared_from_this()));
    return name;
}

// Called with the accessor once it exists. If the entry has been removed, the call does nothing.
// Otherwise the accessor is marked active with no holder.
void ZKDevNodeFactory::setDevObject(const std::shared_ptr<ZKDevNodeAccessor>& accessor, dev_t device) {
    if (!accessor) return;
    std::lock_guard g(mLock);
    auto it = mDevNodeList.find(device);
    if (it == mDevNodeList.end()) return;
    accessor->mHolderLink = 0;
    accessor->setNodeState(true);
    it->second.accessor = accessor;
}

// The first nonzero link that calls an active accessor becomes its holder, and other links are
// refused until releaseAccessor runs. For example, with holder 0, link 7 sets holder to 7 and gets
// true; link 9 then gets false.
bool ZKDevNodeFactory::admitCall(ZKDevNodeAccessor& accessor, std::uint64_t& holder, std::uint64_t linkId) {
    std::lock_guard g(mLock);
    if (mShuttingDown || !accessor.getNodeState() || linkId == 0) return false;
    if (holder == 0) holder = linkId;
    return holder == linkId;
}

// Clears the holder and marks the accessor idle, which lets createThreadAccessorForDevNode hand it
// to another client.
void ZKDevNodeFactory::releaseAccessor(ZKDevNodeAccessor& accessor, std::uint64_t& holder) {
    std::lock_guard g(mLock);
    holder = 0;
    accessor.setNodeState(false);
}

// Nothing is launched unless args is an array of strings. The result is the tool's status from
// waitUntilExit, or -1 if the launch fails.
std::int32_t ZKDevNodeFactory::executeTaskSync(const std::string& tool, const Value& args) {
    if (!args.isArray()) return -1;
    std::vector<std::string> list;
    for (const Value& v : args.asArray()) {
        if (!v.isString()) return -1;
        list.push_back(v.toString());
    }
    return ZKFoundationLaunchTool(tool, list, true);
}

void ZKDevNodeFactory::exit() { shutdown(0); }

// Setting mShuttingDown once under the lock makes every later call return at once, whether it
// comes from owner death, exit, the idle timer or main. The accessors are copied out so that no
// lock is held while waiting.
void ZKDevNodeFactory::shutdown(int status) {
    std::vector<std::shared_ptr<ZKDevNodeAccessor>> accessors;
    {
        std::lock_guard g(mLock);
        if (mShuttingDown) return;
        mShuttingDown = true;
        for (auto& [dev, e] : mDevNodeList)
            if (e.accessor) accessors.push_back(e.accessor);
    }
    // Tasks first, so that an accessor waiting for one is freed; then each
    // accessor closes its device on its own thread and ends its loop.
    terminateAllTasks(SIGTERM);
    for (auto& a : accessors) a->shutDown();
    // Waits up to 5 s for every accessor to report mClosed, then carries on whether or not they
    // have.
    waitFor([&] {
        for (auto& a : accessors)
            if (!a->mClosed) return false;
        return true;
    }, std::chrono::seconds(5));
    // Escalation: SIGTERM gets 3 s; if tasks still run, SIGKILL follows with up to 2 s more.
    if (!waitFor([] { return !anyTaskRunning(); }, std::chrono::seconds(3))) {
        terminateAllTasks(SIGKILL);
        waitFor([] { return !anyTaskRunning(); }, std::chrono::seconds(2));
    }
    // Images are detached only after the tasks have ended. Unregistering the name lets a new
    // server vend under it.
    detachAttachedImages();
    if (connection()) connection()->unregisterName();
    (gExitHandler ? gExitHandler : defaultExit)(status);
}

} // namespace devkeep
