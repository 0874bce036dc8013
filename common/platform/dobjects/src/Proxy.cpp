/*
 * Client side of a remote object link over a Unix stream socket. rootProxyForName connects to the
 * abstract socket for a registered name and checks the server's credentials against a
 * ClientPolicy. It then exchanges hello and welcome messages and wraps the descriptor in a shared
 * Link, which is watched for hang-up on the calling thread's RunLoop. Every Proxy made from one
 * connection shares that Link: the root has object id 0, and objects returned by calls carry the
 * ids the server gives them. Calls are synchronous, with callLock pairing each request with its
 * reply, and any send or read failure marks the link dead once and runs its death handlers.
 */
#include "zk/dobjects/Proxy.h"

#include "Wire.h"
#include "zk/dobjects/Connection.h"
#include "zk/dobjects/RunLoop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

namespace zk::dobjects {

struct Proxy::Link : std::enable_shared_from_this<Proxy::Link> {
    int fd = -1;
    std::string name;
    PeerInfo server;

    std::mutex callLock;  // one message exchange at a time
    wire::FrameReader reader;
    std::uint64_t nextSeq = 1;
    // Atomic because setReplyTimeout writes it without holding callLock. A value of zero or less
    // means no limit, as timeout() shows.
    std::atomic<long long> replyTimeoutMs{0};

    // Guards dead, handlers and watch. It is separate from callLock, so death handlers can be
    // added or removed while a call is blocked on a reply.
    std::mutex stateLock;
    bool dead = false;
    std::uint64_t nextHandlerId = 1;
    std::map<std::uint64_t, DeathHandler> handlers;
    std::weak_ptr<RunLoop> loop;
    std::uint64_t watch = 0;

    // The watch is removed before the descriptor is closed, so the loop's epoll removal still
    // names this socket.
    ~Link() {
        removeWatch();
        if (fd >= 0) ::close(fd);
    }

    // The id is taken and cleared under the lock, so markDead and the destructor remove the watch
    // at most once between them. The loop call is made after the lock is released.
    void removeWatch() {
        std::uint64_t w;
        {
            std::lock_guard g(stateLock);
            w = watch;
            watch = 0;
        }
        if (w)
            if (auto l = loop.lock()) l->removeWatch(w);
    }

    bool isDead() {
        std::lock_guard g(stateLock);
        return dead;
    }

    // Marks the link dead once and runs its death handlers.
    void markDead() {
        std::map<std::uint64_t, DeathHandler> toRun;
        {
            std::lock_guard g(stateLock);
            if (dead) return;
            dead = true;
            // The handlers are swapped out and run after the lock is released. A handler that
            // calls addDeathHandler then sees dead and has its new handler run at once.
            toRun.swap(handlers);
        }
        removeWatch();
        for (auto& [id, h] : toRun)
            if (h) h();
    }

    int timeout() const {
        long long t = replyTimeoutMs;
        // Example: 0 gives -1, meaning wait without limit; 5000000000 is clamped to INT32_MAX
        // milliseconds.
        return t > 0 ? static_cast<int>(std::min<long long>(t, INT32_MAX)) : -1;
    }

    // Sends one message (caller holds callLock).
    bool sendLocked(Value envelope, std::string& error, int passFd = -1) {
        // An empty message means the envelope could not be encoded or exceeds kMaxPayload. In that
        // case nothing is written and the stream stays usable.
        wire::OutMessage message = wire::buildMessage(std::move(envelope), kMaxPayload);
        message.passFd = passFd;
        if (message.empty()) {
            error = "message too large or not encodable";
            return false;
        }
        if (!wire::writeMessage(fd, message, timeout())) {
            error = "link ended while sending";
            ::shutdown(fd, SHUT_RDWR);
            return false;
        }
        return true;
    }
};

Proxy::Proxy(std::shared_ptr<Link> link, std::uint64_t objectId) : mLink(std::move(link)), mObjectId(objectId) {}

Proxy::~Proxy() {
    // The root proxy (id 0) and proxies on a dead link send no release.
    if (!mLink || mObjectId == 0 || mLink->isDead()) return;
    // Let the server drop the object it handed out; a failure here only
    // means the server has gone already.
    std::lock_guard g(mLink->callLock);
    std::string error;
    // Release is sent without a sequence number and no reply is read for it.
    if (!mLink->sendLocked(Value::dictionary({{"k", "release"}, {"obj", static_cast<unsigned long long>(mObjectId)}}),
                           error)) {
        // The link is broken; its death is seen by the next user.
    }
}

std::shared_ptr<Proxy> Proxy::rootProxyForName(const std::string& name, ConnectError* why) {
    // Uses the client policy registered for the longest matching name prefix.
    return rootProxyForName(name, clientPolicyForName(name), why);
}

std::shared_ptr<Proxy> Proxy::rootProxyForName(const std::string& name, const ClientPolicy& policy,
                                               ConnectError* why) {
    ConnectError dummy;
    // The dummy lets the rest of the function set reason whether or not the caller asked for it.
    ConnectError& reason = why ? *why : dummy;
    reason = ConnectError::None;
    if (name.empty() || name.size() > kMaxNameLength) {
        reason = ConnectError::BadName;
        return nullptr;
    }
    sockaddr_un address;
    socklen_t length;
    // The registered name is mapped to an address in the abstract socket namespace. A name that
    // does not fit is reported as BadName.
    if (!wire::abstractAddress(socketNameForRegisteredName(name), address, length)) {
        reason = ConnectError::BadName;
        return nullptr;
    }
    // The socket is non-blocking so the wire helpers can enforce their timeouts.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = ConnectError::SystemError;
        return nullptr;
    }
    // Closes fd only on paths before link->fd is set. Once link->fd is set the Link destructor
    // closes it, and a Link dropped before that point holds -1 and closes nothing.
    auto fail = [&](ConnectError e) -> std::shared_ptr<Proxy> {
        ::close(fd);
        reason = e;
        return nullptr;
    };
    int r;
    do {
        // Only EINTR is retried. Any other connect failure is reported as NotRegistered.
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail(ConnectError::NotRegistered);

    // Check the server before anything is sent: a squatter on the name must
    // not see the token.
    PeerInfo server;
    if (!wire::peerCredentials(fd, server) || !policy.admitsServer(server)) return fail(ConnectError::ServerRefused);

    // Clamped to at least 1 ms: a zero or negative policy value would otherwise mean not waiting
    // at all, or waiting without limit.
    const int welcomeMs = static_cast<int>(std::max<long long>(1, policy.welcomeTimeout.count()));
    Value hello = Value::dictionary({{"k", "hello"},
                                     {"wire", static_cast<long long>(kWireVersion)},
                                     {"name", name},
                                     {"token", Data(policy.token.begin(), policy.token.end())}});
    wire::OutMessage message = wire::buildMessage(std::move(hello), kMaxPayload);
    if (message.empty() || !wire::writeMessage(fd, message, welcomeMs))
        return fail(ConnectError::NoWelcome);

    // The Link is created before the welcome is read so that its FrameReader keeps any bytes that
    // arrive after the welcome frame for later reads.
    auto link = std::make_shared<Link>();
    wire::InMessage payload;
    if (wire::readMessage(fd, link->reader, payload, welcomeMs) != wire::ReadStatus::Message)
        return fail(ConnectError::NoWelcome);
    auto answer = wire::decodeMessage(std::move(payload));
    if (!answer || !answer->isDictionary()) return fail(ConnectError::NoWelcome);
    const std::string kind = (*answer)["k"].toString();
    // A "refused" answer is reported as a wire version mismatch.
    if (kind == "refused") return fail(ConnectError::WireVersion);
    if (kind != "welcome") return fail(ConnectError::NoWelcome);
    if ((*answer)["wire"].toInt() != kWireVersion) return fail(ConnectError::WireVersion);

    link->fd = fd;
    link->name = name;
    link->server = server;
    // The hang-up watch sits on the calling thread's loop, so it is noticed only while that loop
    // runs. It captures a weak pointer, so the watch does not keep the Link alive.
    auto loop = RunLoop::current();
    link->loop = loop;
    std::weak_ptr<Link> weak = link;
    const std::uint64_t watch = loop->addWatch(fd, EPOLLRDHUP, [weak](std::uint32_t) {
        if (auto l = weak.lock()) l->markDead();
    });
    {
        std::lock_guard g(link->stateLock);
        // Set under stateLock because the loop thread may run markDead, and so read watch, at any
        // time after addWatch.
        link->watch = watch;
    }
    // The root object has id 0.
    return std::shared_ptr<Proxy>(new Proxy(link, 0));
}

Result Proxy::call(std::string_view method, Array args) { return callPassing(method, std::move(args), -1); }

Result Proxy::callWithDescriptor(std::string_view method, int fd, Array args) {
    // A negative descriptor is refused without touching the link.
    if (fd < 0) {
        Result result;
        result.error = "no descriptor to pass";
        return result;
    }
    return callPassing(method, std::move(args), fd);
}

Result Proxy::callPassing(std::string_view method, Array args, int passFd) {
    Result result;
    if (!mLink || mLink->isDead()) {
        result.error = "link has ended";
        return result;
    }
    bool died = false;
    {
        std::lock_guard g(mLink->callLock);
        // Sequence numbers are taken under callLock, so they rise by one per message on this link,
        // one-way sends included.
        const std::uint64_t seq = mLink->nextSeq++;
        Value envelope = Value::dictionary({{"k", "call"},
                                            {"seq", static_cast<unsigned long long>(seq)},
                                            {"obj", static_cast<unsigned long long>(mObjectId)},
                                            {"m", std::string(method)}});
        envelope["args"] = Value(std::move(args));  // moved, not copied: it may hold bulk data
        // Tells the server that a descriptor travels with this message.
        if (passFd >= 0) envelope[wire::kPassesDescriptorKey] = true;
        if (!mLink->sendLocked(std::move(envelope), result.error, passFd)) {
            // An encoding failure wrote nothing, so the link stays alive. Any other send failure
            // has already shut the socket down.
            died = result.error != "message too large or not encodable";
        } else {
            for (;;) {
                wire::InMessage payload;
                // The reply is read while callLock is held, so no other call on this link can send
                // until this exchange ends.
                const auto status = wire::readMessage(mLink->fd, mLink->reader, payload, mLink->timeout());
                if (status != wire::ReadStatus::Message) {
                    result.error = status == wire::ReadStatus::TimedOut ? "no answer in time" : "link ended";
                    // After a timeout the stream may still carry the late
                    // answer: the link cannot be trusted any more.
                    ::shutdown(mLink->fd, SHUT_RDWR);
                    died = true;
                    break;
                }
                auto answer = wire::decodeMessage(std::move(payload));
                if (!answer || !answer->isDictionary() || (*answer)["k"].toString() != "reply") {
                    result.error = "broken answer";
                    ::shutdown(mLink->fd, SHUT_RDWR);
                    died = true;
                    break;
                }
                // Replies whose sequence number differs are skipped, and reading continues.
                if ((*answer)["seq"].toUInt64() != seq) continue;  // not ours (cannot happen in order)
                Value& a = *answer;
                result.ok = a["ok"].toBool();
                if (!result.ok) {
                    result.error = a["err"].toString("the server refused the call");
                } else if (a.contains("ref")) {
                    // The new Proxy shares this Link, and when destroyed it sends release for its
                    // id.
                    result.object = std::shared_ptr<Proxy>(new Proxy(mLink, a["ref"].toUInt64()));
                } else if (a.contains("v")) {
                    result.value = std::move(a["v"]);
                }
                break;
            }
        }
    }
    // markDead runs after callLock is released, so death handlers are not run while the call lock
    // is held.
    if (died) mLink->markDead();
    return result;
}

bool Proxy::send(std::string_view method, Array args) {
    // One-way: no reply is read, and true only means the message was written.
    if (!mLink || mLink->isDead()) return false;
    bool ok;
    std::string error;
    {
        std::lock_guard g(mLink->callLock);
        const std::uint64_t seq = mLink->nextSeq++;
        Value envelope = Value::dictionary({{"k", "call"},
                                            {"seq", static_cast<unsigned long long>(seq)},
                                            {"obj", static_cast<unsigned long long>(mObjectId)},
                                            {"m", std::string(method)},
                                            {"oneway", true}});
        envelope["args"] = Value(std::move(args));
        ok = mLink->sendLocked(std::move(envelope), error);
    }
    // As in callPassing, only failures other than encoding end the link.
    if (!ok && error != "message too large or not encodable") mLink->markDead();
    return ok;
}

Value Proxy::callValue(std::string_view method, Array args) {
    Result r = call(method, std::move(args));
    return r.ok ? std::move(r.value) : Value();
}

bool Proxy::callBool(std::string_view method, Array args, bool failure) {
    Result r = call(method, std::move(args));
    // A reply that is not a number yields the failure value rather than a conversion.
    return r.ok && r.value.isNumber() ? r.value.toBool() : failure;
}

std::int64_t Proxy::callInt(std::string_view method, Array args, std::int64_t failure) {
    Result r = call(method, std::move(args));
    return r.ok && r.value.isNumber() ? r.value.toInt(failure) : failure;
}

std::uint64_t Proxy::callUInt(std::string_view method, Array args, std::uint64_t failure) {
    Result r = call(method, std::move(args));
    return r.ok && r.value.isNumber() ? r.value.toUInt64(failure) : failure;
}

std::shared_ptr<Data> Proxy::callData(std::string_view method, Array args) {
    Result r = call(method, std::move(args));
    if (!r.ok || !r.value.isData()) return nullptr;
    // Moves the bytes out of the reply instead of copying them.
    return std::make_shared<Data>(std::move(r.value.data()));
}

std::shared_ptr<Proxy> Proxy::callObject(std::string_view method, Array args) {
    Result r = call(method, std::move(args));
    return r.ok ? r.object : nullptr;
}

bool Proxy::isValid() const {
    if (!mLink || mLink->isDead()) return false;
    std::uint8_t b;
    // Peeks one byte without consuming it and without waiting. A return of 0 means the server
    // closed the stream; EAGAIN, EWOULDBLOCK or EINTR count as alive.
    ssize_t n = ::recv(mLink->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        mLink->markDead();
        return false;
    }
    return true;
}

void Proxy::invalidate() {
    if (!mLink) return;
    ::shutdown(mLink->fd, SHUT_RDWR);
    mLink->markDead();
}

std::uint64_t Proxy::addDeathHandler(DeathHandler handler) {
    // Without a link, or when the link is already dead, the handler runs at once and 0 is
    // returned. Ids start at 1, so 0 never names a registered handler.
    if (!mLink) {
        if (handler) handler();
        return 0;
    }
    {
        std::lock_guard g(mLink->stateLock);
        if (!mLink->dead) {
            const std::uint64_t id = mLink->nextHandlerId++;
            mLink->handlers[id] = std::move(handler);
            return id;
        }
    }
    if (handler) handler();
    return 0;
}

void Proxy::removeDeathHandler(std::uint64_t id) {
    if (!mLink) return;
    // Declared before the guard, so the removed handler is destroyed only after stateLock is
    // released.
    DeathHandler old;
    std::lock_guard g(mLink->stateLock);
    auto it = mLink->handlers.find(id);
    if (it == mLink->handlers.end()) return;
    old = std::move(it->second);
    mLink->handlers.erase(it);
}

void Proxy::setReplyTimeout(std::chrono::milliseconds timeout) {
    // Applies to every proxy sharing the link, from its next read or write onward.
    if (mLink) mLink->replyTimeoutMs = timeout.count();
}

PeerInfo Proxy::serverPeer() const { return mLink ? mLink->server : PeerInfo{}; }
std::string Proxy::registeredName() const { return mLink ? mLink->name : std::string(); }
std::uint64_t Proxy::objectId() const { return mObjectId; }

} // namespace zk::dobjects
