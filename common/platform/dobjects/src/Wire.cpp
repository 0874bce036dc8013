/*
 * Turns Value envelopes into framed messages for Unix sockets and back. On the sending side,
 * buildMessage moves large data values out into a blob list and replaces nulls with marker
 * dictionaries, encodes the rest as a binary property list and prefixes the header; writeMessage
 * sends the head and blobs as one gathered write, optionally with one descriptor. On the receiving
 * side, FrameReader is a state machine (Header, ListLength, List, then BlobLength and Blob pairs)
 * driven by receive or feed; it queues complete InMessages and received descriptors. decodeMessage
 * then parses the list and moves the blobs back into place, and readMessage loops over next,
 * receive and poll until one message is ready.
 */
#include "Wire.h"

#include "zk/PropertyList.h"
#include "zk/dobjects/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zk::dobjects::wire {

namespace {

// A dictionary holding exactly one entry under either marker key is always rewritten on decode,
// including one the sender wrote itself.
constexpr const char* kNullMarker = "zk.do.null";
constexpr const char* kBlobMarker = "zk.do.blob";
// Caps the iovecs handed to one sendmsg call; longer vectors go out over several calls.
constexpr std::size_t kMaxIov = 512;

// Writes the low n bytes of v, most significant first: v = 0x0102 with n = 4 gives 00 00 01 02.
// Bits above n bytes are dropped.
void putBE(std::uint8_t* out, std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

// Inverse of putBE: reads n bytes, most significant first.
std::uint64_t getBE(const std::uint8_t* in, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | in[i];
    return v;
}

// Takes the bulk data out of a value and replaces nulls with their marker.
void extract(Value& v, std::vector<Data>& blobs) {
    // Walks the value depth first. A blob's marker holds its position in blobs, so the first large
    // data found gets index 0, the next 1, and so on. Data below kBlobThreshold stays inline in
    // the list.
    switch (v.type()) {
    case Value::Type::Null: v = Value::dictionary({{kNullMarker, true}}); break;
    case Value::Type::Data:
        if (v.data().size() >= kBlobThreshold) {
            blobs.push_back(std::move(v.data()));
            v = Value::dictionary({{kBlobMarker, static_cast<unsigned long long>(blobs.size() - 1)}});
        }
        break;
    case Value::Type::Array:
        for (auto& e : v.asArray()) extract(e, blobs);
        break;
    case Value::Type::Dictionary:
        for (auto& [k, e] : v.asDictionary()) extract(e, blobs);
        break;
    default: break;
    }
}

// Puts blobs and nulls back. False when a marker names no blob or a blob
// is used twice.
bool restore(Value& v, std::vector<Data>& blobs, std::vector<bool>& used) {
    if (v.isDictionary()) {
        if (v.size() == 1 && v.contains(kNullMarker)) {
            v = Value();
            return true;
        }
        if (v.size() == 1 && v.contains(kBlobMarker)) {
            const Value& index = v[kBlobMarker];
            if (!index.isInteger()) return false;
            const std::uint64_t i = index.toUInt64();
            if (i >= blobs.size() || used[i]) return false;
            used[i] = true;
            v = Value(std::move(blobs[i]));
            return true;
        }
        for (auto& [k, e] : v.asDictionary())
            if (!restore(e, blobs, used)) return false;
    } else if (v.isArray()) {
        for (auto& e : v.asArray())
            if (!restore(e, blobs, used)) return false;
    }
    return true;
}

// -1 means "no limit" to poll when timeoutMs is negative; otherwise it gives the milliseconds
// left, clamped to 0 once the deadline has passed.
int remainingMs(std::chrono::steady_clock::time_point deadline, int timeoutMs) {
    if (timeoutMs < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until the descriptor is ready; false on timeout or error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, int timeoutMs, bool& timedOut) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int wait = remainingMs(deadline, timeoutMs);
        if (wait == 0) {
            timedOut = true;
            return false;
        }
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            timedOut = true;
            return false;
        }
        if (r < 0) return false;
        // Only POLLERR or POLLNVAL without any requested event fails here; a hang-up is returned
        // as ready, and the caller's next send or recv reports it.
        if ((p.revents & events) == 0 && (p.revents & (POLLERR | POLLNVAL))) return false;
        return true;
    }
}

} // namespace

// A leading NUL selects the Linux abstract namespace. Such names are not NUL-terminated, so the
// length counts the family, the leading NUL and the name bytes only; the name plus that NUL must
// fit in sun_path.
bool abstractAddress(const std::string& socketName, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (socketName.empty() || socketName.size() + 1 > sizeof address.sun_path) return false;
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, socketName.data(), socketName.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
    return true;
}

bool peerCredentials(int fd, PeerInfo& peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A short option length is rejected as well as a failing call, so the returned fields are
    // never partly filled.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    return true;
}

// Total bytes on the wire: the head plus an 8-byte length word and the bytes of each blob.
std::size_t OutMessage::size() const {
    std::size_t n = head.size();
    for (const auto& b : blobs) n += 8 + b.size();
    return n;
}

// The body counts the 4-byte list length, the list and every blob with its length word. For
// example, a 100-byte list and one 2048-byte blob give 4 + 100 + 8 + 2048 = 2160, a 112-byte head
// and size() 2168. The envelope loses its data values even when this fails.
OutMessage buildMessage(Value&& envelope, std::size_t maxBody) {
    OutMessage out;
    extract(envelope, out.blobs);
    Data list = plist::encodeBinary(envelope);
    if (list.empty() || list.size() > kMaxListLength) return {};
    std::size_t body = 4 + list.size();
    for (const auto& b : out.blobs) {
        body += 8 + b.size();
        // Checked inside the loop so an oversized message stops early, before all blobs are
        // summed.
        if (body > maxBody) return {};
    }
    // The header's length field is 4 bytes, so the body can never exceed 0xFFFFFFFF.
    if (body > maxBody || body > 0xFFFFFFFFu) return {};
    out.head.resize(kHeaderSize + 4 + list.size());
    std::memcpy(out.head.data(), kMagic, 4);
    putBE(out.head.data() + 4, body, 4);
    putBE(out.head.data() + 8, list.size(), 4);
    std::memcpy(out.head.data() + 12, list.data(), list.size());
    return out;
}

// Same byte layout as writeMessage produces, so a receiver cannot tell the two apart.
Data encodeMessage(Value envelope, std::size_t maxBody) {
    OutMessage m = buildMessage(std::move(envelope), maxBody);
    if (m.empty()) return {};
    Data flat = std::move(m.head);
    for (const auto& b : m.blobs) {
        std::uint8_t len[8];
        putBE(len, b.size(), 8);
        flat.insert(flat.end(), len, len + 8);
        flat.insert(flat.end(), b.begin(), b.end());
    }
    return flat;
}

Data encodeMessage(Value envelope) { return encodeMessage(std::move(envelope), kMaxPayload); }

std::optional<Value> decodeMessage(InMessage&& message) {
    auto result = plist::decode(std::span<const std::uint8_t>(message.list.data(), message.list.size()));
    // Only the binary property-list format is accepted, even if other formats would decode.
    if (!result || result.format != plist::Format::Binary) return std::nullopt;
    Value v = std::move(*result.value);
    std::vector<bool> used(message.blobs.size(), false);
    if (!restore(v, message.blobs, used)) return std::nullopt;
    return v;
}

std::optional<Value> decodeWholeMessage(const std::uint8_t* bytes, std::size_t length, std::size_t maxBody) {
    FrameReader reader(maxBody);
    InMessage message;
    // idle() rejects trailing bytes, a second message or a partial one, so exactly one message
    // must fill the buffer.
    if (!reader.feed(bytes, length) || !reader.next(message) || !reader.idle()) return std::nullopt;
    return decodeMessage(std::move(message));
}

FrameReader::FrameReader(std::size_t maxBody) : mMaxBody(maxBody) {}
FrameReader::FrameReader() : mMaxBody(kMaxPayload) {}

FrameReader::~FrameReader() {
    for (int fd : mDescriptors) ::close(fd);
}

int FrameReader::takeDescriptor() {
    if (mDescriptors.empty()) return -1;
    int fd = mDescriptors.front();
    mDescriptors.pop_front();
    return fd;
}

// A length field is complete: check it and move on.
bool FrameReader::fieldDone() {
    // mField holds the raw field: 8 bytes (magic and body length) for Header, 4 bytes for
    // ListLength, 8 for BlobLength. Every buffer is allocated only after its length passed the
    // checks.
    switch (mStage) {
    case Stage::Header: {
        const std::uint64_t n = getBE(mField + 4, 4);
        // A body needs at least 4 bytes for its list length word.
        if (std::memcmp(mField, kMagic, 4) != 0 || n < 4 || n > mMaxBody) return false;
        mBodyLeft = static_cast<std::size_t>(n);
        mStage = Stage::ListLength;
        break;
    }
    case Stage::ListLength: {
        const std::uint64_t n = getBE(mField, 4);
        // mBodyLeft has already lost the 4 bytes of this word, so n equal to it means a message
        // without blobs.
        if (n == 0 || n > mBodyLeft || n > kMaxListLength) return false;
        mCurrent.list = Data(static_cast<std::size_t>(n));
        mTarget = &mCurrent.list;
        mTargetHave = 0;
        mStage = Stage::List;
        break;
    }
    case Stage::BlobLength: {
        const std::uint64_t n = getBE(mField, 8);
        if (n > mBodyLeft || mCurrent.blobs.size() >= kMaxBlobs) return false;
        mCurrent.blobs.emplace_back(static_cast<std::size_t>(n));
        mTarget = &mCurrent.blobs.back();
        mTargetHave = 0;
        mStage = Stage::Blob;
        // A zero-length blob is complete at once, so the reader moves on without waiting for
        // payload bytes.
        finishIfComplete();
        break;
    }
    default: return false;
    }
    mFieldHave = 0;
    return true;
}

// The list or blob in hand is full: the message ends or a blob follows.
void FrameReader::finishIfComplete() {
    // Runs after every payload write. When the body is used up the message is queued and the next
    // bytes start a new header; otherwise an 8-byte blob length follows.
    if (mTargetHave < mTarget->size()) return;
    mTarget = nullptr;
    if (mBodyLeft == 0) {
        mReady.push_back(std::move(mCurrent));
        mCurrent = InMessage();
        mStage = Stage::Header;
    } else {
        mStage = Stage::BlobLength;
    }
}

bool FrameReader::feed(const std::uint8_t* bytes, std::size_t length) {
    // mBroken is sticky: once set, this and every later feed returns false.
    while (length > 0 && !mBroken) {
        if (mStage == Stage::Header || mStage == Stage::ListLength || mStage == Stage::BlobLength) {
            const std::size_t size = mStage == Stage::ListLength ? 4 : 8;
            // A length field that would run past its body breaks the stream, for example 3 body
            // bytes left when an 8-byte blob length is due. The header is exempt because it lies
            // outside the body.
            if (mStage != Stage::Header && mBodyLeft < size - mFieldHave) {
                mBroken = true;
                break;
            }
            const std::size_t take = std::min(size - mFieldHave, length);
            std::memcpy(mField + mFieldHave, bytes, take);
            mFieldHave += take;
            if (mStage != Stage::Header) mBodyLeft -= take;
            bytes += take;
            length -= take;
            // Compares only the magic bytes received so far, so a wrong first byte breaks the
            // stream without waiting for the rest.
            if (mStage == Stage::Header && std::memcmp(mField, kMagic, std::min<std::size_t>(mFieldHave, 4)) != 0) {
                mBroken = true;  // refused as soon as the magic is wrong
                break;
            }
            if (mFieldHave == size && !fieldDone()) mBroken = true;
            continue;
        }
        // Payload stage: copies into the list or blob being filled, never past its end.
        const std::size_t take = std::min(mTarget->size() - mTargetHave, length);
        std::memcpy(mTarget->data() + mTargetHave, bytes, take);
        mTargetHave += take;
        mBodyLeft -= take;
        bytes += take;
        length -= take;
        finishIfComplete();
    }
    return !mBroken;
}

long FrameReader::receive(int fd) {
    if (mBroken) return -2;
    // When at least 64 KiB of the current list or blob remain, recv writes straight into its
    // buffer. The read is capped at what that buffer still lacks, so it never reaches the next
    // message. It returns the raw recv result, including 0 and -1.
    if (mTarget && mTarget->size() - mTargetHave >= 64 * 1024) {
        // The rest of a large list or blob: straight into place.
        ssize_t n = ::recv(fd, mTarget->data() + mTargetHave, mTarget->size() - mTargetHave, MSG_DONTWAIT);
        if (n > 0) {
            mTargetHave += static_cast<std::size_t>(n);
            mBodyLeft -= static_cast<std::size_t>(n);
            finishIfComplete();
        }
        return n;
    }
    // Descriptors come with the first bytes of their message, which always
    // arrive here (a large blob read never reaches the next message); the
    // kernel closes any that come with bytes read by the blob path above.
    std::uint8_t chunk[64 * 1024];
    // Control room for up to 4 descriptors per read. MSG_CMSG_CLOEXEC marks each received
    // descriptor close-on-exec.
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * 4)];
    iovec iov{chunk, sizeof chunk};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    // MSG_CTRUNC means the kernel dropped descriptors that did not fit, which breaks the link like
    // exceeding the pending cap.
    bool tooMany = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            // Descriptors beyond kMaxPendingDescriptors are closed at once so they do not leak.
            if (mDescriptors.size() >= kMaxPendingDescriptors) {
                ::close(passed);
                tooMany = true;
            } else {
                mDescriptors.push_back(passed);
            }
        }
    }
    if (tooMany) {
        mBroken = true;
        return -2;
    }
    // Data is fed only after the descriptors are queued, so a message completed by this chunk
    // already finds its descriptor waiting.
    if (n > 0 && !feed(chunk, static_cast<std::size_t>(n))) return -2;
    return n;
}

bool FrameReader::next(InMessage& message) {
    if (mReady.empty()) return false;
    message = std::move(mReady.front());
    mReady.pop_front();
    return true;
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length, int timeoutMs) {
    OutMessage m;
    // Sent as a head-only message without a descriptor.
    m.head.assign(bytes, bytes + length);
    return writeMessage(fd, m, timeoutMs);
}

bool writeMessage(int fd, const OutMessage& message, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // The length words must outlive the iovecs that point into them. The vector is sized once
    // before the loop, so those pointers never move.
    std::vector<std::array<std::uint8_t, 8>> lengths(message.blobs.size());
    std::vector<iovec> iov;
    iov.reserve(1 + 2 * message.blobs.size());
    iov.push_back({const_cast<std::uint8_t*>(message.head.data()), message.head.size()});
    for (std::size_t i = 0; i < message.blobs.size(); ++i) {
        putBE(lengths[i].data(), message.blobs[i].size(), 8);
        iov.push_back({lengths[i].data(), 8});
        if (!message.blobs[i].empty())
            iov.push_back({const_cast<std::uint8_t*>(message.blobs[i].data()), message.blobs[i].size()});
    }
    std::size_t first = 0;
    // The descriptor is attached to every attempt until a sendmsg writes some bytes; after that it
    // is never attached again.
    bool descriptorSent = message.passFd < 0;
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = std::min(kMaxIov, iov.size() - first);
        if (!descriptorSent) {
            // With the message's first bytes: the receiver meets it before
            // the message is complete.
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &message.passFd, sizeof(int));
        }
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) descriptorSent = true;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            bool timedOut = false;
            if (!waitFor(fd, POLLOUT, deadline, timeoutMs, timedOut)) return false;
            continue;
        }
        auto sent = static_cast<std::size_t>(n);
        // Skips fully sent pieces and advances into a partly sent one. With a 112-byte head and n
        // = 115, the head is skipped and the next length word starts 3 bytes in with 5 left.
        while (first < iov.size() && sent >= iov[first].iov_len) {
            sent -= iov[first].iov_len;
            ++first;
        }
        if (first < iov.size() && sent > 0) {
            iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + sent;
            iov[first].iov_len -= sent;
        }
    }
    return true;
}

ReadStatus readMessage(int fd, FrameReader& reader, InMessage& message, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // Messages already queued by earlier reads are returned before any new read, so one
        // receive that completed several messages loses none.
        if (reader.next(message)) return ReadStatus::Message;
        const long n = reader.receive(fd);
        if (n > 0) continue;
        if (n == -2) return ReadStatus::Broken;
        if (n == 0) return ReadStatus::Closed;
        if (errno == EINTR) continue;
        // Any read error other than EAGAIN is reported as Closed; so is a failed wait that did not
        // time out.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::Closed;
        bool timedOut = false;
        if (!waitFor(fd, POLLIN, deadline, timeoutMs, timedOut))
            return timedOut ? ReadStatus::TimedOut : ReadStatus::Closed;
    }
}

// OR-accumulates the XOR of every byte pair without an early exit, so the running time depends
// only on the length.
bool sameBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace zk::dobjects::wire
