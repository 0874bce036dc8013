/*
 * Serves one registered name: a listening abstract Unix socket, watched on the connection's
 * RunLoop, accepts clients, checks their credentials against the ServerPolicy and keeps a
 * ClientLink for each one. A client's bytes go through readClient into that link's
 * wire::FrameReader; handleMessage sends an unadmitted client's first message to handleHello, and
 * after admission it runs calls and releases of handed-out objects. Impl's mutable state is
 * guarded by its mutex, while closeAll hands socket closing to the loop's thread when it can.
 * After an admitted link ends, its handles are released, then the connection's death handlers run
 * and then the process-wide ones, all outside the lock.
 */
#include "zk/dobjects/Connection.h"

#include "Wire.h"
#include "zk/dobjects/RunLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

namespace zk::dobjects {

namespace {

// Joined to the registered name by socketNameForRegisteredName to form the abstract socket name.
constexpr const char* kSocketPrefix = "zk.do.";
// Bounds on what one server keeps for its clients.
constexpr std::size_t kMaxClients = 256;
// Past this many live handles, handleCall answers a failure instead of handing out another object.
constexpr std::size_t kMaxExportedPerClient = 4096;
// A longer method name, or an empty one, ends the link instead of getting an answer.
constexpr std::size_t kMaxMethodName = 256;
// A client that does not take its answer within this time is dropped.
constexpr int kReplyWriteTimeoutMs = 60000;
// Bytes read from one client per wake, so that one busy client does not
// starve the others.
constexpr std::size_t kReadPerWake = 8u << 20;
// Largest message a client may send before it is admitted (its hello).
constexpr std::size_t kMaxHelloBody = 64 * 1024;

// Shared by every connection, so link ids are unique in the process; starting at 1 leaves 0 for a
// client side's PeerInfo.
std::atomic<std::uint64_t> gNextLinkId{1};

struct GlobalDeathHandlers {
    std::mutex lock;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void(Connection&, const PeerInfo&)>> handlers;
};
GlobalDeathHandlers& globalDeathHandlers() {
    // Heap-allocated and never deleted, so the registry is not destroyed at exit.
    static auto* g = new GlobalDeathHandlers();
    return *g;
}

// Standard 64-bit FNV-1a, used only to shorten names that do not fit a socket address.
std::uint64_t fnv1a64(const std::string& s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// One accepted client. The reader stays capped at kMaxHelloBody until the hello admits the client;
// exported maps the ids this client was given to their objects, and ids start at 1 because 0 names
// the root object.
struct ClientLink {
    std::uint64_t id = 0;
    int fd = -1;
    std::uint64_t watch = 0;
    std::uint64_t helloTimer = 0;
    PeerInfo peer;
    bool admitted = false;
    bool closed = false;
    wire::FrameReader reader{kMaxHelloBody};
    std::map<std::uint64_t, std::shared_ptr<RemoteObject>> exported;
    std::uint64_t nextObjectId = 1;
};

} // namespace

std::string socketNameForRegisteredName(const std::string& name) {
    std::string full = kSocketPrefix + name;
    // One byte of sun_path is taken by the leading NUL of an abstract address. On Linux sun_path
    // is 108 bytes, so this is 107: a 120-character name gives a 126-byte full name, which is
    // shortened to "zk.do.#", 64 characters, ".", and 16 hex digits, 88 bytes in all, so the final
    // substr cuts nothing.
    constexpr std::size_t kMaxSocketName = sizeof(sockaddr_un::sun_path) - 1;
    if (full.size() <= kMaxSocketName) return full;
    // Too long for an address: a readable head and a hash of the whole name.
    // The hello still carries the full name, so two names that share an
    // address never reach each other's server.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a64(name)));
    std::string shortened = std::string(kSocketPrefix) + "#" + name.substr(0, 64) + "." + hash;
    return shortened.substr(0, kMaxSocketName);
}

// Watch and timer callbacks hold only a weak pointer to Impl, so an event that arrives after the
// Connection is gone does nothing.
struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
    std::shared_ptr<RunLoop> loop;
    std::weak_ptr<Connection> owner;

    mutable std::mutex lock;
    std::string name;
    int listenFd = -1;
    std::uint64_t listenWatch = 0;
    std::weak_ptr<RemoteObject> root;
    ServerPolicy policy;
    bool policyExplicit = false;
    std::map<std::uint64_t, std::shared_ptr<ClientLink>> clients;
    std::uint64_t nextHandlerId = 1;
    std::map<std::uint64_t, DeathHandler> deathHandlers;

    // Closes every socket; client links end without death handlers. The name
    // is forgotten at once; the sockets are closed on the loop's thread (it
    // may be reading them right now), at once when called there or when that
    // thread has ended.
    void closeAll() {
        // Holds what was taken out under the lock, so the sockets can be closed later without the
        // lock and even after this Connection is gone.
        struct Detached {
            int listenFd = -1;
            std::uint64_t listenWatch = 0;
            std::vector<std::shared_ptr<ClientLink>> clients;
        };
        auto d = std::make_shared<Detached>();
        {
            std::lock_guard g(lock);
            d->listenFd = listenFd;
            d->listenWatch = listenWatch;
            listenFd = -1;
            listenWatch = 0;
            name.clear();
            for (auto& [id, c] : clients) d->clients.push_back(c);
            clients.clear();
        }
        auto closeThem = [l = loop, d] {
            if (d->listenWatch) l->removeWatch(d->listenWatch);
            if (d->listenFd >= 0) ::close(d->listenFd);
            for (auto& c : d->clients) {
                // Setting closed stops readClient from handling further buffered messages of this
                // link.
                c->closed = true;
                if (c->watch) l->removeWatch(c->watch);
                if (c->helloTimer) l->cancelTimer(c->helloTimer);
                if (c->fd >= 0) ::close(c->fd);
                c->watch = c->helloTimer = 0;
                c->fd = -1;
            }
            // Handles are released here, outside every lock.
            for (auto& c : d->clients) c->exported.clear();
        };
        // Runs at once on the loop's thread or when post fails because the loop is gone; otherwise
        // it runs later on the loop's thread.
        if (loop->isCurrent() || !loop->post(closeThem)) closeThem();
    }

    // Called with the lock held. Marks the link closed and removes its watch, timer and socket;
    // its exported handles are left for the caller to drop after unlocking.
    void detachLocked(ClientLink& c) {
        c.closed = true;
        if (c.watch) loop->removeWatch(c.watch);
        c.watch = 0;
        if (c.helloTimer) loop->cancelTimer(c.helloTimer);
        c.helloTimer = 0;
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
    }

    // Ends one client link; runs the death handlers when it had been
    // admitted. Must run on the loop's thread.
    void closeClient(std::uint64_t id) {
        std::shared_ptr<ClientLink> c;
        std::vector<DeathHandler> handlers;
        {
            std::lock_guard g(lock);
            auto it = clients.find(id);
            if (it == clients.end()) return;
            c = it->second;
            clients.erase(it);
            detachLocked(*c);
            if (c->admitted)
                for (auto& [hid, h] : deathHandlers) handlers.push_back(h);
        }
        // Handles are dropped after the lock is released, so object destructors run without it
        // held.
        c->exported.clear();
        // A link that never passed its hello (bad hello, timeout, failed watch) ends without any
        // handler.
        if (!c->admitted) return;
        for (auto& h : handlers)
            if (h) h(c->peer);
        std::vector<std::function<void(Connection&, const PeerInfo&)>> global;
        {
            auto& gh = globalDeathHandlers();
            std::lock_guard g(gh.lock);
            for (auto& [hid, h] : gh.handlers) global.push_back(h);
        }
        // Global handlers take a Connection&, so they run only while the owning Connection still
        // exists.
        if (auto conn = owner.lock())
            for (auto& h : global)
                if (h) h(*conn, c->peer);
    }

    // Accepts until accept4 reports nothing pending. The policy is copied under the lock on each
    // pass, so a policy changed meanwhile applies to the next client.
    void acceptClients() {
        for (;;) {
            int listen;
            ServerPolicy p;
            {
                std::lock_guard g(lock);
                listen = listenFd;
                p = policy;
            }
            if (listen < 0) return;
            int fd = ::accept4(listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;  // EAGAIN, or an error of one pending client
            }
            PeerInfo peer;
            if (!wire::peerCredentials(fd, peer) || !p.admits(peer)) {
                ::close(fd);  // a refused client gets nothing
                continue;
            }
            auto c = std::make_shared<ClientLink>();
            c->id = gNextLinkId++;
            c->fd = fd;
            peer.linkId = c->id;
            c->peer = peer;
            std::weak_ptr<Impl> weak = weak_from_this();
            const std::uint64_t id = c->id;
            {
                std::lock_guard g(lock);
                // With kMaxClients links already open, the new client is closed without a word.
                if (clients.size() >= kMaxClients) {
                    ::close(fd);
                    continue;
                }
                clients[id] = c;
                // The callback looks the link up by id, so an event for a link already closed and
                // erased is ignored.
                c->watch = loop->addWatch(fd, EPOLLIN | EPOLLRDHUP, [weak, id](std::uint32_t) {
                    if (auto self = weak.lock()) self->readClient(id);
                });
                // If the client is still unadmitted when this fires, the link is closed;
                // helloTimer is cleared so later closing does not cancel a timer that already ran.
                c->helloTimer = loop->addTimer(p.helloTimeout, [weak, id] {
                    auto self = weak.lock();
                    if (!self) return;
                    bool silent = false;
                    {
                        std::lock_guard g2(self->lock);
                        auto it = self->clients.find(id);
                        silent = it != self->clients.end() && !it->second->admitted;
                        if (it != self->clients.end()) it->second->helloTimer = 0;
                    }
                    if (silent) self->closeClient(id);
                });
            }
            // epoll refused the descriptor: the link ends at once, silently, since it was not
            // admitted.
            if (!c->watch) closeClient(id);
        }
    }

    // Reads at most kReadPerWake bytes, leaving any more for a later wake, then handles every
    // complete message already buffered.
    void readClient(std::uint64_t id) {
        std::shared_ptr<ClientLink> c;
        {
            std::lock_guard g(lock);
            auto it = clients.find(id);
            if (it == clients.end()) return;
            c = it->second;
        }
        bool ended = false;
        std::size_t total = 0;
        while (total < kReadPerWake) {
            const long n = c->reader.receive(c->fd);
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                continue;
            }
            if (n == -1 && errno == EINTR) continue;
            if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            ended = true;  // end of stream, error, or a broken or oversized message
            break;
        }
        wire::InMessage payload;
        // Buffered messages are handled even when the stream has ended, until one fails or a
        // method closes the link, for example through dropClient on the loop's thread.
        while (!c->closed && c->reader.next(payload)) {
            if (!handleMessage(c, payload)) {
                ended = true;
                break;
            }
        }
        // The closed check avoids closing a link that a handler already ended.
        if (ended && !c->closed) closeClient(id);
    }

    // An empty message means encoding failed or exceeded kMaxPayload; false then ends the link in
    // callers that return this result.
    bool sendTo(ClientLink& c, Value envelope) {
        wire::OutMessage message = wire::buildMessage(std::move(envelope), kMaxPayload);
        if (message.empty()) return false;
        return c.fd >= 0 && wire::writeMessage(c.fd, message, kReplyWriteTimeoutMs);
    }

    // Answers false when the link must end.
    bool handleMessage(const std::shared_ptr<ClientLink>& c, wire::InMessage& payload) {
        auto decoded = wire::decodeMessage(std::move(payload));
        if (!decoded || !decoded->isDictionary()) return false;
        const Value& msg = *decoded;
        const std::string kind = msg["k"].toString();
        // Before admission every message, whatever its kind, is treated as the hello.
        if (!c->admitted) return handleHello(c, msg);
        if (kind == "call") return handleCall(c, msg);
        // The handle is moved into released, so the object is destroyed only after its map entry
        // is gone; unknown ids are ignored.
        if (kind == "release") {
            const std::uint64_t obj = msg["obj"].toUInt64();
            std::shared_ptr<RemoteObject> released;
            auto it = c->exported.find(obj);
            if (it != c->exported.end()) {
                released = std::move(it->second);
                c->exported.erase(it);
            }
            return true;
        }
        // Any other kind ends the link.
        return false;
    }

    // The name and token are checked before the wire version, so only a client that passed both
    // gets a refusal; any other failure just closes the socket.
    bool handleHello(const std::shared_ptr<ClientLink>& c, const Value& msg) {
        std::string registered;
        std::vector<std::uint8_t> token;
        {
            std::lock_guard g(lock);
            registered = name;
            token = policy.token;
        }
        if (msg["k"].toString() != "hello" || !msg["name"].isString() || msg["name"].toString() != registered)
            return false;
        const Value& presented = msg["token"];
        const std::vector<std::uint8_t> given = presented.isData() ? presented.data() : std::vector<std::uint8_t>{};
        if (!wire::sameBytes(given, token)) return false;
        if (!msg["wire"].isInteger() || msg["wire"].toInt() != kWireVersion) {
            sendTo(*c, Value::dictionary({{"k", "refused"}, {"wire", static_cast<long long>(kWireVersion)}}));
            return false;
        }
        {
            std::lock_guard g(lock);
            c->admitted = true;
            // After admission messages may grow from 64 KiB up to kMaxPayload.
            c->reader.setMaxBody(kMaxPayload);
            if (c->helloTimer) loop->cancelTimer(c->helloTimer);
            c->helloTimer = 0;
        }
        // If the welcome cannot be written the link ends.
        return sendTo(*c, Value::dictionary({{"k", "welcome"}, {"wire", static_cast<long long>(kWireVersion)}}));
    }

    bool handleCall(const std::shared_ptr<ClientLink>& c, const Value& msg) {
        const bool oneWay = msg["oneway"].toBool();
        const Value& seq = msg["seq"];
        const std::string method = msg["m"].toString();
        if (method.empty() || method.size() > kMaxMethodName || !msg["m"].isString()) return false;
        if (msg.contains("args") && !msg["args"].isArray()) return false;
        // Object 0 is the root; any other id must be one this client was given, since exported is
        // kept per link.
        const std::uint64_t objectId = msg["obj"].toUInt64();
        // A call that says it passes a descriptor must have brought one; the
        // handler borrows it for the call, closed here afterwards.
        int passed = -1;
        if (msg.contains(wire::kPassesDescriptorKey)) {
            if (!msg[wire::kPassesDescriptorKey].toBool()) return false;
            // The flag must be true and a descriptor must have arrived with the message; otherwise
            // the link ends.
            passed = c->reader.takeDescriptor();
            if (passed < 0) return false;
        }
        // Closes the passed descriptor when handleCall returns, including after a thrown
        // exception, because the handler only borrows it.
        struct Closer {
            int fd;
            ~Closer() { if (fd >= 0) ::close(fd); }
        } closer{passed};

        std::shared_ptr<RemoteObject> target;
        if (objectId == 0) {
            std::lock_guard g(lock);
            target = root.lock();
        } else {
            auto it = c->exported.find(objectId);
            if (it != c->exported.end()) target = it->second;
        }

        Reply reply;
        // A root object that has expired, or an id this client does not hold, answers "no such
        // object".
        if (!target) {
            reply = Reply::failure("no such object");
        } else {
            CallContext context;
            context.passedFd = passed;
            context.peer = c->peer;
            // conn is held for the whole dispatch, so context.connection stays valid during the
            // call.
            auto conn = owner.lock();
            context.connection = conn.get();
            context.oneWay = oneWay;
            try {
                reply = target->dispatch(method, msg["args"].asArray(), context);
            } catch (...) {
                reply = Reply::failure("method " + method + " failed");
            }
        }
        // One-way calls get no answer, nor does a link that the method closed.
        if (oneWay || c->closed) return true;

        Value answer = Value::dictionary({{"k", "reply"}, {"seq", seq}, {"ok", !reply.failed}});
        if (reply.failed) {
            answer["err"] = reply.error;
        } else if (reply.object) {
            // The refused object is released when reply goes out of scope at the end of this call.
            if (c->exported.size() >= kMaxExportedPerClient) {
                answer["ok"] = false;
                answer["err"] = "too many objects handed out";
            } else {
                // Ids grow per link and are never reused, so a stale release cannot hit a newer
                // object.
                const std::uint64_t id = c->nextObjectId++;
                c->exported[id] = std::move(reply.object);
                answer["ref"] = static_cast<unsigned long long>(id);
            }
        } else if (!reply.value.isNull()) {
            answer["v"] = std::move(reply.value);
        }
        // If the answer is too large, a short failure with the same seq is sent, so the client's
        // waiting call still ends.
        wire::OutMessage message = wire::buildMessage(std::move(answer), kMaxPayload);
        if (message.empty()) {
            Value failure = Value::dictionary({{"k", "reply"}, {"seq", seq}, {"ok", false}, {"err", "answer too large"}});
            return sendTo(*c, std::move(failure));
        }
        // A write that fails or times out after 60 s ends the link.
        return wire::writeMessage(c->fd, message, kReplyWriteTimeoutMs);
    }
};

// owner is set by create(), once a shared_ptr to the Connection exists.
Connection::Connection(std::shared_ptr<RunLoop> loop) : mImpl(std::make_shared<Impl>()) {
    mImpl->loop = std::move(loop);
}

// Ends the service without running any death handler.
Connection::~Connection() { mImpl->closeAll(); }

std::shared_ptr<Connection> Connection::create() {
    std::shared_ptr<Connection> c(new Connection(RunLoop::current()));
    c->mImpl->owner = c;
    return c;
}

namespace {
// Each thread has its own default connection, made on first use.
thread_local std::shared_ptr<Connection> tDefault;
std::once_flag gForkHandler;
} // namespace

std::shared_ptr<Connection> Connection::defaultConnection() {
    // A child made by fork() gets a default connection of its own. The
    // inherited one is leaked, not closed: closing it would take its watches
    // out of the loop it shares with the parent.
    std::call_once(gForkHandler, [] {
        ::pthread_atfork(nullptr, nullptr, [] { new std::shared_ptr<Connection>(std::move(tDefault)); });
    });
    if (!tDefault) tDefault = create();
    return tDefault;
}

bool Connection::registerName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    sockaddr_un address;
    socklen_t length;
    // The address is built before the old name is dropped, so a name that cannot be made into an
    // address leaves the current registration in place.
    if (!wire::abstractAddress(socketNameForRegisteredName(name), address, length)) return false;
    mImpl->closeAll();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // bind fails while any socket anywhere holds the same abstract name, which is how duplicate
    // registrations are refused; the backlog is 64.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return false;
    }
    std::weak_ptr<Impl> weak = mImpl;
    std::lock_guard g(mImpl->lock);
    // Without setServerPolicy, the process default is copied at each registration.
    if (!mImpl->policyExplicit) mImpl->policy = defaultServerPolicy();
    mImpl->listenFd = fd;
    mImpl->name = name;
    mImpl->listenWatch = mImpl->loop->addWatch(fd, EPOLLIN, [weak](std::uint32_t) {
        if (auto self = weak.lock()) self->acceptClients();
    });
    // If the loop refuses the listening socket, the connection ends up with no name.
    if (!mImpl->listenWatch) {
        ::close(fd);
        mImpl->listenFd = -1;
        mImpl->name.clear();
        return false;
    }
    return true;
}

void Connection::unregisterName() { mImpl->closeAll(); }

std::string Connection::registeredName() const {
    std::lock_guard g(mImpl->lock);
    return mImpl->name;
}

void Connection::setRootObject(std::shared_ptr<RemoteObject> root) {
    std::lock_guard g(mImpl->lock);
    mImpl->root = root;
}

std::shared_ptr<RemoteObject> Connection::rootObject() const {
    std::lock_guard g(mImpl->lock);
    return mImpl->root.lock();
}

// acceptClients and handleHello read the policy under the lock, so a change takes effect for the
// next accepted client and the next hello.
void Connection::setServerPolicy(ServerPolicy policy) {
    std::lock_guard g(mImpl->lock);
    mImpl->policy = std::move(policy);
    mImpl->policyExplicit = true;
}

std::uint64_t Connection::addDeathHandler(DeathHandler handler) {
    std::lock_guard g(mImpl->lock);
    const std::uint64_t id = mImpl->nextHandlerId++;
    mImpl->deathHandlers[id] = std::move(handler);
    return id;
}

void Connection::removeDeathHandler(std::uint64_t id) {
    // old is declared before the guard, so the removed handler is destroyed after the lock is
    // released.
    DeathHandler old;
    std::lock_guard g(mImpl->lock);
    auto it = mImpl->deathHandlers.find(id);
    if (it == mImpl->deathHandlers.end()) return;
    old = std::move(it->second);
    mImpl->deathHandlers.erase(it);
}

std::uint64_t Connection::addGlobalDeathHandler(std::function<void(Connection&, const PeerInfo&)> handler) {
    auto& gh = globalDeathHandlers();
    std::lock_guard g(gh.lock);
    const std::uint64_t id = gh.nextId++;
    gh.handlers[id] = std::move(handler);
    return id;
}

void Connection::removeGlobalDeathHandler(std::uint64_t id) {
    auto& gh = globalDeathHandlers();
    // Declared before the guard, so the removed handler is destroyed outside the lock.
    std::function<void(Connection&, const PeerInfo&)> old;
    std::lock_guard g(gh.lock);
    auto it = gh.handlers.find(id);
    if (it == gh.handlers.end()) return;
    old = std::move(it->second);
    gh.handlers.erase(it);
}

// Links still waiting for their hello are not counted.
std::size_t Connection::clientCount() const {
    std::lock_guard g(mImpl->lock);
    std::size_t n = 0;
    for (const auto& [id, c] : mImpl->clients)
        if (c->admitted) ++n;
    return n;
}

// On the loop's thread the link closes at once; from other threads the close is posted. An unknown
// id is ignored by closeClient.
void Connection::dropClient(std::uint64_t linkId) {
    if (mImpl->loop->isCurrent()) {
        mImpl->closeClient(linkId);
        return;
    }
    std::weak_ptr<Impl> weak = mImpl;
    mImpl->loop->post([weak, linkId] {
        if (auto self = weak.lock()) self->closeClient(linkId);
    });
}

std::shared_ptr<RunLoop> Connection::runLoop() const { return mImpl->loop; }

} // namespace zk::dobjects
