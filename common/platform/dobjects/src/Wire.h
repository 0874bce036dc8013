// Internal helpers of the link library: socket addresses, peer credentials,
// framing of messages and the encoding of their payloads.
#pragma once

#include "zk/Value.h"
#include "zk/dobjects/LinkSecurity.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zk::dobjects::wire {

inline constexpr std::uint8_t kMagic[4] = {'Z', 'K', 'D', 'O'};
inline constexpr std::size_t kHeaderSize = 8;

// Fills an abstract-namespace address for a socket name (no leading NUL in
// the name). False when the name does not fit.
bool abstractAddress(const std::string& socketName, sockaddr_un& address, socklen_t& length);

// The kernel's credentials of the peer of a connected Unix socket.
bool peerCredentials(int fd, PeerInfo& peer);

// Payload encoding: a binary property list of the value, with null values
// (which property lists cannot hold) carried as a marker dictionary.
bool encodePayload(const Value& value, Data& out);
std::optional<Value> decodePayload(const std::uint8_t* bytes, std::size_t length);

// A whole message: header and payload; empty when too large or unencodable.
Data encodeMessage(const Value& envelope);

// Collects bytes from a stream and cuts them into messages.
class FrameReader {
public:
    // Appends bytes; false when the stream is broken (bad magic, a length
    // above kMaxPayload).
    bool feed(const std::uint8_t* bytes, std::size_t length);
    // Takes the next complete payload, if there is one.
    bool next(Data& payload);
    // Bytes still needed for the message being read (at least 1).
    std::size_t wanted() const;

private:
    Data mBuffer;
    std::size_t mStart = 0;
    bool mBroken = false;
};

// Writes everything or fails: waits (poll) on a non-blocking descriptor up
// to timeoutMs overall (-1: without limit). Never raises SIGPIPE.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length, int timeoutMs);

enum class ReadStatus { Message, Closed, Broken, TimedOut };
// Reads one whole message from a non-blocking descriptor into payload,
// waiting up to timeoutMs overall (-1: without limit).
ReadStatus readMessage(int fd, FrameReader& reader, Data& payload, int timeoutMs);

// Constant-time comparison of two byte strings (lengths compared first).
bool sameBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

} // namespace zk::dobjects::wire
