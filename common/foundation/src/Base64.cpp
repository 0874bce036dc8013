/*
 * Encodes bytes as standard Base64 text with '=' padding, and decodes such text back to bytes.
 * Encoding turns each three bytes into a 24-bit group and writes it as four 6-bit characters, then
 * adds a shorter, padded tail. Decoding does the reverse: it packs sextets into a group and writes
 * three bytes at every fourth character, skipping white space and checking where padding appears.
 */
#include "zk/Base64.h"

namespace zk {

namespace {
constexpr char gBase64MappingTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char gBase64Padding = '=';
constexpr std::uint32_t gEncodeMask = 0x3F;

// Reverses the mapping table, giving the 6-bit value of an alphabet character. Anything else gives
// -1, and that makes decoding fail.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Four characters for each started group of three bytes. For example, 4 bytes reserve (4 + 2)
    // / 3 * 4 = 8: one full group plus a padded tail.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += gBase64MappingTable[(group >> shift) & gEncodeMask];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // With one leftover byte in bits 16..23, the characters at shifts 18 and 12 carry it,
        // followed by two '='.
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) group |= std::uint32_t(bytes[i + 1]) << 8;
        // One byte gives two characters, two bytes give three; the rest is padding.
        const int emitted = static_cast<int>(rest) + 1;
        for (int k = 0; k < emitted; ++k) out += gBase64MappingTable[(group >> (18 - 6 * k)) & gEncodeMask];
        out.append(3 - rest, gBase64Padding);
    }
    return out;
}

std::optional<zk::Data> decodeBase64(std::string_view text) {
    zk::Data out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int have = 0;     // sextets in the current group
    int padding = 0;  // "=" seen
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
        if (c == gBase64Padding) {
            // Padding may only complete a group of two or three characters.
            if (have < 2 || have + padding >= 4) return std::nullopt;
            ++padding;
            // Two sextets and then '==' hold 12 bits in the group. Shifting by 12 makes 24 bits,
            // and the top byte is the one decoded byte; three sextets and '=' give two bytes.
            if (have + padding == 4) {
                group <<= 6 * padding;
                out.push_back(static_cast<std::uint8_t>(group >> 16));
                if (have == 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
                group = 0;
                have = 0;
                padding = -1;  // marks "finished": nothing may follow but white space
            }
            continue;
        }
        if (padding != 0) return std::nullopt;  // data after or inside padding
        const int v = sextet(c);
        if (v < 0) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++have == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            have = 0;
        }
    }
    if (padding > 0) return std::nullopt;  // incomplete padding
    if (have == 1) return std::nullopt;    // a lone character carries no whole byte
    // Unpadded tails are accepted. Two sextets hold 12 bits, whose top 8 form one byte; three hold
    // 18 bits, giving two bytes from shifts 10 and 2, with the low bits dropped.
    if (have == 2) {
        out.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (have == 3) {
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return out;
}

std::optional<std::string> toBase64(const zk::Data& data) {
    // An empty input answers nothing rather than an empty string.
    if (data.empty()) return std::nullopt;
    return encodeBase64(data);
}

std::size_t lengthAsBase64(const zk::Data& data) { return data.size() / 3 * 4; }

std::optional<zk::Data> fromBase64() { return std::nullopt; }

} // namespace zk
