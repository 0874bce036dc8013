/*
 * Small readers for kernel pseudo-files and folders. Every file read goes through readText, which
 * caps the byte count; readValue trims the whole text, readLine keeps only its first line, and
 * readInteger parses the trimmed value. listFolder gives a capped, sorted list of names, and
 * naturalLess orders names with embedded numbers by value.
 */
#include "zk/KernelFiles.h"

#include "zk/SafeFile.h"
#include "zk/ZKCategories.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>

namespace zk::kernelfiles {

namespace {

// Cap for one attribute value.
constexpr std::size_t kMaxValueBytes = 4096;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

} // namespace

std::optional<std::string> readText(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO with no writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return std::nullopt;
    return safefile::readUpTo(fd.get(), maxBytes);
}

std::optional<std::string> readValue(const std::string& path) {
    auto text = readText(path, kMaxValueBytes);
    if (!text)
        return std::nullopt;
    return ZKStringCategory::stringByTrimmingWhitespace(*text);
}

std::optional<std::string> readLine(const std::string& path) {
    auto text = readText(path, kMaxValueBytes);
    if (!text)
        return std::nullopt;
    return ZKStringCategory::stringByTrimmingWhitespace(text->substr(0, text->find('\n')));
}

// Example: " 12\n" trims to "12" and gives 12. One leading '+' is skipped; "12abc", an empty value
// or an out-of-range value gives nullopt because from_chars must consume the whole text without
// error.
std::optional<std::int64_t> readInteger(const std::string& path) {
    auto value = readValue(path);
    if (!value || value->empty())
        return std::nullopt;
    const char* first = value->data();
    const char* last = first + value->size();
    if (*first == '+')
        ++first;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last)
        return std::nullopt;
    return v;
}

std::vector<std::string> listFolder(const std::string& path, std::size_t maxEntries) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir)
        return names;
    // The cap counts entries in readdir order, so the kept names are the first ones read, not the
    // smallest; sorting happens afterwards.
    while (names.size() < maxEntries) {
        const dirent* e = ::readdir(dir.get());
        if (!e)
            break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Example: "sda2" < "sda10" because the digit runs "2" and "10" compare by length after leading
// zeros are dropped. "007" and "7" count as equal numbers, and comparison continues after them.
bool naturalLess(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t i2 = i, j2 = j;
            while (i2 < a.size() && isDigit(a[i2]))
                ++i2;
            while (j2 < b.size() && isDigit(b[j2]))
                ++j2;
            // Leading zeros do not count; then the longer run is the larger number.
            std::string_view na = a.substr(i, i2 - i), nb = b.substr(j, j2 - j);
            na.remove_prefix(std::min(na.find_first_not_of('0'), na.size()));
            nb.remove_prefix(std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // When one side runs out, the one with less text left is smaller; equal texts give false.
    return a.size() - i < b.size() - j;
}

} // namespace zk::kernelfiles
