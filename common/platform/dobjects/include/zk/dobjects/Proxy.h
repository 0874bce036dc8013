// zk::dobjects::Proxy: the client's handle on an object in another process:
// the root object of a registered name (rootProxyForName) or an object that a
// call handed back by reference (Result::object).
//
// No call ever throws. A call that fails in transport (no link, the server
// died, a broken or oversized message, the reply timed out) or that the
// server answers with a failure answers the caller's failure value: the
// typed helpers take it as their last argument (NO, 0, -1, nil).
//
// All proxies that come from one rootProxyForName share one socket (a
// "link"). Calls on a link are serialised; a link may be used from any
// thread, but a two-way call blocks its thread until the answer arrives.
// When the server ends, every later call fails at once; the proxy never
// reconnects.
#pragma once

#include "zk/Value.h"
#include "zk/dobjects/LinkSecurity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zk::dobjects {

class Proxy;

struct Result {
    bool ok = false;                // the call went through and the server answered
    Value value;                    // the answer (null for an object answer)
    std::shared_ptr<Proxy> object;  // set when the server answered an object
    std::string error;              // why it failed
    explicit operator bool() const { return ok; }
};

// Why rootProxyForName answered nothing.
enum class ConnectError {
    None,
    NotRegistered,   // no socket under the name (or the backlog is full)
    ServerRefused,   // the server runs as a uid the client policy does not expect
    NoWelcome,       // the server closed or stayed silent (wrong token, refused uid, timeout)
    WireVersion,     // the server speaks another wire version
    BadName,         // empty or too long
    SystemError,     // socket() or similar failed
};

class Proxy : public std::enable_shared_from_this<Proxy> {
public:
    using DeathHandler = std::function<void()>;

    ~Proxy();  // releases a handed-out object in the server (one-way)
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // Connects to a registered name on this host and answers its root proxy,
    // or nullptr. Uses clientPolicyForName(name) unless a policy is given.
    static std::shared_ptr<Proxy> rootProxyForName(const std::string& name,
                                                   ConnectError* why = nullptr);
    static std::shared_ptr<Proxy> rootProxyForName(const std::string& name, const ClientPolicy& policy,
                                                   ConnectError* why = nullptr);

    // Two-way call: waits for the answer (bounded by the reply timeout).
    Result call(std::string_view method, Array args = {});
    // Two-way call that passes an open descriptor to the server along with
    // its arguments (the process keeps its own; the server gets a duplicate
    // that lives for the call unless the method keeps a copy).
    Result callWithDescriptor(std::string_view method, int fd, Array args = {});
    // One-way call: sends and returns; false when the link is already dead or
    // the message could not be written.
    bool send(std::string_view method, Array args = {});

    // Typed helpers; each answers the failure value when the call fails or the
    // answer is not of the expected kind.
    Value callValue(std::string_view method, Array args = {});                 // null
    bool callBool(std::string_view method, Array args = {}, bool failure = false);
    std::int64_t callInt(std::string_view method, Array args = {}, std::int64_t failure = 0);
    std::uint64_t callUInt(std::string_view method, Array args = {}, std::uint64_t failure = 0);
    std::shared_ptr<Data> callData(std::string_view method, Array args = {});  // nullptr
    std::shared_ptr<Proxy> callObject(std::string_view method, Array args = {});  // nullptr

    // False once the link has ended (checked without waiting).
    bool isValid() const;
    // Closes the link for every proxy that shares it; death handlers run.
    void invalidate();

    // Called once when the link ends (server died, closed or the link was
    // invalidated): on the thread whose RunLoop created the link when it runs
    // its loop, or inside the call that notices the end. Shared by every
    // proxy of the link. A handler added to a dead link runs at once. (A GUI
    // main thread whose own event loop runs instead of RunLoop::main() sees
    // the end at its next call, or drives the loop through
    // RunLoop::pollDescriptor.)
    std::uint64_t addDeathHandler(DeathHandler handler);
    void removeDeathHandler(std::uint64_t id);

    // Reply timeout of two-way calls on this link; zero (the default) waits as
    // long as the server lives.
    void setReplyTimeout(std::chrono::milliseconds timeout);

    // The server's credentials as the kernel gave them at connect.
    PeerInfo serverPeer() const;
    std::string registeredName() const;
    // The object id in the server (0 for the root object).
    std::uint64_t objectId() const;

    struct Link;  // shared socket of the proxies of one connection

private:
    Proxy(std::shared_ptr<Link> link, std::uint64_t objectId);
    Result callPassing(std::string_view method, Array args, int passFd);
    std::shared_ptr<Link> mLink;
    std::uint64_t mObjectId;
};

} // namespace zk::dobjects
