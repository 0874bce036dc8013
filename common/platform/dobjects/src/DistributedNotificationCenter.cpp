/*
 * Lets processes post small notices to each other's listening sockets and have observers receive
 * them. The first successful addObserver opens one abstract Unix seqpacket listener, named with a
 * prefix, the effective uid, the pid and a nonce, and starts a detached receiver thread. That
 * thread accepts posters whose uid is allowed, decodes each packet and hands it to matching
 * observers through their Delivery. Posting finds listeners by reading the kernel's Unix socket
 * table, skips users it may not reach and sends over cached connections guarded by postLock. Fork
 * handlers take both locks in a fixed order, and the child drops the parent's sockets and
 * observers.
 */
#include "zk/dobjects/DistributedNotificationCenter.h"

#include "Wire.h"
#include "zk/SystemPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zk::dobjects {

namespace {

constexpr std::size_t kMaxIncomingConnections = 256;
constexpr std::size_t kMaxOutgoingConnections = 256;
// How long a post waits for a listener whose queue is full.
constexpr int kFullQueueWaitMs = 100;
// The kernel's table of Unix sockets is read up to this size.
constexpr std::size_t kMaxUnixTableBytes = 32u << 20;
// __SO_ACCEPTCON in the Flags column: a listening socket.
constexpr unsigned long kListeningFlag = 0x10000;

// Held by shared pointer so a queued delivery keeps it alive after removal; alive stops calls
// still queued when it is removed.
struct ObserverEntry {
    std::string name;
    std::string object;
    DistributedNotificationCenter::Observer fn;
    Delivery delivery;
    std::atomic<bool> alive{true};
};

struct ListenerName {
    std::string name;
    uid_t uid;
};

// Listening notice sockets from the kernel's table.
std::vector<ListenerName> enumerateListeners() {
    std::vector<ListenerName> out;
    const std::string path = SystemPaths::procRoot() + "/net/unix";
    // Read whole before parsing; the table changes as sockets open and close.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Text past the cap is dropped, so the last line may be cut short.
        if (text.size() > kMaxUnixTableBytes) break;
    }
    ::close(fd);
    // Abstract names appear in the table with a leading '@'.
    const std::string prefix = std::string("@") + DistributedNotificationCenter::kListenerPrefix;
    std::set<std::string> seen;
    std::size_t pos = text.find('\n');  // skip the heading
    while (pos != std::string::npos && pos + 1 < text.size()) {
        const std::size_t end = text.find('\n', pos + 1);
        const std::string line = text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        // Num RefCount Protocol Flags Type St Inode Path
        char flags[32] = {0};
        char name[256] = {0};
        // Takes the Flags and Path columns; unnamed sockets have no Path, give fewer than two
        // fields and are skipped.
        if (std::sscanf(line.c_str(), "%*s %*s %*s %31s %*s %*s %*s %255s", flags, name) != 2) continue;
        if ((std::strtoul(flags, nullptr, 16) & kListeningFlag) == 0) continue;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
        std::string socketName(name + 1);
        // A name listed more than once is kept once.
        if (!seen.insert(socketName).second) continue;
        // socketName lacks the '@', hence the minus one; e.g. prefix + "1000.4242.0a1b2c3d" gives
        // uid text "1000.4242..." and uid 1000.
        const char* uidText = socketName.c_str() + prefix.size() - 1;
        char* uidEnd = nullptr;
        const unsigned long uid = std::strtoul(uidText, &uidEnd, 10);
        // Digits must be present and end at a '.', as in the name ensureListener writes.
        if (uidEnd == uidText || *uidEnd != '.') continue;
        out.push_back({socketName, static_cast<uid_t>(uid)});
    }
    return out;
}

} // namespace

// lock guards observers, nextId, acceptedUids and the listener fields; postLock guards outgoing
// alone.
struct CenterState {
    std::mutex lock;
    std::map<std::uint64_t, std::shared_ptr<ObserverEntry>> observers;
    // Starts at 1 so that 0 can signal failure from addObserver; ids are never reused.
    std::uint64_t nextId = 1;
    std::set<uid_t> acceptedUids;
    int listenFd = -1;
    int epollFd = -1;
    std::string listenerName;
    std::map<int, PeerInfo> incoming;  // touched by the receiver thread only

    std::mutex postLock;
    std::map<std::string, int> outgoing;

    // Does nothing once a listener exists.
    bool ensureListener() {
        // Caller holds lock.
        if (listenFd >= 0) return true;
        std::uint32_t nonce = 0;
        // Falls back to a weaker nonce if getrandom fails or would block.
        if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != sizeof nonce)
            nonce = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this) ^ static_cast<std::uint32_t>(::time(nullptr)));
        char name[96];
        std::snprintf(name, sizeof name, "%s%u.%d.%08x", DistributedNotificationCenter::kListenerPrefix, static_cast<unsigned>(::geteuid()),
                      static_cast<int>(::getpid()), nonce);
        sockaddr_un address;
        socklen_t length;
        if (!wire::abstractAddress(name, address, length)) return false;
        // Non-blocking, so the accept loop can drain the queue until accept4 fails.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
            ::close(fd);
            return false;
        }
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            if (ep >= 0) ::close(ep);
            ::close(fd);
            return false;
        }
        listenFd = fd;
        epollFd = ep;
        listenerName = name;
        // The thread keeps this pointer for life, so the state must outlive the process's use of
        // it.
        std::thread([this, ep, fd] { receive(ep, fd); }).detach();
        return true;
    }

    bool acceptsUid(uid_t uid) {
        std::lock_guard g(lock);
        // Root, the own effective uid and any uid given to acceptSenderUid are allowed.
        return uid == 0 || uid == ::geteuid() || acceptedUids.count(uid) != 0;
    }

    // Removed from epoll before closing, then forgotten.
    void closeIncoming(int ep, int fd) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        incoming.erase(fd);
    }

    // The receiver thread: accepts posters and reads their notices.
    void receive(int ep, int listen) {
        // One buffer of the largest notice size; anything bigger arrives truncated and is dropped.
        std::vector<std::uint8_t> buffer(kMaxNoticeSize);
        epoll_event events[32];
        for (;;) {
            // Waits without timeout; an error other than EINTR ends the thread.
            int n = ::epoll_wait(ep, events, 32, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listen) {
                    for (;;) {
                        int c = ::accept4(listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (c < 0) {
                            if (errno == EINTR) continue;
                            break;
                        }
                        PeerInfo peer;
                        // Closes a poster whose credentials cannot be read, whose uid is not
                        // allowed, or that would pass 256 open connections.
                        if (!wire::peerCredentials(c, peer) || !acceptsUid(peer.uid) ||
                            incoming.size() >= kMaxIncomingConnections) {
                            ::close(c);
                            continue;
                        }
                        epoll_event ev{};
                        // EPOLLRDHUP wakes the loop when the poster hangs up, so the socket gets
                        // closed.
                        ev.events = EPOLLIN | EPOLLRDHUP;
                        ev.data.fd = c;
                        if (::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev) != 0) {
                            ::close(c);
                            continue;
                        }
                        incoming[c] = peer;
                    }
                    continue;
                }
                auto it = incoming.find(fd);
                if (it == incoming.end()) continue;
                // Copied because closeIncoming erases the map entry it came from.
                const PeerInfo peer = it->second;
                for (;;) {
                    iovec iov{buffer.data(), buffer.size()};
                    msghdr msg{};
                    msg.msg_iov = &iov;
                    msg.msg_iovlen = 1;
                    // Seqpacket keeps boundaries: each call returns one whole notice.
                    ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    // Zero means the poster closed; any other error also closes the connection.
                    if (got <= 0) {
                        closeIncoming(ep, fd);
                        break;
                    }
                    if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any notice: dropped
                    deliver(buffer.data(), static_cast<std::size_t>(got), peer);
                }
            }
        }
    }

    void deliver(const std::uint8_t* bytes, std::size_t length, const PeerInfo& peer) {
        auto decoded = wire::decodeWholeMessage(bytes, length, kMaxNoticeSize);
        // Needs a dictionary with a string name; object and userInfo are optional.
        if (!decoded || !decoded->isDictionary() || !(*decoded)["name"].isString()) return;
        Notification n;
        n.name = (*decoded)["name"].toString();
        n.object = (*decoded)["object"].toString();
        n.userInfo = (*decoded)["userInfo"];
        // userInfo must be absent or a dictionary, as postNotification enforces.
        if (!n.userInfo.isNull() && !n.userInfo.isDictionary()) return;
        // Sender identity comes from kernel credentials, not from the message.
        n.senderPid = peer.pid;
        n.senderUid = peer.uid;
        // Matches are gathered under lock and handed to Delivery only after it is released.
        std::vector<std::shared_ptr<ObserverEntry>> matching;
        {
            std::lock_guard g(lock);
            // An empty name or object matches anything; e.g. name "" with object "x" receives
            // every notice whose object is "x".
            for (auto& [id, e] : observers)
                if ((e->name.empty() || e->name == n.name) && (e->object.empty() || e->object == n.object))
                    matching.push_back(e);
        }
        for (auto& e : matching) {
            e->delivery.deliver([e, n] {
                // alive is checked when the call runs, so removal between queueing and running
                // suppresses it.
                if (e->alive) e->fn(n);
            });
        }
    }

    // Connects to a listener and checks who runs it. -1 when it may not
    // hear this process's notices or cannot be reached.
    static int connectListener(const std::string& name) {
        sockaddr_un address;
        socklen_t length;
        if (!wire::abstractAddress(name, address, length)) return -1;
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(fd);
            return -1;
        }
        PeerInfo peer;
        const uid_t me = ::geteuid();
        // Only listeners run by the same effective uid or by root are used, unless this process is
        // root.
        if (!wire::peerCredentials(fd, peer) || !(me == 0 || peer.uid == me || peer.uid == 0)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Called in a child after fork: the listener, the receiver thread and the
    // connections belong to the parent.
    void forgetAfterFork() {
        if (listenFd >= 0) ::close(listenFd);
        if (epollFd >= 0) ::close(epollFd);
        for (auto& [fd, peer] : incoming) ::close(fd);
        for (auto& [name, fd] : outgoing) ::close(fd);
        listenFd = -1;
        epollFd = -1;
        listenerName.clear();
        incoming.clear();
        outgoing.clear();
        for (auto& [id, e] : observers) e->alive = false;
        observers.clear();
    }
};

struct DistributedNotificationCenter::Impl : CenterState {};

namespace {
// The fork handlers take no arguments, so they reach the state through this pointer to the latest
// constructed center.
CenterState* gImpl = nullptr;
}

DistributedNotificationCenter::DistributedNotificationCenter() : mImpl(std::make_unique<Impl>()) {
    gImpl = mImpl.get();
    ::pthread_atfork(
        [] {
            // postLock then lock, the order postNotification and addObserver use, so the child
            // never inherits a lock held mid-operation.
            gImpl->postLock.lock();
            gImpl->lock.lock();
        },
        [] {
            gImpl->lock.unlock();
            gImpl->postLock.unlock();
        },
        [] {
            gImpl->lock.unlock();
            gImpl->postLock.unlock();
            // Locks are released before clearing, as forgetAfterFork touches guarded data.
            gImpl->forgetAfterFork();
        });
}

DistributedNotificationCenter::~DistributedNotificationCenter() = default;

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // Never destroyed: its receiver thread runs until the process ends.
    static DistributedNotificationCenter* center = new DistributedNotificationCenter();
    return *center;
}

std::uint64_t DistributedNotificationCenter::addObserver(const std::string& name, Observer observer,
                                                         const std::string& object) {
    // On the main thread the main-thread route is taken, so that a GUI
    // process whose main thread runs another event loop still gets its notices.
    auto loop = RunLoop::current();
    // Picks delivery by the calling thread's run loop.
    Delivery delivery = loop == RunLoop::main() ? Delivery::onMainThread() : Delivery::onRunLoop(loop);
    return addObserver(name, std::move(observer), object, std::move(delivery));
}

std::uint64_t DistributedNotificationCenter::addObserver(const std::string& name, Observer observer,
                                                         const std::string& object, Delivery delivery) {
    // An empty observer is rejected with 0, the same value as a listener failure.
    if (!observer) return 0;
    std::lock_guard g(mImpl->lock);
    // The listener is made lazily; if it cannot be made nothing is registered.
    if (!mImpl->ensureListener()) return 0;
    auto e = std::make_shared<ObserverEntry>();
    e->name = name;
    e->object = object;
    e->fn = std::move(observer);
    e->delivery = std::move(delivery);
    const std::uint64_t id = mImpl->nextId++;
    mImpl->observers[id] = std::move(e);
    return id;
}

void DistributedNotificationCenter::removeObserver(std::uint64_t id) {
    // Declared before the guard, so the entry and its callback's captures are destroyed after the
    // lock is released.
    std::shared_ptr<ObserverEntry> old;
    std::lock_guard g(mImpl->lock);
    auto it = mImpl->observers.find(id);
    if (it == mImpl->observers.end()) return;
    it->second->alive = false;
    old = std::move(it->second);
    mImpl->observers.erase(it);
}

int DistributedNotificationCenter::postNotification(const std::string& name, const std::string& object,
                                                    const Value& userInfo) {
    // Invalid input returns -1, distinct from 0 listeners reached.
    if (name.empty()) return -1;
    if (!userInfo.isNull() && !userInfo.isDictionary()) return -1;
    Value notice = Value::dictionary({{"name", name}, {"object", object}});
    if (!userInfo.isNull()) notice["userInfo"] = userInfo;
    // Leaves room for the header; an empty result fails the post.
    const Data payload = wire::encodeMessage(std::move(notice), kMaxNoticeSize - wire::kHeaderSize);
    if (payload.empty()) return -1;

    // Read before taking postLock, so the file read does not hold it.
    const std::vector<ListenerName> listeners = enumerateListeners();
    const uid_t me = ::geteuid();
    std::lock_guard g(mImpl->postLock);
    // Forget connections to listeners that are gone.
    for (auto it = mImpl->outgoing.begin(); it != mImpl->outgoing.end();) {
        bool present = false;
        for (const auto& l : listeners)
            if (l.name == it->first) present = true;
        if (!present) {
            ::close(it->second);
            it = mImpl->outgoing.erase(it);
        } else {
            ++it;
        }
    }
    int delivered = 0;
    for (const auto& l : listeners) {
        // Same rule as connectListener, checked early to skip the connect.
        if (me != 0 && l.uid != me && l.uid != 0) continue;
        auto it = mImpl->outgoing.find(l.name);
        bool cached = it != mImpl->outgoing.end();
        int fd = cached ? it->second : CenterState::connectListener(l.name);
        if (fd < 0) continue;
        // At most two tries: a full queue gets one wait of up to 100 ms, a broken cached
        // connection gets one reconnect.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ssize_t n;
            do {
                n = ::send(fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            if (n == static_cast<ssize_t>(payload.size())) {
                ++delivered;
                break;
            }
            const bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (full) {
                // Give a busy listener a moment; one that still does not keep
                // up misses this notice (posting never waits longer).
                pollfd p{fd, POLLOUT, 0};
                if (attempt == 0 && ::poll(&p, 1, kFullQueueWaitMs) == 1 && (p.revents & POLLOUT)) continue;
                break;
            }
            // A broken cached connection: connect again once.
            ::close(fd);
            mImpl->outgoing.erase(l.name);
            fd = -1;
            // A fresh connection that fails is not retried.
            if (!cached || attempt == 1) break;
            fd = CenterState::connectListener(l.name);
            cached = false;
            if (fd < 0) break;
        }
        // A still-open connection is cached, including one left open after a full queue; past 256
        // it is closed instead.
        if (fd >= 0 && mImpl->outgoing.count(l.name) == 0) {
            if (mImpl->outgoing.size() < kMaxOutgoingConnections)
                mImpl->outgoing[l.name] = fd;
            else
                ::close(fd);
        }
    }
    // Counts listeners that took the whole notice.
    return delivered;
}

void DistributedNotificationCenter::acceptSenderUid(uid_t uid) {
    // Checked only when a connection is accepted, so existing connections are unaffected.
    std::lock_guard g(mImpl->lock);
    mImpl->acceptedUids.insert(uid);
}

// Empty until the first addObserver succeeds.
std::string DistributedNotificationCenter::listenerName() const {
    std::lock_guard g(mImpl->lock);
    return mImpl->listenerName;
}

} // namespace zk::dobjects
