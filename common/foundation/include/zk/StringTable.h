// String tables: files in the ".strings" format ("key" = "value"; with
// comments and escapes), in UTF-8 or UTF-16 (told by a byte-order mark).
// A missing key stands for itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zk {

class StringTable {
public:
    StringTable() = default;

    // Reads a table file; answers nothing (with the reason in error) for a
    // missing or malformed file.
    static std::optional<StringTable> load(const std::string& path, std::string* error = nullptr);
    // Reads a table from the bytes of a file.
    static std::optional<StringTable> parse(std::span<const std::uint8_t> bytes, std::string* error = nullptr);
    static std::optional<StringTable> parse(std::string_view text, std::string* error = nullptr);

    // The text for the key; the key itself when the table has none.
    std::string lookup(std::string_view key) const;
    // The text for the key, or nothing.
    std::optional<std::string> find(std::string_view key) const;
    bool contains(std::string_view key) const { return mEntries.find(key) != mEntries.end(); }

    void set(std::string key, std::string value) { mEntries.insert_or_assign(std::move(key), std::move(value)); }
    std::size_t size() const { return mEntries.size(); }
    bool empty() const { return mEntries.empty(); }
    const std::map<std::string, std::string, std::less<>>& entries() const { return mEntries; }

private:
    std::map<std::string, std::string, std::less<>> mEntries;
};

} // namespace zk
