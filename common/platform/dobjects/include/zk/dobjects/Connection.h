// zk::dobjects::Connection: the serving end of the link library.
//
// A connection belongs to the thread that made it and serves on that
// thread's RunLoop. Registering a name binds a listening Unix stream socket
// in the abstract namespace ("\0zk.do." followed by the name; a name too long
// for a socket address is shortened with a hash, the full name is still
// checked in the hello). Names vanish with the socket: when the process ends
// or the name is unregistered, nothing is left behind. A name registered by
// another process (or another connection) cannot be registered again.
//
// Wire format: every message is a 4-byte magic "ZKDO", a 4-byte big-endian
// body length and the body: a 4-byte length and a dictionary zk::Value in the
// binary property-list encoding, followed by the raw bytes of its large data
// values (each with an 8-byte length), which the list names by index. Bodies
// larger than kMaxPayload are refused (before a client is admitted, anything
// above 64 KiB) and end the link.
//
// Link set-up: the client connects, checks the server's uid (SO_PEERCRED)
// against its ClientPolicy, then sends a hello (wire version, name, token).
// The server checks the client's uid against its ServerPolicy as soon as it
// accepts, then the name and the token, and answers a welcome; any failed
// check closes the socket without an answer. A different wire version is
// answered, after the checks, with a refusal naming the server's version.
#pragma once

#include "zk/dobjects/LinkSecurity.h"
#include "zk/dobjects/RemoteObject.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zk::dobjects {

class RunLoop;

// Version of the link's own message protocol (not of any vended object).
inline constexpr std::int64_t kWireVersion = 1;
// Largest payload of one message: 64 MiB of data plus room for the envelope.
inline constexpr std::size_t kMaxPayload = (64u << 20) + (1u << 20);
// Longest registered name accepted.
inline constexpr std::size_t kMaxNameLength = 1024;

// The abstract socket name (without the leading NUL) under which a
// registered name is bound.
std::string socketNameForRegisteredName(const std::string& name);

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using DeathHandler = std::function<void(const PeerInfo& client)>;

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The calling thread's default connection (each thread has its own).
    static std::shared_ptr<Connection> defaultConnection();
    // A further connection served on the calling thread's loop.
    static std::shared_ptr<Connection> create();

    // Binds the name; false when the name is empty, too long, already
    // registered anywhere, or the socket cannot be made. A connection holds at
    // most one name: registering another one drops the old one first (off the
    // connection's thread the old socket closes a moment later, on that
    // thread, so the same name can be bound again only then).
    bool registerName(const std::string& name);
    // Closes the listening socket and every client link (their exported
    // handles are released; no death handlers run: the server itself ends
    // the service). Safe from any thread.
    void unregisterName();
    std::string registeredName() const;

    // The object that answers calls to the name. The connection keeps only a
    // weak reference: the vending code owns it. Calls arriving while it is
    // gone fail.
    void setRootObject(std::shared_ptr<RemoteObject> root);
    std::shared_ptr<RemoteObject> rootObject() const;

    // Peer checks for clients of this connection; by default the process's
    // defaultServerPolicy() at the time the name is registered.
    void setServerPolicy(ServerPolicy policy);

    // Called on the connection's thread after a client link has ended (the
    // client closed, died or broke the protocol) and its handles were
    // released. Answers an id for removeDeathHandler.
    std::uint64_t addDeathHandler(DeathHandler handler);
    void removeDeathHandler(std::uint64_t id);
    // Process-wide: called for the end of every client link of every
    // connection, on the thread of the connection concerned, after that
    // connection's own handlers.
    static std::uint64_t addGlobalDeathHandler(std::function<void(Connection&, const PeerInfo&)> handler);
    static void removeGlobalDeathHandler(std::uint64_t id);

    // Number of client links that passed the checks and are open.
    std::size_t clientCount() const;
    // Ends one client link (for example when the server gives up on a
    // client); its death handlers run. Safe from any thread.
    void dropClient(std::uint64_t linkId);

    std::shared_ptr<RunLoop> runLoop() const;

private:
    explicit Connection(std::shared_ptr<RunLoop> loop);
    struct Impl;
    std::shared_ptr<Impl> mImpl;
};

} // namespace zk::dobjects
