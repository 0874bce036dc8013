// The other process of the link library's tests. Modes:
//   serve <name> <version> [--token HEX] [--allow-uid N] [--as-uid N]
//       vends a TestServer, prints "READY", prints "DIED <pid>" for every
//       client that ends, and serves until killed or sent "exit".
//   client <name> [--token HEX] [--as-uid N] [--expect-uid N]
//       connects, calls echo("hi"); prints "CONNECTED" or "REFUSED <why>".
//   hold <name> [--token HEX]
//       connects, prints "HELD <pid>", then waits until killed.
//   squat <name> [--as-uid N]
//       binds the name's socket itself (no link library server), prints
//       "READY", accepts one client and prints "GOT <bytes it sent>".
//   listen <notice> [--count N] [--as-uid N] [--accept-uid N]
//       observes a notice; prints "LISTENING", then "NOTICE <object> <k>"
//       per notice, where k is the userInfo's "k" text; exits after N.
//   post <notice> <object> <k> [--as-uid N]
//       posts {"k": k}; prints "POSTED <listeners>".
//   errors <count>
//       runs an error registry (domain "Peer" code -7 known), prints
//       "READY", then every log line; exits after <count> lines.
#include "TestObjects.h"

#include "zk/DOObjectConnector.h"
#include "zk/ZKCommonErrors.h"
#include "zk/dobjects/Connection.h"
#include "zk/dobjects/DistributedNotificationCenter.h"
#include "zk/dobjects/Proxy.h"
#include "zk/dobjects/RunLoop.h"

#include "../src/Wire.h"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace zk;
using namespace zk::dobjects;

namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool becomeUid(const std::map<std::string, std::string>& opts) {
    auto it = opts.find("--as-uid");
    if (it == opts.end()) return true;
    const uid_t uid = static_cast<uid_t>(std::strtoul(it->second.c_str(), nullptr, 10));
    ::setgroups(0, nullptr);
    return ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

int serve(const std::string& name, int version, const std::map<std::string, std::string>& opts) {
    ServerPolicy policy;
    if (opts.count("--token")) policy.token = fromHex(opts.at("--token"));
    if (opts.count("--allow-uid"))
        policy.allowedUids.push_back(static_cast<uid_t>(std::strtoul(opts.at("--allow-uid").c_str(), nullptr, 10)));
    setDefaultServerPolicy(policy);
    auto server = DOObjectReceiver::createAndVendDOObjectWithName<testing::TestServer>(name, version);
    if (!server) {
        say("NOVEND");
        return 3;
    }
    server->connection()->addDeathHandler([](const PeerInfo& p) { say("DIED " + std::to_string(p.pid)); });
    server->exportMethod("exit", [](const Array&, const CallContext&) -> Reply { std::exit(0); });
    say("READY");
    RunLoop::current()->run();
    return 0;
}

ClientPolicy clientPolicy(const std::map<std::string, std::string>& opts) {
    ClientPolicy policy;
    if (opts.count("--token")) policy.token = fromHex(opts.at("--token"));
    if (opts.count("--expect-uid"))
        policy.expectedServerUid = static_cast<uid_t>(std::strtoul(opts.at("--expect-uid").c_str(), nullptr, 10));
    policy.welcomeTimeout = std::chrono::milliseconds(3000);
    return policy;
}

int client(const std::string& name, const std::map<std::string, std::string>& opts) {
    ConnectError why = ConnectError::None;
    auto proxy = Proxy::rootProxyForName(name, clientPolicy(opts), &why);
    if (!proxy) {
        say("REFUSED " + std::to_string(static_cast<int>(why)));
        return 1;
    }
    Result r = proxy->call("echo", {Value("hi")});
    if (!r.ok || r.value.toString() != "hi") {
        say("REFUSED call " + r.error);
        return 1;
    }
    say("CONNECTED");
    return 0;
}

int hold(const std::string& name, const std::map<std::string, std::string>& opts) {
    auto proxy = Proxy::rootProxyForName(name, clientPolicy(opts));
    if (!proxy) {
        say("REFUSED");
        return 1;
    }
    say("HELD " + std::to_string(::getpid()));
    for (;;) ::pause();
}

int squat(const std::string& name) {
    sockaddr_un address;
    socklen_t length;
    if (!wire::abstractAddress(socketNameForRegisteredName(name), address, length)) return 2;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
        say("NOBIND");
        return 2;
    }
    say("READY");
    int c = ::accept(fd, nullptr, nullptr);
    std::size_t total = 0;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    say("GOT " + std::to_string(total));
    return 0;
}

int listen(const std::string& notice, const std::map<std::string, std::string>& opts) {
    int count = opts.count("--count") ? std::atoi(opts.at("--count").c_str()) : 1;
    auto& center = DistributedNotificationCenter::defaultCenter();
    if (opts.count("--accept-uid"))
        center.acceptSenderUid(static_cast<uid_t>(std::strtoul(opts.at("--accept-uid").c_str(), nullptr, 10)));
    int seen = 0;
    auto loop = RunLoop::current();
    center.addObserver(notice, [&](const Notification& n) {
        say("NOTICE " + n.object + " " + n.userInfo["k"].toString() + " " + std::to_string(n.senderUid));
        if (++seen >= count) loop->stop();
    });
    say("LISTENING " + center.listenerName());
    loop->run();
    return 0;
}

int post(const std::string& notice, const std::string& object, const std::string& k) {
    int n = DistributedNotificationCenter::defaultCenter().postNotification(notice, object,
                                                                            Value::dictionary({{"k", k}}));
    say("POSTED " + std::to_string(n));
    return n >= 0 ? 0 : 1;
}

int errors(int count) {
    int seen = 0;
    auto loop = RunLoop::current();
    ZKCommonErrors::setLogSinkForTesting([&](const std::string& line) {
        say("LOG " + line);
        if (++seen >= count) loop->stop();
    });
    auto& registry = ZKCommonErrors::sharedErrors();
    registry.registerErrorInDomain("Peer", -7, "peer error %d", 7);
    say("READY");
    loop->run();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    std::vector<std::string> positional;
    std::map<std::string, std::string> opts;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0 && i + 1 < argc)
            opts[a] = argv[++i];
        else
            positional.push_back(a);
    }
    if (!becomeUid(opts)) {
        say("NOUID");
        return 2;
    }
    if (mode == "serve" && positional.size() == 2) return serve(positional[0], std::atoi(positional[1].c_str()), opts);
    if (mode == "client") return client(positional[0], opts);
    if (mode == "hold") return hold(positional[0], opts);
    if (mode == "squat") return squat(positional[0]);
    if (mode == "listen") return listen(positional[0], opts);
    if (mode == "post" && positional.size() == 3) return post(positional[0], positional[1], positional[2]);
    if (mode == "errors") return errors(std::atoi(positional[0].c_str()));
    return 2;
}
