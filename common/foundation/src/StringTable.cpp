/*
 * Builds a key-to-string map from strings-file text. load reads a file of at most 64 MiB into
 * bytes, and the byte overload turns those bytes into UTF-8 with textOf. The text overload runs
 * the old-style parser in strings-file mode and keeps the result only if every value is a string.
 * Lookups either fall back to the key itself or report absence with an empty optional.
 */
#include "zk/StringTable.h"

#include "OpenStepParser.h"
#include "zk/Utf.h"

#include <fstream>
#include <iterator>

namespace zk {

namespace {

// Size cap for load, checked after each appended block.
constexpr std::size_t kMaxTableFile = 64 * 1024 * 1024;

bool setError(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// UTF-8 text of the file: a byte-order mark decides UTF-16 and its order;
// without one, text with NUL bytes in every other place is taken as UTF-16
// in the order those places show, anything else as UTF-8.
std::string textOf(std::span<const std::uint8_t> b) {
    if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return utf::utf16BytesToUtf8(b.subspan(2), true);
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return utf::utf16BytesToUtf8(b.subspan(2), false);
    if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) b = b.subspan(3);
    // The heuristic needs an even length. The bytes a, 0, b, 0 have zeros only in odd places and
    // are read as little-endian UTF-16. The loop stops once both kinds of place have shown a
    // non-zero byte.
    if (b.size() >= 2 && b.size() % 2 == 0) {
        bool evenZero = true, oddZero = true;
        for (std::size_t i = 0; i + 1 < b.size() && (evenZero || oddZero); i += 2) {
            if (b[i] != 0) evenZero = false;
            if (b[i + 1] != 0) oddZero = false;
        }
        if (evenZero && !oddZero) return utf::utf16BytesToUtf8(b, true);
        if (oddZero && !evenZero) return utf::utf16BytesToUtf8(b, false);
    }
    std::string s(b.begin(), b.end());
    // Invalid UTF-8 goes through the UTF-16 round trip, which turns each bad byte into U+FFFD, so
    // the parser always receives valid UTF-8.
    return utf::isValidUtf8(s) ? s : utf::utf16ToUtf8(utf::utf8ToUtf16(s));
}

} // namespace

std::optional<StringTable> StringTable::parse(std::string_view text, std::string* error) {
    plist::detail::OpenStepParser parser(text, true);
    Value entries;
    if (!parser.parseDocument(entries)) {
        setError(error, "string table: " + parser.error());
        return std::nullopt;
    }
    StringTable table;
    for (const auto& [key, value] : entries.asDictionary()) {
        // One non-string value, such as a nested array or dictionary, rejects the whole table.
        if (!value.isString()) {
            setError(error, "string table: the value of \"" + key + "\" is not a string");
            return std::nullopt;
        }
        table.mEntries.emplace(key, value.toString());
    }
    return table;
}

std::optional<StringTable> StringTable::parse(std::span<const std::uint8_t> bytes, std::string* error) {
    // The converted text is a temporary that lives until the end of this statement, which is long
    // enough for the parser's view of it.
    return parse(std::string_view(textOf(bytes)), error);
}

std::optional<StringTable> StringTable::load(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        setError(error, path + ": cannot be read");
        return std::nullopt;
    }
    std::string bytes;
    char buf[65536];
    // read reports failure on the last, partial block, so the gcount test keeps that block.
    // Because the size is checked after each append, a file can pass the cap by less than one
    // block before it is refused.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.append(buf, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > kMaxTableFile) {
            setError(error, path + ": too large for a string table");
            return std::nullopt;
        }
    }
    std::string why;
    auto table = parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), &why);
    if (!table) setError(error, path + ": " + why);
    return table;
}

std::string StringTable::lookup(std::string_view key) const {
    auto it = mEntries.find(key);
    // A missing key yields the key itself, so untranslated text shows through unchanged; find is
    // the form that reports absence.
    return it == mEntries.end() ? std::string(key) : it->second;
}

std::optional<std::string> StringTable::find(std::string_view key) const {
    auto it = mEntries.find(key);
    if (it == mEntries.end()) return std::nullopt;
    return it->second;
}

} // namespace zk
