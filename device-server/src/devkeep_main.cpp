// Devkeep: the device server. Runs as root (pkexec or a root caller), takes
// its session token from standard input, vends the factory and serves until
// its owning client goes or says "exit".
#include "devkeep/ZKDevNodeFactory.h"
#include "devkeep/ZKSecurityAgent.h"
#include "zk/ZKSecurityService.h"
#include "zk/dobjects/LinkSecurity.h"
#include "zk/dobjects/RunLoop.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// How long a server that nobody has called waits before it ends.
constexpr std::chrono::seconds kOwnerlessLimit{120};

// True only when there is exactly one argument and it equals word.
bool onlyArgument(int argc, char** argv, const char* word) { return argc == 2 && std::strcmp(argv[1], word) == 0; }

} // namespace

int main(int argc, char** argv) {
    using devkeep::ZKSecurityAgent;
    // This flag is answered before any root check.
    if (onlyArgument(argc, argv, "--self_repair")) {
        std::fprintf(stderr, "Devkeep: nothing to repair: pkexec starts Devkeep as root, it carries no setuid bit\n");
        return 0;
    }
    // With SIGPIPE ignored, writing to a client that has gone fails with EPIPE instead of killing
    // the server.
    std::signal(SIGPIPE, SIG_IGN);
    // nullopt unless both the real and effective uid are root. If PKEXEC_UID is unset or empty,
    // the result is 0.
    auto client = ZKSecurityAgent::clientUid();
    if (!client) {
        std::fprintf(stderr, "Devkeep: must be started as root (through pkexec or by root)\n");
        return 1;
    }
    // The flag only produces a warning for a non-root caller; nothing else here acts on it.
    if (onlyArgument(argc, argv, "--DVD_booted") && *client != 0)
        std::fprintf(stderr, "Devkeep: --DVD_booted is honoured only for a caller that is root; ignored\n");

    ZKSecurityAgent& agent = ZKSecurityAgent::defaultSecurityAgent();
    std::int32_t status = agent.confirmSecurityClearanceForRight(zk::kZKSharedRightName);
    if (status != ZKSecurityAgent::kGranted || !agent.token()) {
        std::fprintf(stderr, "Devkeep: no valid session token on standard input (status %d); not serving\n", status);
        return 1;
    }

    // These settings are filled in before the factory is vended, so noteAttach sees the client's
    // uid.
    devkeep::serverSettings().clientUid = *client;
    devkeep::serverSettings().readOnly = onlyArgument(argc, argv, "--read_only_device");

    // Links are accepted only from the client's uid and with the session token.
    zk::dobjects::ServerPolicy policy;
    policy.allowedUids = {*client};
    policy.token = *agent.token();
    zk::dobjects::setDefaultServerPolicy(policy);

    auto factory = devkeep::ZKDevNodeFactory::createAndVend();
    if (!factory) {
        std::fprintf(stderr, "Devkeep: the factory name is taken (another server runs); not serving\n");
        return 1;
    }
    auto loop = zk::dobjects::RunLoop::current();
    std::weak_ptr<devkeep::ZKDevNodeFactory> weak = factory;
    // If no client is connected when the 120 s limit passes, the server shuts down.
    loop->addTimer(kOwnerlessLimit, [weak] {
        auto f = weak.lock();
        if (f && f->connection() && f->connection()->clientCount() == 0) {
            std::fprintf(stderr, "Devkeep: no client came; ending\n");
            f->shutdown(0);
        }
    });
    loop->run();
    // Runs once the loop ends. shutdown returns at once if it has already begun, and otherwise the
    // exit handler ends the process.
    factory->shutdown(0);
    return 0;
}
