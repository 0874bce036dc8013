// zk::dobjects::DistributedNotificationCenter: broadcast notices between the
// processes of the system, with no broker to start.
//
// How it works: the first observer of a process makes the process's
// listener, an abstract-namespace Unix seqpacket socket named
// "zk.dn.<uid>.<pid>.<random>", served by one receiver thread of the library.
// A post enumerates the listeners from the kernel's table of Unix sockets
// (/proc/net/unix), connects to each one it may send to, checks the
// listener's uid with SO_PEERCRED and sends the notice as one message (a
// binary property list, at most kMaxNoticeSize bytes). Connections to
// listeners are kept for later posts, so two notices from one process reach
// each listener in the order they were posted.
//
// Who hears whom: a post goes to the listeners of the poster's own uid and
// of root; root's posts go to every listener. A listener accepts notices from
// its own uid, from root, and from the uids added with acceptSenderUid (for
// example the device server, running as root, accepts the user it serves).
// The listener checks the sender with SO_PEERCRED, so a notice cannot be
// forged under another uid.
//
// Posting never blocks long on a slow listener: a listener whose queue stays
// full for 100 ms misses the notice. The listener of the posting process receives its own
// notices like any other.
#pragma once

#include "zk/Value.h"
#include "zk/dobjects/RunLoop.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zk::dobjects {

inline constexpr std::size_t kMaxNoticeSize = 64 * 1024;

struct Notification {
    std::string name;
    std::string object;  // the sender's object string ("" for none)
    Value userInfo;      // null or a dictionary of property-list values
    pid_t senderPid = 0;
    uid_t senderUid = static_cast<uid_t>(-1);
};

class DistributedNotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    static DistributedNotificationCenter& defaultCenter();

    // Observes notices of a name ("" for every name) and, when object is not
    // empty, only those with that object. Delivery defaults to the run loop
    // of the calling thread, which must run it; on the main thread it
    // defaults to Delivery::onMainThread() (the GUI's dispatcher when one is
    // installed). Answers an observer id (> 0), or 0 when the process's
    // listener cannot be made.
    std::uint64_t addObserver(const std::string& name, Observer observer,
                              const std::string& object = {});
    std::uint64_t addObserver(const std::string& name, Observer observer, const std::string& object,
                              Delivery delivery);
    // After it returns, the observer is not called for notices received
    // later (one already handed to its delivery may still run).
    void removeObserver(std::uint64_t id);

    // Sends the notice to every listener that may hear it (see above).
    // Answers the number of listeners it was handed to, or -1 when the notice
    // is too large or cannot be encoded.
    int postNotification(const std::string& name, const std::string& object = {},
                         const Value& userInfo = {});

    // Further uids whose notices this process's listener accepts.
    void acceptSenderUid(uid_t uid);

    // The abstract socket name of this process's listener ("" before the
    // first observer).
    std::string listenerName() const;

    // Prefix of every listener's socket name.
    static constexpr const char* kListenerPrefix = "zk.dn.";

private:
    DistributedNotificationCenter();
    ~DistributedNotificationCenter();
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace zk::dobjects
