// Peer checks of the link library. Both ends of every link check each other
// with the kernel's credentials of the socket peer (SO_PEERCRED):
//  - a server admits a client only when the client's uid passes its
//    ServerPolicy and the client presents the policy's session token;
//  - a client talks to a server only when the server runs as the uid its
//    ClientPolicy expects (for the device server: root). The client checks
//    this before it sends anything, so a squatter on a name never sees the
//    token and never gets a call.
// A refused peer gets nothing: the socket is closed without a word.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zk::dobjects {

// Credentials of the process at the other end of a socket, as the kernel
// reported them when the link was made.
struct PeerInfo {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // Server side: the id of the client link (unique in the process, > 0).
    // Client side: 0.
    std::uint64_t linkId = 0;
};

struct ServerPolicy {
    // Uids admitted besides root (uid 0 is always admitted). Empty: the
    // effective uid of the serving process only (plus root).
    std::vector<uid_t> allowedUids;
    // Optional further check (for example membership of an administrators'
    // group); it runs after the uid check and must also answer true.
    std::function<bool(const PeerInfo&)> extraCheck;
    // Session token every client must present (compared in constant time).
    // Empty: clients present an empty token.
    std::vector<std::uint8_t> token;
    // How long a client may take to present its hello before it is dropped.
    std::chrono::milliseconds helloTimeout{5000};

    // Answers whether a peer passes the uid and extra checks (not the token).
    bool admits(const PeerInfo& peer) const;
};

struct ClientPolicy {
    // The uid the server must run as. Unset: the client's own effective uid
    // or root.
    std::optional<uid_t> expectedServerUid;
    // Session token presented to the server.
    std::vector<std::uint8_t> token;
    // How long the client waits for the server's welcome after connecting
    // (the server's thread may not yet run its loop).
    std::chrono::milliseconds welcomeTimeout{5000};

    bool admitsServer(const PeerInfo& server) const;
};

// Process-wide defaults, safe from any thread. A server connection takes the
// default server policy when it registers its name (or its own, see
// Connection::setServerPolicy). A client policy set for a name prefix applies
// to every name that starts with it (the longest prefix wins); otherwise the
// default client policy applies.
void setDefaultServerPolicy(ServerPolicy policy);
ServerPolicy defaultServerPolicy();
void setDefaultClientPolicy(ClientPolicy policy);
void setClientPolicyForNamePrefix(const std::string& prefix, ClientPolicy policy);
ClientPolicy clientPolicyForName(const std::string& name);
// Drops every prefix policy and resets both defaults (tests).
void resetPoliciesForTesting();

} // namespace zk::dobjects
