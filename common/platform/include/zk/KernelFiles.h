// Small files of the kernel's trees (sysfs attributes, procfs tables) and
// the folders that hold them, read one way everywhere: opened without
// blocking (a FIFO in a recorded test tree never hangs a reader), read up to
// a limit and never further, folders listed up to a count. Paths come from
// SystemPaths::sysRoot()/procRoot(), so tests point them at recorded trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk::kernelfiles {

// At most maxBytes of the file, as they are; nullopt when it cannot be opened
// or read (a folder, a missing file).
std::optional<std::string> readText(const std::string& path, std::size_t maxBytes = 1u << 20);

// An attribute's value: its first 4096 bytes with white space trimmed at both ends.
std::optional<std::string> readValue(const std::string& path);

// The first line of an attribute, trimmed.
std::optional<std::string> readLine(const std::string& path);

// An attribute that holds one decimal integer (a sign allowed) and nothing
// else; nullopt otherwise, or when it does not fit.
std::optional<std::int64_t> readInteger(const std::string& path);

// Names in a folder, "." and ".." left out, at most maxEntries of them, in
// byte order; empty when the folder cannot be read.
std::vector<std::string> listFolder(const std::string& path, std::size_t maxEntries = 4096);

// Order of names in which runs of digits compare as numbers ("card2" before "card10").
bool naturalLess(std::string_view a, std::string_view b);

} // namespace zk::kernelfiles
