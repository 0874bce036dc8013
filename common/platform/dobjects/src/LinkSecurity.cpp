/*
 * Keeps process-wide admission rules for local links behind one mutex: a server policy, a default
 * client policy and client policies keyed by name prefix. A server checks a connecting peer's uid
 * with admits, and a client checks the server's uid with admitsServer. clientPolicyForName picks
 * the longest prefix that matches a name and falls back to the default client policy when none
 * match.
 */
#include "zk/dobjects/LinkSecurity.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace zk::dobjects {

namespace {

struct Policies {
    std::mutex lock;
    ServerPolicy server;
    ClientPolicy client;
    std::map<std::string, ClientPolicy> byPrefix;
};

Policies& policies() {
    static Policies* p = new Policies();  // outlives every static user
    return *p;
}

} // namespace

bool ServerPolicy::admits(const PeerInfo& peer) const {
    // Uid 0 passes the uid test outright. Otherwise an empty allow list admits only this process's
    // effective uid. extraCheck runs only once the uid test has passed.
    bool uidOk = peer.uid == 0;
    if (!uidOk) {
        if (allowedUids.empty())
            uidOk = peer.uid == ::geteuid();
        else
            uidOk = std::find(allowedUids.begin(), allowedUids.end(), peer.uid) != allowedUids.end();
    }
    if (!uidOk) return false;
    return !extraCheck || extraCheck(peer);
}

bool ClientPolicy::admitsServer(const PeerInfo& server) const {
    // When an expected uid is set it is the only rule, so root is refused as well if it differs.
    if (expectedServerUid) return server.uid == *expectedServerUid;
    return server.uid == ::geteuid() || server.uid == 0;
}

void setDefaultServerPolicy(ServerPolicy policy) {
    std::lock_guard g(policies().lock);
    policies().server = std::move(policy);
}

ServerPolicy defaultServerPolicy() {
    std::lock_guard g(policies().lock);
    return policies().server;
}

void setDefaultClientPolicy(ClientPolicy policy) {
    std::lock_guard g(policies().lock);
    policies().client = std::move(policy);
}

void setClientPolicyForNamePrefix(const std::string& prefix, ClientPolicy policy) {
    std::lock_guard g(policies().lock);
    policies().byPrefix[prefix] = std::move(policy);
}

ClientPolicy clientPolicyForName(const std::string& name) {
    std::lock_guard g(policies().lock);
    const ClientPolicy* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [prefix, policy] : policies().byPrefix) {
        // Example: with prefixes "a" and "ab", the name "abc" matches both and gets the "ab"
        // policy. An empty prefix matches every name, so it acts as a fallback below any longer
        // match.
        if (name.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() > bestLength)) {
            best = &policy;
            bestLength = prefix.size();
        }
    }
    // Returns a copy, so the caller can use the policy after the lock is released.
    return best ? *best : policies().client;
}

void resetPoliciesForTesting() {
    std::lock_guard g(policies().lock);
    policies().server = ServerPolicy{};
    policies().client = ClientPolicy{};
    policies().byPrefix.clear();
}

} // namespace zk::dobjects
