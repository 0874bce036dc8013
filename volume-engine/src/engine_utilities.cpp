// Small services of the engine.
#include "zk/engine/engine_utilities.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include <iconv.h>
#include <sys/stat.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace zk::engine {

namespace {

// One iconv conversion of a whole buffer; false when a character has no
// form in the target or the encoding is missing (missing set then).
bool convert(const char* to, const char* from, const std::string& in, std::string& out,
             bool& missing)
{
    // The iconv descriptor is opened and closed on each call. Output room is four bytes per input
    // byte plus 16, e.g. 56 bytes for 10 input bytes; a conversion that needs more, or stops
    // before the input ends, returns false with missing left unset.
    missing = false;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        missing = true;
        return false;
    }
    out.assign(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || srcLeft != 0)
        return false;
    out.resize(out.size() - dstLeft);
    return true;
}

} // namespace

// Does nothing for a null address or a zero or negative count.
void ClearMemory(void* address, long count)
{
    if (count <= 0 || address == nullptr)
        return;
    std::memset(address, 0, static_cast<size_t>(count));
}

// Appends one length-prefixed string to another, truncating so the length byte stays at most 255:
// with 250 bytes held and 10 offered, 5 are copied and the length becomes 255. destination needs
// 256 bytes.
void mergeStr255(uint8_t* destination, const uint8_t* source)
{
    const unsigned have = destination[0];
    if (have >= 255)
        return;
    const unsigned add = std::min<unsigned>(source[0], 255 - have);
    std::memmove(destination + 1 + have, source + 1, add);
    destination[0] = static_cast<uint8_t>(have + add);
}

// The name is composed to NFC, encoded as UTF-8 and converted to Mac Roman. A missing NFC instance
// or encoding returns -1, while an unmappable character or a result over 255 bytes returns
// kNameNotConvertible; on any failure the length byte stays 0.
int mergeFromUniStr255(uint8_t* destination, const HFSUniStr255& source)
{
    destination[0] = 0;
    const std::u16string_view name = source.view();
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(error);
    if (U_FAILURE(error))
        return -1;
    icu::UnicodeString composed = nfc->normalize(
        icu::UnicodeString(name.data(), static_cast<int32_t>(name.size())), error);
    if (U_FAILURE(error))
        return kNameNotConvertible;
    std::string utf8;
    composed.toUTF8String(utf8);
    std::string roman;
    bool missing = false;
    if (!convert("MACINTOSH", "UTF-8", utf8, roman, missing))
        return missing ? -1 : kNameNotConvertible;
    if (roman.size() > 255)
        return kNameNotConvertible;
    std::memcpy(destination + 1, roman.data(), roman.size());
    destination[0] = static_cast<uint8_t>(roman.size());
    return 0;
}

// Mac Roman is converted to UTF-8 and then decomposed the HFS Plus way; any failed step leaves the
// name at length 0.
void mergeToUniStr255(HFSUniStr255& destination, const uint8_t* source)
{
    destination.length = 0;
    const std::string roman(reinterpret_cast<const char*>(source + 1), source[0]);
    std::string utf8;
    bool missing = false;
    if (!convert("UTF-8", "MACINTOSH", roman, utf8, missing))
        return;
    std::u16string units;
    if (!hfsPlusDecompose(utf8, units))
        return;
    std::memcpy(destination.unicode, units.data(), units.size() * 2);
    destination.length = static_cast<uint16_t>(units.size());
}

int16_t getRandom(int16_t low, int16_t high, uint16_t r)
{
    // Maps a 16-bit r linearly onto [low, high]: for low 1 and high 6 the span is 6, so r = 32768
    // gives 1 + 3 = 4 and r = 65535 gives 1 + 393210 / 65536 = 6.
    const long span = long(high) - long(low) + 1;
    return static_cast<int16_t>(low + (long(r) * span) / 65536);
}

int16_t getRandom(int16_t low, int16_t high)
{
    // Each thread seeds its own generator once from random_device, and only the low 16 bits of
    // each draw are used.
    static thread_local std::minstd_rand generator{std::random_device{}()};
    return getRandom(low, high, static_cast<uint16_t>(generator() & 0xFFFF));
}

uint32_t Stopwatch::setTimer()
{
    // An installed clock takes precedence over steady_clock in microseconds; only the low 32 bits
    // are returned to the caller.
    myStartTime = clock ? clock()
                        : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::steady_clock::now().time_since_epoch())
                                                    .count());
    return static_cast<uint32_t>(myStartTime);
}

uint32_t Stopwatch::getTimer(uint32_t start)
{
    myEndTime = clock ? clock()
                      : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
    // The caller's start replaces the low half of the stored start. When the high halves differ,
    // the interval crossed a 32-bit wrap and the result saturates at 0xFFFFFFFF; with the default
    // clock the high half changes every 2^32 µs, about 71.6 minutes.
    myStartTime = (myStartTime & 0xFFFFFFFF00000000ull) | start;
    if ((myStartTime >> 32) != (myEndTime >> 32))
        return 0xFFFFFFFF;
    return static_cast<uint32_t>(myEndTime) - static_cast<uint32_t>(myStartTime);
}

bool FileExists(const std::string& folder, std::string_view name)
{
    // name must be one non-empty path component. lstat does not follow links, so a symlink to a
    // regular file does not count.
    if (name.empty() || name.find('/') != std::string_view::npos)
        return false;
    struct stat info {};
    const std::string path = folder + "/" + std::string(name);
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace zk::engine
