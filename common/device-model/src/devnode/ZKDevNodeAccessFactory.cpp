// The application's factory client of the device server.
#include "zk/ZKDevNodeAccessFactory.h"

#include "zk/SystemPaths.h"
#include "zk/ZKDevNode.h"
#include "zk/ZKDevNodeAccessProtocol.h"
#include "zk/ZKSecurityService.h"
#include "zk/dobjects/LinkSecurity.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zk {
namespace {

// Guards gFactory and gServerPid, which all the static methods share.
std::mutex gLock;
std::shared_ptr<ZKDevNodeAccessFactory> gFactory;
// -1 until a launch records the helper's pid.
int gServerPid = -1;

// How long a server started through pkexec may take (the user types a
// password meanwhile) before the launcher gives up on it.
constexpr std::chrono::seconds kPromptLimit{180};

// True only for a non-empty path naming a regular file this process may execute.
bool isExecutable(const std::string& p) {
    struct stat st {};
    return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

} // namespace

// Tries ZK_DEVKEEP when it is absolute (a relative value is ignored), then Devkeep beside the
// running executable, then the system path. For example, an executable at /opt/app/bin/zk gives
// /opt/app/bin/Devkeep when that file is executable.
std::string ZKDevNodeAccessFactory::devkeepPath() {
    if (const char* env = std::getenv("ZK_DEVKEEP"); env && env[0] == '/') return env;
    char self[PATH_MAX];
    // readlink writes no terminator; reading at most sizeof self - 1 bytes leaves room for the one
    // added below.
    ssize_t n = readlink((SystemPaths::procRoot() + "/self/exe").c_str(), self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        dir = dir.substr(0, dir.rfind('/'));
        if (isExecutable(dir + "/Devkeep")) return dir + "/Devkeep";
    }
    return SystemPaths::path("/usr/libexec/corvane/Devkeep");
}

int ZKDevNodeAccessFactory::launchedServerPid() {
    std::lock_guard g(gLock);
    return gServerPid;
}

std::shared_ptr<ZKDevNodeAccessFactory> ZKDevNodeAccessFactory::createAndConnectToBackground() {
    return createAndConnectToObjectWithName<ZKDevNodeAccessFactory>(kZKBackgroundConnectionName,
                                                                    kZKDevNodeProtocolVersion, kZKDevNodeRetryCount);
}

// Returns 0 with *out set once connected, but also 0 with *out null when the deadline passes, so
// callers check both; any other value is the launch status or 1.
int ZKDevNodeAccessFactory::launchAndConnect(std::shared_ptr<ZKDevNodeAccessFactory>* out) {
    std::string tool = devkeepPath();
    if (!isExecutable(tool)) {
        std::fprintf(stderr, "ZKDevNodeAccessFactory: no Devkeep at %s\n", tool.c_str());
        return 1;
    }
    ZKSecurityService& security = ZKSecurityService::defaultSecurityService();
    int status = security.launchHelperTool(tool, nullptr, kZKSharedRightName);
    if (status != 0) return status;
    auto token = security.authorizationAsExternalData();
    if (!token) {
        // A server started without a session token serves nobody.
        std::fprintf(stderr, "ZKDevNodeAccessFactory: no session token for Devkeep\n");
        return 1;
    }
    {
        std::lock_guard g(gLock);
        // The pid is recorded before any connection, so launchedServerPid reports it even for a
        // server that never serves.
        gServerPid = security.helperPid();
    }
    // Every name of the server (factory and accessors) must be served by
    // root and gets the session token.
    dobjects::ClientPolicy policy;
    policy.expectedServerUid = 0;
    policy.token = *token;
    // The policy is set before the first attempt, so every attempt checks for uid 0 and presents
    // the token.
    dobjects::setClientPolicyForNamePrefix(kZKBackgroundConnectionName, policy);

    auto deadline = std::chrono::steady_clock::now() + kPromptLimit;
    std::shared_ptr<ZKDevNodeAccessFactory> factory;
    // Retries every retryInterval until it connects, the helper exits, or kPromptLimit passes.
    for (;;) {
        factory = std::make_shared<ZKDevNodeAccessFactory>();
        if (factory->connectAndConfigureWithName(kZKBackgroundConnectionName, kZKDevNodeProtocolVersion)) break;
        factory.reset();
        if (auto ended = security.helperExitStatus()) {
            // A server that refused to serve (no valid token, not root) is a
            // failed launch, reported as such.
            std::fprintf(stderr, "ZKDevNodeAccessFactory: Devkeep ended before it served (status %d)\n", *ended);
            return 1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "ZKDevNodeAccessFactory: Devkeep did not serve in time\n");
            break;
        }
        std::this_thread::sleep_for(retryInterval());
    }
    *out = factory;
    return 0;
}

// Reuses the cached factory while its link is valid. The lock is released during a launch, so two
// threads may both launch, and the last one stored wins.
std::shared_ptr<ZKDevNodeAccessFactory> ZKDevNodeAccessFactory::getFactory() {
    {
        std::lock_guard g(gLock);
        if (gFactory && gFactory->distObject() && gFactory->distObject()->isValid()) return gFactory;
    }
    std::shared_ptr<ZKDevNodeAccessFactory> factory;
    if (launchAndConnect(&factory) != 0 || !factory) return nullptr;
    std::lock_guard g(gLock);
    gFactory = factory;
    return factory;
}

// Returns the launch status rather than a factory; a timed-out launch answers 0 and leaves
// gFactory unchanged.
int ZKDevNodeAccessFactory::forceAuthentication() {
    {
        std::lock_guard g(gLock);
        if (gFactory && gFactory->distObject() && gFactory->distObject()->isValid()) return 0;
    }
    std::shared_ptr<ZKDevNodeAccessFactory> factory;
    int status = launchAndConnect(&factory);
    if (status != 0) return status;
    std::lock_guard g(gLock);
    if (factory) gFactory = factory;
    return 0;
}

// Stays true while a factory is cached, even after its link has ended.
bool ZKDevNodeAccessFactory::isFactoryActive() {
    std::lock_guard g(gLock);
    return gFactory != nullptr;
}

std::int32_t ZKDevNodeAccessFactory::executeTaskSync(const std::string& tool, const std::vector<std::string>& withArgs) {
    auto factory = getFactory();
    // -1 when no factory can be had; a failed call also gives -1.
    if (!factory || !factory->distObject()) return -1;
    Array args;
    for (const auto& a : withArgs) args.emplace_back(a);
    return static_cast<std::int32_t>(
        factory->distObject()->callInt(factory_method::executeTaskSync, {Value(tool), Value(std::move(args))}, -1));
}

std::optional<std::string> ZKDevNodeAccessFactory::createThreadAccessorForDevNode(const std::string& devPath) {
    auto factory = getFactory();
    if (!factory || !factory->distObject()) return std::nullopt;
    Value name = factory->distObject()->callValue(factory_method::createThreadAccessorForDevNode, {Value(devPath)});
    // nullopt unless the server answers a non-empty string.
    if (!name.isString() || name.toString().empty()) return std::nullopt;
    return name.toString();
}

bool ZKDevNodeAccessFactory::releaseAccessor(const std::string& accessorName) {
    // Connects to the accessor by name only to tell it to end; false only when that connection
    // fails.
    auto node = ZKDevNode::createAndAttachDevNodeWithName(accessorName);
    if (!node) return false;
    node->terminateAccess();
    return true;
}

void ZKDevNodeAccessFactory::exitBackend() {
    std::shared_ptr<ZKDevNodeAccessFactory> factory;
    {
        std::lock_guard g(gLock);
        // The cache is emptied under the lock, and exit is sent outside it.
        factory.swap(gFactory);
    }
    if (factory && factory->distObject()) factory->distObject()->send(factory_method::exit);
}

} // namespace zk
