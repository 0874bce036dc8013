// Format detection, dates and file helpers of the property-list codec.
#include "PlistInternal.h"

#include "zk/Utf.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk::plist {

namespace detail {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that a leap day falls at the end of a counted year. For
    // example 1970-01-01 gives y 1969, yoe 369, doy 306 and doe 135080, and 4 times 146097 plus
    // 135080 minus 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: 0 gives year 1970, month 1, day 1, and 11323 gives 2001-01-01, so
// kUnixTo2001 is 11323 times 86400.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Seconds from the Unix epoch to the 2001 epoch that Date counts from.
constexpr double kUnixTo2001 = 978307200.0;

} // namespace

std::string formatISODate(const Date& date) {
    // Flooring sends a time such as -0.5 to the second before it; the cast below would instead
    // truncate it toward zero.
    double unix = std::floor(date.seconds + kUnixTo2001);
    // Keep the year within four digits; dates past either end are clamped.
    constexpr double kMin = -62135596800.0;   // 0001-01-01
    constexpr double kMax = 253402300799.0;   // 9999-12-31 23:59:59
    // Written as a negated comparison so that NaN, which fails every comparison, is also clamped
    // to the lower bound.
    if (!(unix >= kMin)) unix = kMin;
    if (unix > kMax) unix = kMax;
    const auto total = static_cast<std::int64_t>(unix);
    std::int64_t days = total / 86400;
    std::int64_t secs = total % 86400;
    // Integer division truncates toward zero, so a negative total borrows a day: total -1 gives
    // days 0 and secs -1, corrected to days -1 and secs 86399, the last second of the previous
    // day.
    if (secs < 0) { secs += 86400; --days; }
    std::int64_t y; unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[40];
    // With the year held between 1 and 9999 and secs below 86400, the result is twenty characters,
    // well inside the buffer.
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
    return buf;
}

bool parseISODate(std::string_view text, Date& out) {
    // YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z, the fields the XML form carries.
    std::size_t i = 0;
    // Reads exactly the given number of decimal digits at i into v and advances past them; a short
    // or non-digit run fails without moving i.
    auto number = [&](int digits, int& v) {
        if (i + digits > text.size()) return false;
        v = 0;
        for (int k = 0; k < digits; ++k) {
            char c = text[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += digits;
        return true;
    };
    int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (!number(4, year)) return false;
    // Returns 0 when the separator is absent, leaving the field at its default. Returns 1 when the
    // separator and two digits follow, and -1 when the separator is followed by anything else.
    auto field = [&](char sep, int& v) {
        if (i < text.size() && text[i] == sep) {
            ++i;
            return number(2, v) ? 1 : -1;
        }
        return 0;
    };
    int r = field('-', month);
    if (r < 0) return false;
    // Each later field is tried only while the previous one was present. So YYYY-MM stops after
    // the month with day 1 and midnight, and a year followed directly by T leaves the T unread for
    // the end check to reject.
    if (r > 0 && (r = field('-', day)) < 0) return false;
    if (r > 0 && (r = field('T', hour)) < 0) return false;
    if (r > 0 && (r = field(':', minute)) < 0) return false;
    if (r > 0 && (r = field(':', second)) < 0) return false;
    // The trailing Z is optional; anything else left over makes the text invalid.
    if (i < text.size() && text[i] == 'Z') ++i;
    if (i != text.size()) return false;
    // Each field is range-checked on its own, and a second of 60 is accepted.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Seconds since 1970 are formed first, then shifted to the 2001 epoch that Date holds.
    const double unix = static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
    out = Date{unix - kUnixTo2001};
    return true;
}

} // namespace detail

DecodeResult decode(std::span<const std::uint8_t> bytes) {
    using namespace detail;
    // Binary lists are recognised by their six-byte bplist signature and go to the binary decoder
    // with the whole input.
    if (bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0) return decodeBinary(bytes);

    // Text formats: note a byte-order mark, then look at the first character.
    std::size_t start = 0;
    bool utf16 = false, bigEndian = false;
    // A UTF-8 byte-order mark is only skipped; either UTF-16 mark selects the converting path
    // below with its byte order.
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
    else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) { utf16 = true; bigEndian = true; }
    else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) utf16 = true;

    if (utf16) {
        // libxml2 reads the byte-order mark itself; the text format gets UTF-8.
        const std::string text = utf::utf16BytesToUtf8(bytes.subspan(2), bigEndian);
        std::size_t k = text.find_first_not_of(" \t\r\n");
        if (k != std::string::npos && text.compare(k, 5, "<?xml") == 0) return decodeXML(bytes);
        if (k != std::string::npos && (text.compare(k, 6, "<plist") == 0 || text.compare(k, 9, "<!DOCTYPE") == 0))
            return decodeXML(bytes);
        // Text behind a UTF-16 mark that opens with neither an XML declaration, a plist tag nor a
        // doctype is parsed as the old-style format from its UTF-8 conversion.
        return decodeOpenStep(text);
    }
    std::size_t k = start;
    while (k < bytes.size() && (bytes[k] == ' ' || bytes[k] == '\t' || bytes[k] == '\r' || bytes[k] == '\n')) ++k;
    const std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + k, bytes.size() - k);
    // On this path an opening XML comment also selects the XML decoder.
    if (rest.starts_with("<?xml") || rest.starts_with("<plist") || rest.starts_with("<!DOCTYPE") ||
        rest.starts_with("<!--"))
        return decodeXML(bytes);
    return decodeOpenStep(std::string_view(reinterpret_cast<const char*>(bytes.data()) + start, bytes.size() - start));
}

DecodeResult decode(const std::string& text) {
    return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {
// A 512 MiB cap on files read by readFile. It is checked against the size fstat reports and again
// while reading.
constexpr off_t kMaxFileSize = 512 * 1024 * 1024;
}

DecodeResult readFile(const std::string& path) {
    // O_NONBLOCK: a FIFO in place of the file must not hang the reader; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Every failure in readFile carries Format::XML and prefixes the path to the message.
    if (fd < 0) return detail::failure(Format::XML, path + ": " + std::strerror(errno));
    struct stat st {};
    // fstat on the open descriptor checks the same file that will be read, and anything but a
    // regular file is refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return detail::failure(Format::XML, path + ": not a regular file");
    }
    if (st.st_size > kMaxFileSize) {
        ::close(fd);
        return detail::failure(Format::XML, path + ": file too large for a property list");
    }
    zk::Data bytes;
    // Reserving the reported size avoids regrowth, yet the loop still reads to end of file rather
    // than trusting that size.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried; for any other error errno is saved before
        // close can change it.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return detail::failure(Format::XML, path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        // The cap is checked again because the file can grow after fstat.
        if (bytes.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMaxFileSize)) {
            ::close(fd);
            return detail::failure(Format::XML, path + ": file too large for a property list");
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    DecodeResult r = decode(bytes);
    if (!r) r.error = path + ": " + r.error;
    return r;
}

// Encodes v, writes it to a temporary file in the same directory, flushes it and renames it over
// path, so readers see either the old file or the complete new one. On failure the temporary file
// is removed, and error, when given, receives the path and the reason.
bool writeFile(const std::string& path, const Value& v, Format format, std::string* error) {
    auto setError = [&](const std::string& what) {
        if (error) *error = path + ": " + what;
        return false;
    };
    zk::Data bytes;
    switch (format) {
    case Format::Binary: bytes = encodeBinary(v); break;
    case Format::XML: { const std::string s = encodeXML(v); bytes.assign(s.begin(), s.end()); break; }
    case Format::OpenStep: { const std::string s = encodeOpenStep(v); bytes.assign(s.begin(), s.end()); break; }
    }
    // A fresh temporary file beside the target, then an atomic rename over it.
    std::string tmp = path + ".XXXXXX";
    // mkstemp replaces the six X characters in tmp in place and creates the file exclusively,
    // which is why tmp is passed as a writable buffer.
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return setError(std::string("cannot create a temporary file: ") + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 would repeat forever, so it is treated as a failure just like an
        // error.
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return setError(std::string("write failed: ") + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // Keep the mode an existing file had; new files get 0644 less the umask.
    struct stat st {};
    // mkstemp creates the file readable and writable only by its owner, so the mode is set
    // explicitly before the rename.
    if (::stat(path.c_str(), &st) == 0) {
        ::fchmod(fd, st.st_mode & 07777);
    } else {
        // umask can only be read by setting it, so the mask is set to 0 and restored at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0644 & ~mask);
    }
    // fsync makes the data durable before the rename publishes it under the real name; a failed
    // close also abandons the replacement.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return setError(std::string("write failed: ") + std::strerror(errno));
    }
    // rename within one directory swaps the target in one step; if it fails, the existing file is
    // left as it was.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return setError(std::string("cannot replace the file: ") + std::strerror(e));
    }
    return true;
}

} // namespace zk::plist
