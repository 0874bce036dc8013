// Internal helpers of the link library: socket addresses, peer credentials,
// framing of messages and the encoding of their bodies.
//
// A message is the magic "ZKDO", a 4-byte big-endian body length and the
// body. The body is a 4-byte big-endian length P, P bytes of binary property
// list (the envelope), then the blob area: data values of 1 KiB or more are
// carried there as raw bytes (each an 8-byte big-endian length and the bytes)
// and stand in the property list as {"zk.do.blob": index}. Null values,
// which property lists cannot hold, stand as {"zk.do.null": true}. So bulk
// data (a 64 MiB read) is neither re-encoded nor copied into the list.
//
// A message may pass one open descriptor (SCM_RIGHTS) along with its first
// bytes; its envelope then says so ("fd": true) and the receiver takes the
// descriptor from its reader's queue. At most kMaxPendingDescriptors may wait
// unclaimed; a peer that sends more breaks its link.
#pragma once

#include "zk/Value.h"
#include "zk/dobjects/LinkSecurity.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zk::dobjects::wire {

inline constexpr std::uint8_t kMagic[4] = {'Z', 'K', 'D', 'O'};
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kBlobThreshold = 1024;
inline constexpr std::size_t kMaxBlobs = 65536;  // per message
// Bound of the property-list part: it carries names, numbers and texts (bulk
// data goes beside it), and bounding it bounds the objects a decode makes.
inline constexpr std::size_t kMaxListLength = 8u << 20;
// Descriptors received and not yet claimed by a message.
inline constexpr std::size_t kMaxPendingDescriptors = 2;
// Envelope key of a message that passes a descriptor.
inline constexpr const char* kPassesDescriptorKey = "fd";

// Fills an abstract-namespace address for a socket name (no leading NUL in
// the name). False when the name does not fit.
bool abstractAddress(const std::string& socketName, sockaddr_un& address, socklen_t& length);

// The kernel's credentials of the peer of a connected Unix socket.
bool peerCredentials(int fd, PeerInfo& peer);

// A message ready to be written: the header, the length word and the property
// list in `head`, the raw blob area pieces after it.
struct OutMessage {
    Data head;
    std::vector<Data> blobs;  // each written as 8-byte length + bytes
    int passFd = -1;          // descriptor sent with the first bytes (not owned)
    std::size_t size() const;
    bool empty() const { return head.empty(); }
};

// Builds a message; takes the data values out of the envelope (it is left
// without them). Empty when it cannot be encoded or the body would exceed
// maxBody.
OutMessage buildMessage(Value&& envelope, std::size_t maxBody);
// The same, flattened into one buffer (small messages, notices).
Data encodeMessage(Value envelope, std::size_t maxBody);
Data encodeMessage(Value envelope);

// A received message: the property list and the blobs, each in its own
// buffer (blobs are received straight into place and moved into the value).
struct InMessage {
    Data list;
    std::vector<Data> blobs;
};

// Decodes a received message, moving its blobs into the value. Nothing when
// it is malformed (a marker naming no blob, a blob used twice, a bad list).
std::optional<Value> decodeMessage(InMessage&& message);
// Decodes one whole message (header included) held in one buffer (notices);
// nothing when it is malformed, longer than maxBody or not exactly one message.
std::optional<Value> decodeWholeMessage(const std::uint8_t* bytes, std::size_t length, std::size_t maxBody);

// Cuts a byte stream into messages, checking every length against the bound
// as soon as it arrives.
class FrameReader {
public:
    explicit FrameReader(std::size_t maxBody);
    FrameReader();
    ~FrameReader();  // closes descriptors nobody claimed
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    // Appends bytes; false when the stream is broken (bad magic, a length
    // above the bound or beyond its message).
    bool feed(const std::uint8_t* bytes, std::size_t length);
    // Reads what one recv(2) gives; large blob bytes go straight into place.
    // Answers the recv result (> 0 bytes, 0 end of stream, -1 with errno), or
    // -2 when the stream turned out broken.
    long receive(int fd);
    // Takes the next complete message, if there is one.
    bool next(InMessage& message);
    // The oldest received descriptor not yet claimed (the caller owns it), or
    // -1 when none arrived.
    int takeDescriptor();
    bool broken() const { return mBroken; }
    // True between messages (nothing half read, nothing waiting).
    bool idle() const { return mStage == Stage::Header && mFieldHave == 0 && mReady.empty(); }
    void setMaxBody(std::size_t maxBody) { mMaxBody = maxBody; }

private:
    enum class Stage { Header, ListLength, List, BlobLength, Blob };
    bool fieldDone();
    void finishIfComplete();
    std::size_t mMaxBody;
    Stage mStage = Stage::Header;
    std::uint8_t mField[kHeaderSize] = {};
    std::size_t mFieldHave = 0;
    std::size_t mBodyLeft = 0;   // bytes of the body not yet consumed
    Data* mTarget = nullptr;     // list or blob being filled
    std::size_t mTargetHave = 0;
    InMessage mCurrent;
    std::deque<InMessage> mReady;
    std::deque<int> mDescriptors;
    bool mBroken = false;
};

// Writes everything or fails: waits (poll) on a non-blocking descriptor up
// to timeoutMs overall (-1: without limit). Never raises SIGPIPE.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length, int timeoutMs);
bool writeMessage(int fd, const OutMessage& message, int timeoutMs);

enum class ReadStatus { Message, Closed, Broken, TimedOut };
// Reads one whole message from a non-blocking descriptor, waiting up to
// timeoutMs overall (-1: without limit).
ReadStatus readMessage(int fd, FrameReader& reader, InMessage& message, int timeoutMs);

// Constant-time comparison of two byte strings (lengths compared first).
bool sameBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

} // namespace zk::dobjects::wire
