// Two-process tests of the link library: names, calls, handles, deaths,
// the version check and the peer checks.
#include "PeerProcess.h"
#include "ServerThread.h"
#include "TestObjects.h"

#include "../src/Wire.h"
#include "zk/DOObjectConnector.h"
#include "zk/DOObjectReceiver.h"
#include "zk/dobjects/Connection.h"
#include "zk/dobjects/Proxy.h"
#include "zk/dobjects/RemoteTaskHandle.h"
#include "zk/dobjects/RunLoop.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace zk;
using namespace zk::dobjects;
using namespace zk::dobjects::testing;
using namespace std::chrono_literals;

namespace {

// The uid that the root-only tests run peer processes as; the allowing server's policy lists the
// same value.
constexpr uid_t kNobody = 65534;

// Turns bytes into lowercase hex, two digits per byte with the high half first: {0x0f, 0xa0} gives
// "0fa0", and an empty vector gives an empty string. It is used to pass a token to a peer process
// on its command line.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Builds a 32-byte token whose byte i is seed + 7*i, wrapping at 256, so token(1) starts 1, 8, 15,
// 22. Two different seeds give tokens that differ in every byte, so token(2) never matches
// token(1).
std::vector<std::uint8_t> token(std::uint8_t seed) {
    std::vector<std::uint8_t> t(32);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i * 7);
    return t;
}

// A served peer process that has said READY.
struct ServedPeer {
    std::string name;
    std::unique_ptr<PeerProcess> process;
    // Starts a peer with the arguments "serve <name> <version>" followed by any extra ones, such
    // as "--token <hex>". The name is made unique from the stem, so repeated runs do not collide.
    explicit ServedPeer(std::vector<std::string> extra = {}, int version = 5, std::string stem = "peer")
        : name(uniqueName(stem)) {
        std::vector<std::string> args{"serve", name, std::to_string(version)};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<PeerProcess>(args);
    }
    // Blocks until the peer prints READY. Tests check this before connecting, so the name is
    // already vended.
    bool ready() { return process->waitFor("READY").has_value(); }
};

// Connects a raw socket to a registered name and exchanges a hello.
int rawConnect(const std::string& name) {
    sockaddr_un address;
    socklen_t length;
    // The registered name is mapped to an abstract socket address. A failed mapping answers -1,
    // just like a failed connect.
    if (!wire::abstractAddress(socketNameForRegisteredName(name), address, length)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Callers send the hello themselves with sendEnvelope, so a test can send garbage or a wrong
    // hello in its place.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendEnvelope(int fd, const Value& v) {
    Data m = wire::encodeMessage(v);
    // An empty encoding means the value could not be framed, so it counts as a failed send. Writes
    // get 2000 ms.
    return !m.empty() && wire::writeAll(fd, m.data(), m.size(), 2000);
}

std::optional<Value> readEnvelope(int fd, int timeoutMs = 2000) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The socket was made non-blocking so that readMessage can apply its own time-out. Anything
    // other than one whole message, such as a close or a time-out, gives nullopt.
    wire::FrameReader reader;
    wire::InMessage payload;
    if (wire::readMessage(fd, reader, payload, timeoutMs) != wire::ReadStatus::Message) return std::nullopt;
    return wire::decodeMessage(std::move(payload));
}

// True when the peer closes the socket within the time.
bool closedByPeer(int fd, int timeoutMs = 3000) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    wire::FrameReader reader;
    wire::InMessage payload;
    // Only an orderly close counts. A message or a time-out gives false, so a server that answers
    // instead of closing fails the check.
    return wire::readMessage(fd, reader, payload, timeoutMs) == wire::ReadStatus::Closed;
}

Value hello(const std::string& name, long long wireVersion = kWireVersion) {
    // Builds the first envelope a raw client sends: kind "hello", the wire version, the name it
    // means to reach and an empty token. Passing another wireVersion or name lets tests provoke
    // refusals.
    return Value::dictionary({{"k", "hello"}, {"wire", wireVersion}, {"name", name}, {"token", Data{}}});
}

} // namespace

TEST(RunLoop, PostsTimersAndWatchesRunOnTheLoopThread) {
    auto loop = RunLoop::current();
    std::atomic<int> order{0};
    int posted = -1, timed = -1;
    // Work posted from another thread waits until this thread drives the loop. So it runs first
    // and takes order 0, before the 20 ms timer takes 1.
    std::thread other([&] { loop->post([&] { posted = order++; }); });
    other.join();
    loop->addTimer(20ms, [&] { timed = order++; });
    // The cancelled timer would add 100 to order, and the equalities below would fail if it fired.
    const auto cancelled = loop->addTimer(10ms, [&] { order += 100; });
    loop->cancelTimer(cancelled);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bool readable = false;
    // The pipe gives a descriptor that turns readable once a byte is written, so the watch must
    // fire during runUntil.
    auto watch = loop->addWatch(fds[0], EPOLLIN, [&](std::uint32_t) { readable = true; });
    ASSERT_NE(watch, 0u);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    // runUntil drives the loop until both the timer and the watch have run, or until 2000 ms pass.
    EXPECT_TRUE(loop->runUntil([&] { return timed >= 0 && readable; }, 2000ms));
    EXPECT_EQ(posted, 0);
    EXPECT_EQ(timed, 1);
    // The watch is removed before the pipe is closed, so the loop never watches a closed
    // descriptor.
    loop->removeWatch(watch);
    ::close(fds[0]);
    ::close(fds[1]);
    // Another event loop can drive this one through its descriptor: it turns
    // readable for a due timer and for posted work.
    bool fired = false;
    loop->addTimer(10ms, [&] { fired = true; });
    for (int i = 0; i < 5 && !fired; ++i) {
        pollfd p{loop->pollDescriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);  // never a time-out: the timer shows
        // Each round polls the loop's descriptor and then runs due work with runOnce(0), which
        // does not wait.
        loop->runOnce(0);
    }
    EXPECT_TRUE(fired);

    // stop() from another thread ends run().
    std::thread stopper([&] { loop->stop(); });
    // run() blocks here until the stop from the other thread arrives, then returns so the join can
    // finish.
    loop->run();
    stopper.join();
}

TEST(Link, TwoWayAndOneWayCallsAcrossProcesses) {
    ServedPeer peer;
    ASSERT_TRUE(peer.ready());
    // Connects to the peer's root object by name. The proxy reports the server's pid and the name
    // it was reached by.
    auto proxy = Proxy::rootProxyForName(peer.name);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->serverPeer().pid, peer.process->pid());
    EXPECT_EQ(proxy->registeredName(), peer.name);

    // The sample holds each kind of value the link carries: nulls nested in arrays, the full
    // 64-bit unsigned range, a negative, a real, a non-ASCII UTF-8 text, a date and an empty
    // dictionary. One echo checks them all round trip.
    const Value sample = Value::dictionary({
        {"null", Value()},
        {"array", Value::array({1, Value(), "x", Value::array({Value()})})},
        {"data", Data{0, 1, 2, 255}},
        {"big", static_cast<unsigned long long>(UINT64_MAX)},
        {"negative", -5},
        {"real", 1.5},
        {"yes", true},
        {"text", "h\xc3\xa9llo"},
        {"date", Date{12345.5}},
        {"empty", Value::dictionary()},
    });
    Result echoed = proxy->call("echo", {sample});
    ASSERT_TRUE(echoed.ok) << echoed.error;
    EXPECT_EQ(echoed.value, sample);
    EXPECT_TRUE(proxy->callValue("echo", {Value()}).isNull());

    // callerUid lets the server report the uid it saw on the link, which must be this process's
    // effective uid.
    EXPECT_EQ(proxy->callInt("add", {2, 40}), 42);
    EXPECT_EQ(proxy->callInt("callerUid", {}, -1), static_cast<std::int64_t>(::geteuid()));

    // Failures answer the caller's failure value, never throw.
    Result failed = proxy->call("fail");
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_EQ(proxy->callInt("fail", {}, -1), -1);
    EXPECT_FALSE(proxy->call("noSuchMethod").ok);
    // add with one argument fails in the server, so the default -7 comes back.
    EXPECT_EQ(proxy->callInt("add", {1}, -7), -7);
    EXPECT_EQ(proxy->callInt("echo", {"text"}, -3), -3);  // wrong kind of answer

    // One-way calls arrive in order before a later two-way call.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(proxy->send("note", {Value(i)}));
    EXPECT_EQ(proxy->callInt("noteCount"), 3);
    EXPECT_EQ(proxy->callValue("lastNote"), Value(3));
    EXPECT_TRUE(proxy->isValid());
}

TEST(Link, LargeMessagesAreCarriedAndOversizedOnesRefused) {
    ServedPeer peer;
    ASSERT_TRUE(peer.ready());
    auto proxy = Proxy::rootProxyForName(peer.name);
    ASSERT_TRUE(proxy);

    // 8u << 20 is 8,388,608 bytes, large enough to span many socket reads.
    const std::size_t eight = 8u << 20;
    auto data = proxy->callData("bytes", {static_cast<unsigned long long>(eight)});
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), eight);
    // The test expects byte i to hold i % 251. For the last byte, 8,388,607 % 251 is 187.
    EXPECT_EQ((*data)[eight - 1], static_cast<std::uint8_t>((eight - 1) % 251));
    Array upload;
    upload.emplace_back(std::move(*data));
    // The same 8 MiB go back as the only argument, and size answers their count, which checks the
    // request direction too.
    EXPECT_EQ(proxy->callUInt("size", std::move(upload)), eight);

    // An answer above the bound is refused by the server; the link lives on.
    EXPECT_FALSE(proxy->callData("bytes", {static_cast<unsigned long long>(kMaxPayload + 1)}));
    EXPECT_EQ(proxy->callInt("add", {1, 1}), 2);
}

TEST(Wire, MessagesAreBoundedAndBlobsChecked) {
    // Bulk data travels beside the property list and comes back intact.
    Value v = Value::dictionary({{"big", Data(5000, 7)}, {"small", Data{1, 2}}, {"none", Value()},
                                 {"list", Value::array({Data(2048, 1), Value(), Data(2048, 2)})}});
    const Value expected = v;
    Data flat = wire::encodeMessage(v);
    ASSERT_FALSE(flat.empty());
    // decodeWholeMessage takes a buffer and a bound, and answers a value only for an exact,
    // well-formed message.
    auto back = wire::decodeWholeMessage(flat.data(), flat.size(), kMaxPayload);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, expected);

    // Texts travel in the property list, which has a bound of its own.
    EXPECT_TRUE(wire::encodeMessage(Value::dictionary({{"text", std::string(wire::kMaxListLength, 'x')}})).empty());
    // A message above the bound is not built at all.
    EXPECT_TRUE(wire::encodeMessage(Value::dictionary({{"big", Data(5000, 7)}}), 4096).empty());
    // Nor read: the reader refuses the length word as soon as it arrives.
    wire::FrameReader small(4096);
    // Only the header is fed. Its length word already exceeds 4096, so feed fails before any body
    // bytes arrive.
    EXPECT_FALSE(small.feed(flat.data(), wire::kHeaderSize));
    // Truncated, lengthened and corrupted messages are refused.
    EXPECT_FALSE(wire::decodeWholeMessage(flat.data(), flat.size() - 1, kMaxPayload));
    Data longer = flat;
    longer.push_back(0);
    EXPECT_FALSE(wire::decodeWholeMessage(longer.data(), longer.size(), kMaxPayload));
    // Flips bits in every 97th byte with 0x5A. The answer may be a value or nothing; the test only
    // needs each decode to return.
    for (std::size_t i = 0; i < flat.size(); i += 97) {
        Data bad = flat;
        bad[i] ^= 0x5A;
        (void)wire::decodeWholeMessage(bad.data(), bad.size(), kMaxPayload);  // must not crash
    }
    // A blob length beyond its message.
    Data lie = flat;
    // Bytes 8 to 11 hold the list length, big-endian, after the 8-byte header (magic plus length,
    // as used below). The list itself starts at byte 12.
    const std::size_t listLength = (std::size_t(lie[8]) << 24) | (std::size_t(lie[9]) << 16) |
                                   (std::size_t(lie[10]) << 8) | std::size_t(lie[11]);
    // Writes 0x7F into the first byte after the list, so the blob length read there claims far
    // more bytes than the message holds.
    lie[12 + listLength] = 0x7F;
    EXPECT_FALSE(wire::decodeWholeMessage(lie.data(), lie.size(), kMaxPayload));
}

TEST(Link, ServerDropsBrokenAndOversizedMessages) {
    const std::string name = uniqueName("raw");
    // Runs a server on a thread of this process, vended under a unique name with version 5, so raw
    // sockets can talk to it directly.
    ServerThread server(name, 5);
    ASSERT_TRUE(server.vended());

    // A length above the bound ends the link without any allocation of it.
    int fd = rawConnect(name);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendEnvelope(fd, hello(name)));
    auto welcome = readEnvelope(fd);
    ASSERT_TRUE(welcome);
    // A good hello is answered first with an envelope of kind "welcome".
    EXPECT_EQ((*welcome)["k"].toString(), "welcome");
    // Four magic bytes, then a length word of 0xFFFFFFF0 (about 4 GiB, far above the bound). The
    // server must close after reading just these 8 bytes.
    const std::uint8_t header[8] = {'Z', 'K', 'D', 'O', 0xFF, 0xFF, 0xFF, 0xF0};
    ASSERT_TRUE(wire::writeAll(fd, header, sizeof header, 1000));
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);

    // Garbage instead of a hello.
    fd = rawConnect(name);
    ASSERT_GE(fd, 0);
    // Bytes of another protocol make no valid frame, so the server closes without an answer.
    // sizeof junk includes the terminating zero.
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(wire::writeAll(fd, reinterpret_cast<const std::uint8_t*>(junk), sizeof junk, 1000));
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);

    // A hello for another name.
    fd = rawConnect(name);
    ASSERT_GE(fd, 0);
    // The server closes rather than answer a hello that names something else.
    ASSERT_TRUE(sendEnvelope(fd, hello(name + ".other")));
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);

    // Another wire version is told so, after the checks.
    fd = rawConnect(name);
    ASSERT_GE(fd, 0);
    // A version 98 above ours is answered with "refused", carrying the server's own wire version
    // so the client can tell what it would need.
    ASSERT_TRUE(sendEnvelope(fd, hello(name, kWireVersion + 98)));
    auto refused = readEnvelope(fd);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["k"].toString(), "refused");
    EXPECT_EQ((*refused)["wire"].toInt(), kWireVersion);
    ::close(fd);

    // Malformed calls from an admitted client: each is refused or ends that
    // client's link; none reaches a method or stops the server.
    const std::vector<Value> malformed = {
        Value::dictionary({{"k", "call"}, {"seq", 1}, {"obj", 0}, {"m", 42}}),
        Value::dictionary({{"k", "call"}, {"seq", 1}, {"obj", 0}, {"m", "add"}, {"args", "not an array"}}),
        Value::dictionary({{"k", "call"}, {"seq", 1}, {"obj", 0}, {"m", std::string(300, 'm')}}),
        Value::dictionary({{"k", "call"}, {"seq", 1}, {"obj", 999999}, {"m", "add"}, {"args", Value::array({1, 2})}}),
        Value::dictionary({{"k", "call"}, {"seq", "x"}, {"obj", -1}, {"m", "noSuchMethod"}}),
        Value::dictionary({{"k", "release"}, {"obj", 123456}}),
        Value::dictionary({{"k", "what"}}),
        Value::array({1, 2, 3}),
    };
    // The cases are: a non-text method, args that are not an array, a 300-character method name,
    // an unknown object, a non-numeric seq with obj -1, a release of an unknown object, an unknown
    // kind, and a top-level array. Each gets a fresh, admitted link.
    for (const auto& m : malformed) {
        fd = rawConnect(name);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendEnvelope(fd, hello(name)));
        ASSERT_TRUE(readEnvelope(fd));
        ASSERT_TRUE(sendEnvelope(fd, m));
        // Then a good call on the same link: answered, or the link is gone.
        if (!sendEnvelope(fd, Value::dictionary({{"k", "call"}, {"seq", 2}, {"obj", 0}, {"m", "calls"}}))) {
            ::close(fd);  // the server already ended this link
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // One reader serves the whole loop, so a refusal and the answer to seq 2 are both kept
        // even if they arrive together.
        wire::FrameReader reader;
        std::optional<Value> answer;
        // Reads at most three messages, skipping replies to the malformed one until seq 2 shows. A
        // close, a time-out or an undecodable message ends the loop.
        for (int replies = 0; replies < 3; ++replies) {
            wire::InMessage in;
            if (wire::readMessage(fd, reader, in, 2000) != wire::ReadStatus::Message) break;
            answer = wire::decodeMessage(std::move(in));
            if (!answer || (*answer)["seq"].toInt() == 2) break;
        }
        if (answer) {
            EXPECT_EQ((*answer)["seq"].toInt(), 2) << m;
            // calls answers 0 only if no malformed message reached a method.
            EXPECT_EQ((*answer)["v"].toInt(), 0) << m;
        }
        ::close(fd);
    }

    // The server still serves.
    auto proxy = Proxy::rootProxyForName(name);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->callInt("add", {20, 22}), 42);
}

// A file in a fresh memory file holding the text.
int memoryFileWith(const std::string& text) {
    // The memory file holds the text and is closed on exec. A short write closes it and answers
    // -1.
    int fd = ::memfd_create("link-test", MFD_CLOEXEC);
    if (fd >= 0 && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one encoded message with the descriptors attached to its bytes.
bool sendWithDescriptors(int fd, const Value& v, const std::vector<int>& fds) {
    Data m = wire::encodeMessage(v);
    iovec iov{m.data(), m.size()};
    // Makes room for exactly fds.size() descriptors in one SCM_RIGHTS block. The only caller
    // passes a non-empty list; an empty list goes through sendEnvelope instead.
    std::vector<std::uint8_t> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE. Only writing all the
    // bytes in one sendmsg counts as success.
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

TEST(Link, ADescriptorTravelsWithItsCallAndNothingLeaks) {
    ServedPeer peer;
    ASSERT_TRUE(peer.ready());
    auto proxy = Proxy::rootProxyForName(peer.name);
    ASSERT_TRUE(proxy);
    // The server reports how many descriptors it has open. The count is compared again at the end
    // to show that none stayed open.
    const std::int64_t before = proxy->callInt("openDescriptors", {}, -1);
    ASSERT_GT(before, 0);
    // Calls with and without descriptors, interleaved: each call meets its own.
    for (int i = 0; i < 20; ++i) {
        const std::string text = "descriptor " + std::to_string(i);
        int fd = memoryFileWith(text);
        ASSERT_GE(fd, 0);
        // Passes the memory file beside the call, and readPassed answers the bytes it read from
        // it.
        Result r = proxy->callWithDescriptor("readPassed", fd, {Value(100)});
        ::close(fd);
        ASSERT_TRUE(r.ok && r.value.isData()) << r.error;
        EXPECT_EQ(std::string(r.value.data().begin(), r.value.data().end()), text);
        EXPECT_EQ(proxy->callInt("add", {i, 1}), i + 1);
        // Without a descriptor the same call fails, which shows that no descriptor is left over
        // for a later call.
        EXPECT_FALSE(proxy->call("readPassed", {Value(100)}).ok);  // no descriptor with this one
    }
    // -1 stands for no descriptor, so this call fails too.
    EXPECT_FALSE(proxy->callWithDescriptor("readPassed", -1, {Value(100)}).ok);
    // The server closed every descriptor it was lent.
    EXPECT_EQ(proxy->callInt("openDescriptors", {}, -1), before);
}

TEST(Link, DescriptorsWithoutTheirCallOrTooManyEndTheLink) {
    const std::string name = uniqueName("fds");
    ServerThread server(name, 5);
    ASSERT_TRUE(server.vended());
    // The call sets kPassesDescriptorKey, so the server expects one descriptor with it.
    const Value call = Value::dictionary({{"k", "call"}, {"seq", 1}, {"obj", 0}, {"m", "readPassed"},
                                          {"args", Value::array({10})}, {wire::kPassesDescriptorKey, true}});
    int file = memoryFileWith("passed");
    ASSERT_GE(file, 0);
    struct Case {
        const char* what;
        std::vector<int> fds;
    };
    // The first case sends the flag with no descriptor. The second sends the same file three
    // times, which arrives as three descriptors. Both must end the link.
    for (const Case& c : {Case{"a call that says it passes one but does not", {}},
                          Case{"more descriptors than may wait", {file, file, file}}}) {
        int fd = rawConnect(name);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendEnvelope(fd, hello(name)));
        ASSERT_TRUE(readEnvelope(fd));
        ASSERT_TRUE(c.fds.empty() ? sendEnvelope(fd, call) : sendWithDescriptors(fd, call, c.fds)) << c.what;
        EXPECT_TRUE(closedByPeer(fd)) << c.what;
        ::close(fd);
    }
    // One descriptor with its call is answered.
    int fd = rawConnect(name);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendEnvelope(fd, hello(name)));
    ASSERT_TRUE(readEnvelope(fd));
    // Exactly one descriptor with the flagged call gets the file's six bytes back.
    ASSERT_TRUE(sendWithDescriptors(fd, call, {file}));
    auto answer = readEnvelope(fd);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["v"], Value(Data{'p', 'a', 's', 's', 'e', 'd'}));
    ::close(fd);
    ::close(file);
}

TEST(Link, RemoteTaskHandlesAreDrivenAndReleased) {
    ServedPeer peer;
    ASSERT_TRUE(peer.ready());
    auto proxy = Proxy::rootProxyForName(peer.name);
    ASSERT_TRUE(proxy);
    {
        // startTask returns a task object wrapped in a handle. Per the checks below, the first
        // task finishes at once with status 3, and the second keeps running until terminated.
        RemoteTaskHandle quick(proxy->callObject("startTask", {0, 3}));
        RemoteTaskHandle slow(proxy->callObject("startTask", {20000, 0}));
        ASSERT_TRUE(quick.isValid());
        ASSERT_TRUE(slow.isValid());
        // The two tasks are two distinct remote objects.
        EXPECT_NE(quick.proxy()->objectId(), slow.proxy()->objectId());
        EXPECT_GT(quick.processIdentifier(), 0);

        EXPECT_TRUE(quick.waitUntilExit());
        // terminationStatus is the exit code once the task is done, and -1 while it runs.
        EXPECT_EQ(quick.terminationStatus(), 3);
        EXPECT_FALSE(quick.isRunning());

        EXPECT_TRUE(slow.isRunning());
        EXPECT_EQ(slow.terminationStatus(), -1);  // still runs
        EXPECT_TRUE(slow.terminate());
        EXPECT_TRUE(slow.waitUntilExit());
        // A task ended by a signal reports 128 plus the signal number. For SIGTERM, which is 15 on
        // Linux, that gives 143.
        EXPECT_EQ(slow.terminationStatus(), 128 + SIGTERM);
        // Both tasks still count as live while their handles exist, finished or not.
        EXPECT_EQ(proxy->callInt("liveTasks"), 2);
    }
    // Dropping the handles releases the tasks in the server.
    EXPECT_EQ(proxy->callInt("liveTasks", {}, -1), 0);
}

TEST(Link, ServerSeesTheDeathOfAClientAndFreesItsHandles) {
    // Declared before the server, so they outlive its thread.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<pid_t> died;
    const std::string name = uniqueName("death");
    ServerThread server(name, 5);
    ASSERT_TRUE(server.vended());
    // onServer runs the function on the server's thread and returns its result. The death handler
    // is added there, and it records each dead client's pid under the lock.
    server.onServer([&](TestServer& s) {
        s.connection()->addDeathHandler([&](const PeerInfo& peer) {
            std::lock_guard g(lock);
            died.push_back(peer.pid);
            changed.notify_all();
        });
        return 0;
    });

    // The holder process connects and prints HELD, which leaves exactly one client on the server.
    PeerProcess holder({"hold", name});
    auto held = holder.waitFor("HELD");
    ASSERT_TRUE(held);
    EXPECT_EQ(server.onServer([](TestServer& s) { return s.connection()->clientCount(); }), 1u);
    // SIGKILL gives the client no chance to say goodbye, so the server must notice the death from
    // the link alone.
    holder.kill(SIGKILL);
    std::unique_lock g(lock);
    // Waits up to 5 s for the death handler, which runs on the server's thread. The lock guards
    // died from both threads.
    ASSERT_TRUE(changed.wait_for(g, 5s, [&] { return !died.empty(); }));
    EXPECT_EQ(died.front(), holder.pid());
    g.unlock();
    // The dead client is also dropped from the client count.
    EXPECT_EQ(server.onServer([](TestServer& s) { return s.connection()->clientCount(); }), 0u);

    // A client that dies holding a task handle: the task is released.
    {
        auto proxy = Proxy::rootProxyForName(name);
        ASSERT_TRUE(proxy);
        // Uses the same arguments as the long-running task above. The task object lives in the
        // server while this client holds it.
        auto task = proxy->callObject("startTask", {20000, 0});
        ASSERT_TRUE(task);
        // sAlive counts live TestTask objects in this process, which is where the server thread
        // runs.
        EXPECT_EQ(TestTask::sAlive.load(), 1);
        proxy->invalidate();  // as if this client had died
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The release happens on the server's thread, so this polls every 5 ms for up to 5 s.
    while (TestTask::sAlive.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(TestTask::sAlive.load(), 0);
}

TEST(Link, ClientSeesTheDeathOfTheServerAndEveryCallFails) {
    ServedPeer peer;
    ASSERT_TRUE(peer.ready());
    auto proxy = Proxy::rootProxyForName(peer.name);
    ASSERT_TRUE(proxy);
    // A remote task is held so that its handle can be checked after the server's death too.
    auto task = proxy->callObject("startTask", {20000, 0});
    ASSERT_TRUE(task);
    bool died = false;
    proxy->addDeathHandler([&] { died = true; });
    // Killing the server process must mark the proxy invalid and run the death handler, which runs
    // only while this thread's loop turns.
    peer.process->kill(SIGKILL);
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return died; }, 5000ms));

    // Times every call below. Each must fail at once from the known death rather than wait for a
    // time-out, so together they take under a second.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(proxy->isValid());
    EXPECT_FALSE(proxy->callBool("echo", {true}));
    EXPECT_EQ(proxy->callInt("add", {1, 2}, -1), -1);
    // callUInt's failure value is 0 when none is given.
    EXPECT_EQ(proxy->callUInt("add", {1, 2}), 0u);
    EXPECT_FALSE(proxy->callData("bytes", {4}));
    EXPECT_FALSE(proxy->callObject("startTask", {0, 0}));
    EXPECT_FALSE(proxy->send("note", {1}));
    // Handles on a dead link report -1, and waitUntilExit fails rather than blocks.
    EXPECT_EQ(RemoteTaskHandle(task).terminationStatus(), -1);
    EXPECT_FALSE(RemoteTaskHandle(task).waitUntilExit());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    bool lateHandler = false;
    // A handler added after the death runs at once, inside addDeathHandler.
    proxy->addDeathHandler([&] { lateHandler = true; });
    EXPECT_TRUE(lateHandler);
}

TEST(Link, OneWayExitEndsTheServerAndTheProxyNeverReconnects) {
    ServedPeer peer;
    ASSERT_TRUE(peer.ready());
    auto proxy = Proxy::rootProxyForName(peer.name);
    ASSERT_TRUE(proxy);
    // exit is sent one-way, and the peer must leave with code 0 within 5 s.
    EXPECT_TRUE(proxy->send("exit"));
    EXPECT_EQ(peer.process->wait(5000), 0);
    EXPECT_FALSE(proxy->call("echo", {1}).ok);
    // The call fails rather than connecting anew, and the name is no longer registered.
    EXPECT_FALSE(DOObjectConnector::isProxyWithNameRegistered(peer.name));
}

TEST(Link, VersionCheckAndRetries) {
    ServedPeer peer({}, 5);
    ASSERT_TRUE(peer.ready());
    // Connects by name, asking for version 5 with 4 retries. The server was started at version 5.
    auto good = DOObjectConnector::createAndConnectToObjectWithName(peer.name, 5, 4);
    ASSERT_TRUE(good);
    ASSERT_TRUE(good->distObject());
    EXPECT_EQ(good->distObject()->callInt("add", {3, 4}), 7);
    // kCheckVersionNumberMethod answers true only for the server's own version, 5 here.
    EXPECT_TRUE(good->distObject()->callBool(kCheckVersionNumberMethod, {5}));
    EXPECT_FALSE(good->distObject()->callBool(kCheckVersionNumberMethod, {4}));
    EXPECT_TRUE(DOObjectConnector::isProxyWithNameRegistered(peer.name));

    // Retry count 0: exactly one attempt and one pause of 250 ms.
    auto start = std::chrono::steady_clock::now();
    // Version 4 never matches, so the only attempt fails after its pause. The upper bound shows
    // that no further attempt was made.
    EXPECT_FALSE(DOObjectConnector::createAndConnectToObjectWithName(peer.name, 4, 0));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2000ms);

    // A wrong version fails every attempt; so does a name nobody registered.
    DOObjectConnector::setRetryIntervalForTesting(10ms);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DOObjectConnector::createAndConnectToObjectWithName(peer.name, 4, 4));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 170ms);  // 17 pauses
    // An unregistered name fails the same way, and asking about it does not register it.
    EXPECT_FALSE(DOObjectConnector::createAndConnectToObjectWithName(uniqueName("nobody"), 5, 4));
    EXPECT_FALSE(DOObjectConnector::isProxyWithNameRegistered(uniqueName("nobody")));
    // Restores 250 ms, the pause the start of this test measured, so later tests start from it.
    DOObjectConnector::setRetryIntervalForTesting(250ms);
}

TEST(Link, RetriesCoverAServerThatStartsLate) {
    const std::string name = uniqueName("late");
    // With 50 ms pauses, the connector's retries span the 150 ms before the server starts on the
    // other thread.
    DOObjectConnector::setRetryIntervalForTesting(50ms);
    std::unique_ptr<ServerThread> server;
    std::thread starter([&] {
        std::this_thread::sleep_for(150ms);
        server = std::make_unique<ServerThread>(name, 5);
    });
    auto connector = DOObjectConnector::createAndConnectToObjectWithName(name, 5, 4);
    // Joined before the checks, so the server exists and the thread has finished before the test
    // goes on.
    starter.join();
    // Restored before the assertion, so a failure here does not leave the short pause in place for
    // later tests.
    DOObjectConnector::setRetryIntervalForTesting(250ms);
    ASSERT_TRUE(connector);
    EXPECT_EQ(connector->distObject()->callInt("add", {1, 1}), 2);
}

TEST(Link, NamesAreExclusiveAndVanishWithTheirOwner) {
    const std::string name = uniqueName("exclusive");
    // Vends a TestServer on this thread. The name is held until the returned object is released.
    auto first = DOObjectReceiver::createAndVendDOObjectWithName<TestServer>(name, 5);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->connection()->registeredName(), name);
    // A second vend of a held name fails in this process, and a peer process reports NOVEND for
    // it.
    EXPECT_FALSE(DOObjectReceiver::createAndVendDOObjectWithName<TestServer>(name, 5));
    PeerProcess other({"serve", name, "5"});
    EXPECT_TRUE(other.waitFor("NOVEND"));
    // A second name on the same thread gets its own connection.
    auto second = DOObjectReceiver::createAndVendDOObjectWithName<TestServer>(name + ".2", 5);
    ASSERT_TRUE(second);
    // Each name gets its own connection, even on one thread.
    EXPECT_NE(second->connection(), first->connection());

    // Releasing the owner frees the name at once, so it can be vended again.
    first.reset();
    EXPECT_FALSE(DOObjectConnector::isProxyWithNameRegistered(name));
    auto again = DOObjectReceiver::createAndVendDOObjectWithName<TestServer>(name, 5);
    EXPECT_TRUE(again);
    again.reset();
    second.reset();

    // A name held by a process that dies is free at once.
    ServedPeer peer;
    ASSERT_TRUE(peer.ready());
    EXPECT_TRUE(DOObjectConnector::isProxyWithNameRegistered(peer.name));
    // After SIGKILL and the wait, with no cleanup in the peer, the name must already read as free.
    peer.process->kill(SIGKILL);
    peer.process->wait();
    EXPECT_FALSE(DOObjectConnector::isProxyWithNameRegistered(peer.name));
}

TEST(Link, LongNamesAreServedAndKeptApart) {
    // Builds a name over 200 characters long with slashes in it. a and b differ only in their last
    // character.
    const std::string base = uniqueName("long") + "_/dev/disk/by-id/" + std::string(200, 'x');
    ServerThread a(base + "a", 5);
    ServerThread b(base + "b", 5);
    ASSERT_TRUE(a.vended());
    ASSERT_TRUE(b.vended());
    // The socket names must differ even for such long names, so the two servers never share a
    // socket.
    EXPECT_NE(socketNameForRegisteredName(base + "a"), socketNameForRegisteredName(base + "b"));
    auto proxy = Proxy::rootProxyForName(base + "b");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->registeredName(), base + "b");
    // A name one character past kMaxNameLength fails at once, and so does an empty name.
    EXPECT_FALSE(Proxy::rootProxyForName(std::string(kMaxNameLength + 1, 'n')));
    EXPECT_FALSE(Proxy::rootProxyForName(""));
}

TEST(Link, ClientWithAWrongTokenGetsNothing) {
    const auto secret = token(1);
    // The peer requires the secret, which is passed to it as hex.
    ServedPeer peer({"--token", hex(secret)});
    ASSERT_TRUE(peer.ready());
    // Tries three wrong tokens: none, one that differs in every byte, and the secret's first 31
    // bytes. Each gets NoWelcome.
    for (const auto& wrong : {std::vector<std::uint8_t>{}, token(2), std::vector<std::uint8_t>(secret.begin(), secret.end() - 1)}) {
        ClientPolicy policy;
        policy.token = wrong;
        ConnectError why = ConnectError::None;
        EXPECT_FALSE(Proxy::rootProxyForName(peer.name, policy, &why));
        EXPECT_EQ(why, ConnectError::NoWelcome);
    }
    ClientPolicy right;
    right.token = secret;
    auto proxy = Proxy::rootProxyForName(peer.name, right);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->callInt("calls", {}, -1), 0);  // no refused client got a call through

    // The process-wide prefix policy carries the token for the connector.
    setClientPolicyForNamePrefix(peer.name, right);
    EXPECT_TRUE(DOObjectConnector::createAndConnectToObjectWithName(peer.name, 5, 0));
    resetPoliciesForTesting();
}

TEST(Link, ClientExpectingAnotherServerUidSendsNothing) {
    PeerProcess squatter({"squat", uniqueName("squat-same")});
    // Runs as this user: a client that expects another uid refuses it.
    const std::string name = uniqueName("expect");
    ServerThread server(name, 5);
    ASSERT_TRUE(server.vended());
    ClientPolicy policy;
    // Any uid other than this process's own. The server on this thread runs as this process, so
    // the client refuses it.
    policy.expectedServerUid = ::geteuid() + 1;
    ConnectError why = ConnectError::None;
    EXPECT_FALSE(Proxy::rootProxyForName(name, policy, &why));
    EXPECT_EQ(why, ConnectError::ServerRefused);
    // No call reached the server, since the client refused before sending anything.
    EXPECT_EQ(server.onServer([](TestServer& s) { return s.calls.load(); }), 0);
}

TEST(Link, ClientOfAnotherUidGetsNothing) {
    // Running as another uid needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    const std::string name = uniqueName("uid");
    ServerThread server(name, 5);
    ASSERT_TRUE(server.vended());
    // The client process runs as kNobody and prints one line: REFUSED with the error's number, or
    // CONNECTED.
    PeerProcess stranger({"client", name, "--as-uid", std::to_string(kNobody)});
    auto answer = stranger.readLine();
    ASSERT_TRUE(answer);
    // This server's default policy does not admit kNobody, so no welcome comes and the error is
    // NoWelcome.
    EXPECT_EQ(*answer, "REFUSED " + std::to_string(static_cast<int>(ConnectError::NoWelcome)));
    EXPECT_EQ(server.onServer([](TestServer& s) { return s.calls.load(); }), 0);

    // Admitted once the server's policy names that uid.
    ServerPolicy policy;
    policy.allowedUids = {kNobody};
    const std::string name2 = uniqueName("uid-allowed");
    // The same server setup, but with allowedUids naming kNobody.
    ServerThread allowing(name2, 5, policy);
    ASSERT_TRUE(allowing.vended());
    PeerProcess friendProcess({"client", name2, "--as-uid", std::to_string(kNobody)});
    EXPECT_EQ(friendProcess.readLine().value_or(""), "CONNECTED");
}

TEST(Link, SquatterOnTheNameGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a squatter as another user";
    const std::string name = uniqueName("squat");
    // The squatter, running as kNobody, holds the name before any real server does.
    PeerProcess squatter({"squat", name, "--as-uid", std::to_string(kNobody)});
    ASSERT_TRUE(squatter.waitFor("READY"));
    // A client of the root server: expects uid 0 and holds the token.
    ClientPolicy policy;
    policy.expectedServerUid = 0;
    policy.token = token(9);
    ConnectError why = ConnectError::None;
    // The client checks the server's uid before sending, so it refuses. The squatter reports the
    // bytes it received as "GOT <count>".
    EXPECT_FALSE(Proxy::rootProxyForName(name, policy, &why));
    EXPECT_EQ(why, ConnectError::ServerRefused);
    EXPECT_EQ(squatter.readLine().value_or(""), "GOT 0");  // not one byte, not the token

    // The connector with the same policy answers nil as well.
    PeerProcess squatter2({"squat", name + ".2", "--as-uid", std::to_string(kNobody)});
    ASSERT_TRUE(squatter2.waitFor("READY"));
    // The prefix policy makes the connector use the same expectations for name + ".2". A retry
    // count of 0 keeps it to one attempt.
    setClientPolicyForNamePrefix(name, policy);
    EXPECT_FALSE(DOObjectConnector::createAndConnectToObjectWithName(name + ".2", 5, 0));
    resetPoliciesForTesting();
    EXPECT_EQ(squatter2.readLine().value_or(""), "GOT 0");
}

TEST(Link, AForkedChildNeitherStealsNorBreaksTheParentsService) {
    const std::string name = uniqueName("fork");
    auto server = DOObjectReceiver::createAndVendDOObjectWithName<TestServer>(name, 5);
    ASSERT_TRUE(server);
    auto loop = RunLoop::current();
    const pid_t child = ::fork();
    if (child == 0) {
        // The child drops what it inherited, runs a loop of its own (never the
        // parent's), calls the parent's server, vends a name of its own and
        // exits normally.
        int status = 1;
        // Dropping the inherited server object in the child must not take the parent's name away.
        server.reset();
        RunLoop::current()->runOnce(0);
        auto proxy = Proxy::rootProxyForName(name);
        auto own = DOObjectReceiver::createAndVendDOObjectWithName<TestServer>(name + ".child", 5);
        // The status is 0 only if the call to the parent, the child's own vend and the sum all
        // succeed.
        if (proxy && own && proxy->callInt("add", {40, 2}) == 42) status = 0;
        std::exit(status);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    // The parent keeps turning its loop while it waits, since its server can answer the child's
    // call only on this thread.
    EXPECT_TRUE(loop->runUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000ms));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent still serves its name after the child's exit.
    std::atomic<std::int64_t> answer{0};
    // The client runs on another thread because this thread must turn the loop for the server to
    // answer.
    std::thread client([&] {
        if (auto proxy = Proxy::rootProxyForName(name)) answer = proxy->callInt("add", {1, 2});
    });
    EXPECT_TRUE(loop->runUntil([&] { return answer != 0; }, 5000ms));
    client.join();
    EXPECT_EQ(answer.load(), 3);
}

TEST(Link, UnregisteringFromAnotherThreadEndsTheServiceOnTheServersThread) {
    const std::string name = uniqueName("offthread");
    ServerThread server(name, 5);
    ASSERT_TRUE(server.vended());
    auto proxy = Proxy::rootProxyForName(name);
    ASSERT_TRUE(proxy);
    // onServer hands back the server's connection so that this thread can call it.
    auto connection = server.onServer([](TestServer& s) { return s.connection(); });
    connection->unregisterName();  // from this thread, not the server's
    // The name reads empty at once, while ending the links happens on the server's thread.
    EXPECT_EQ(connection->registeredName(), "");
    // The proxy turns invalid once the server's thread has closed the link, and after that its
    // calls fail.
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return !proxy->isValid(); }, 5000ms));
    EXPECT_FALSE(proxy->call("add", {1, 1}).ok);
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return !DOObjectConnector::isProxyWithNameRegistered(name); },
                                             5000ms));
}
