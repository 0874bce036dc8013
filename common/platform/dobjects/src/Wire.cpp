#include "Wire.h"

#include "zk/PropertyList.h"
#include "zk/dobjects/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zk::dobjects::wire {

namespace {

constexpr const char* kNullMarker = "zk.do.null";

bool containsNull(const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: return true;
    case Value::Type::Array:
        for (const auto& e : v.asArray())
            if (containsNull(e)) return true;
        return false;
    case Value::Type::Dictionary:
        for (const auto& [k, e] : v.asDictionary())
            if (containsNull(e)) return true;
        return false;
    default: return false;
    }
}

Value escapeNulls(const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: return Value::dictionary({{kNullMarker, true}});
    case Value::Type::Array: {
        Array out;
        out.reserve(v.size());
        for (const auto& e : v.asArray()) out.push_back(escapeNulls(e));
        return Value(std::move(out));
    }
    case Value::Type::Dictionary: {
        Dictionary out;
        for (const auto& [k, e] : v.asDictionary()) out.emplace(k, escapeNulls(e));
        return Value(std::move(out));
    }
    default: return v;
    }
}

bool isNullMarker(const Value& v) {
    return v.isDictionary() && v.size() == 1 && v.contains(kNullMarker);
}

void unescapeNulls(Value& v) {
    if (isNullMarker(v)) {
        v = Value();
        return;
    }
    if (v.isArray()) {
        for (auto& e : v.asArray()) unescapeNulls(e);
    } else if (v.isDictionary()) {
        for (auto& [k, e] : v.asDictionary()) unescapeNulls(e);
    }
}

int remainingMs(std::chrono::steady_clock::time_point deadline, int timeoutMs) {
    if (timeoutMs < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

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
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    return true;
}

bool encodePayload(const Value& value, Data& out) {
    out = containsNull(value) ? plist::encodeBinary(escapeNulls(value)) : plist::encodeBinary(value);
    return !out.empty() && out.size() <= kMaxPayload;
}

std::optional<Value> decodePayload(const std::uint8_t* bytes, std::size_t length) {
    auto result = plist::decode(std::span<const std::uint8_t>(bytes, length));
    if (!result || result.format != plist::Format::Binary) return std::nullopt;
    Value v = std::move(*result.value);
    unescapeNulls(v);
    return v;
}

Data encodeMessage(const Value& envelope) {
    Data payload;
    if (!encodePayload(envelope, payload)) return {};
    Data message(kHeaderSize + payload.size());
    std::memcpy(message.data(), kMagic, 4);
    const auto n = static_cast<std::uint32_t>(payload.size());
    message[4] = static_cast<std::uint8_t>(n >> 24);
    message[5] = static_cast<std::uint8_t>(n >> 16);
    message[6] = static_cast<std::uint8_t>(n >> 8);
    message[7] = static_cast<std::uint8_t>(n);
    std::memcpy(message.data() + kHeaderSize, payload.data(), payload.size());
    return message;
}

bool FrameReader::feed(const std::uint8_t* bytes, std::size_t length) {
    if (mBroken) return false;
    if (mStart > 0 && mStart >= mBuffer.size() / 2) {
        mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(mStart));
        mStart = 0;
    }
    mBuffer.insert(mBuffer.end(), bytes, bytes + length);
    // Check the header of the message in hand as soon as it is complete.
    const std::size_t have = mBuffer.size() - mStart;
    if (have >= kHeaderSize) {
        const std::uint8_t* h = mBuffer.data() + mStart;
        const std::uint32_t n = (std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) |
                                (std::uint32_t(h[6]) << 8) | std::uint32_t(h[7]);
        if (std::memcmp(h, kMagic, 4) != 0 || n == 0 || n > kMaxPayload) {
            mBroken = true;
            return false;
        }
        if (mBuffer.capacity() < mStart + kHeaderSize + n) mBuffer.reserve(mStart + kHeaderSize + n);
    } else if (have > 0 && std::memcmp(mBuffer.data() + mStart, kMagic, std::min<std::size_t>(have, 4)) != 0) {
        mBroken = true;
        return false;
    }
    return true;
}

bool FrameReader::next(Data& payload) {
    if (mBroken) return false;
    const std::size_t have = mBuffer.size() - mStart;
    if (have < kHeaderSize) return false;
    const std::uint8_t* h = mBuffer.data() + mStart;
    const std::uint32_t n = (std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) |
                            (std::uint32_t(h[6]) << 8) | std::uint32_t(h[7]);
    if (std::memcmp(h, kMagic, 4) != 0 || n == 0 || n > kMaxPayload) {
        mBroken = true;
        return false;
    }
    if (have < kHeaderSize + n) return false;
    payload.assign(h + kHeaderSize, h + kHeaderSize + n);
    mStart += kHeaderSize + n;
    if (mStart == mBuffer.size()) {
        mBuffer.clear();
        mStart = 0;
    }
    // The next message's header may already be here: check it too.
    const std::size_t rest = mBuffer.size() - mStart;
    if (rest >= kHeaderSize) {
        const std::uint8_t* nh = mBuffer.data() + mStart;
        const std::uint32_t nn = (std::uint32_t(nh[4]) << 24) | (std::uint32_t(nh[5]) << 16) |
                                 (std::uint32_t(nh[6]) << 8) | std::uint32_t(nh[7]);
        if (std::memcmp(nh, kMagic, 4) != 0 || nn == 0 || nn > kMaxPayload) mBroken = true;
    }
    return true;
}

std::size_t FrameReader::wanted() const {
    const std::size_t have = mBuffer.size() - mStart;
    if (have < kHeaderSize) return kHeaderSize - have;
    const std::uint8_t* h = mBuffer.data() + mStart;
    const std::uint32_t n = (std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) |
                            (std::uint32_t(h[6]) << 8) | std::uint32_t(h[7]);
    const std::size_t total = kHeaderSize + n;
    return total > have ? total - have : 1;
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int wait = remainingMs(deadline, timeoutMs);
            if (wait == 0) return false;
            int r = ::poll(&p, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            continue;
        }
        return false;
    }
    return true;
}

ReadStatus readMessage(int fd, FrameReader& reader, Data& payload, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::vector<std::uint8_t> chunk;
    for (;;) {
        if (reader.next(payload)) return ReadStatus::Message;
        const std::size_t want = std::min<std::size_t>(reader.wanted(), 1u << 20);
        if (chunk.size() < want) chunk.resize(want);
        ssize_t n = ::recv(fd, chunk.data(), want, MSG_DONTWAIT);
        if (n > 0) {
            if (!reader.feed(chunk.data(), static_cast<std::size_t>(n))) return ReadStatus::Broken;
            continue;
        }
        if (n == 0) return ReadStatus::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::Closed;
        pollfd p{fd, POLLIN, 0};
        int wait = remainingMs(deadline, timeoutMs);
        if (wait == 0) return ReadStatus::TimedOut;
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ReadStatus::Closed;
        if (r == 0) return ReadStatus::TimedOut;
        // POLLHUP with data still buffered: the recv above reads it first.
    }
}

bool sameBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace zk::dobjects::wire
