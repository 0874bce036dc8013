// Small services of the engine: zero-filling, Pascal strings, conversions
// between Mac Roman Pascal strings and HFS Plus names, a random number in a
// range and a microsecond stopwatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zk/engine/key_order.h"

namespace zk::engine {

// Pascal string: a length byte and up to 255 bytes (Mac Roman).
using Str255 = uint8_t[256];

// Code of a name that has no form in the other encoding.
constexpr int kNameNotConvertible = -2;

// Sets count bytes to 0; a count of 0 or less does nothing.
void ClearMemory(void* address, long count);

// Appends the source's bytes to the destination, at most up to 255 bytes;
// a full destination is left alone.
void mergeStr255(uint8_t* destination, const uint8_t* source);

// HFS Plus name to Mac Roman (composed first): 0, or -1 when the Mac Roman
// encoding is not available, or kNameNotConvertible for a name with a unit
// Mac Roman lacks (the destination is then empty).
int mergeFromUniStr255(uint8_t* destination, const HFSUniStr255& source);
// Mac Roman Pascal string to an HFS Plus name, decomposed the HFS Plus way;
// the destination stays empty when the conversion fails.
void mergeToUniStr255(HFSUniStr255& destination, const uint8_t* source);

// low + r x (high - low + 1) / 65536 for a 16-bit pseudo-random r; the second
// form takes r from the caller (for tests).
int16_t getRandom(int16_t low, int16_t high);
int16_t getRandom(int16_t low, int16_t high, uint16_t r);

// Microsecond stopwatch of one run.
struct Stopwatch {
    uint64_t myStartTime = 0;
    uint64_t myEndTime = 0;
    // Stores the clock and answers its low 32 bits.
    uint32_t setTimer();
    // Elapsed microseconds since the start value; 0xFFFFFFFF when the clock's
    // high word changed in between.
    uint32_t getTimer(uint32_t start);
    // For tests: the clock reading to use instead of the monotonic clock.
    uint64_t (*clock)() = nullptr;
};

// A file of that name exists in the folder (no link is followed).
bool FileExists(const std::string& folder, std::string_view name);

} // namespace zk::engine
