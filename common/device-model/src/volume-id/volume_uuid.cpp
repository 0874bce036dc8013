// Volume identifier of HFS and HFS Plus volumes, read and written raw.
#include "zk/volume_uuid.h"

#include "zk/MountTable.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace zk {
namespace {

constexpr std::uint16_t kSigHFS = 0x4244;      // "BD"
constexpr std::uint16_t kSigHFSPlus = 0x482B;  // "H+"
constexpr std::uint16_t kSigHFSX = 0x4858;     // "HX"
// The volume header sits 1024 bytes into the volume and is read and written as one 512-byte block.
constexpr std::uint64_t kHeaderOffset = 1024;
constexpr std::size_t kHeaderSize = 512;
// Largest block size accepted from a device; guards the span allocation.
constexpr std::uint32_t kMaxBlockSize = 1u << 20;

// Big-endian reads, for example bytes 0x48 0x2B give 0x482B; putBe32 below is the inverse of be32.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void putBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// Block size of an open descriptor: the logical sector size of a block
// device, 512 for a plain file, 0 when it cannot be had.
std::uint32_t deviceBlockSize(int fd) {
    // Character devices and other non-regular, non-block types give 0, which readAt and writeAt
    // turn into kVolumeUUIDIOError.
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return 512;
    if (!S_ISBLK(st.st_mode)) return 0;
    int size = 0;
    if (ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0) return 0;
    return static_cast<std::uint32_t>(size);
}

// Loops until len bytes are read and retries on EINTR. End of file (n == 0) or any other error
// fails, so a short device never yields partial data.
bool preadAll(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t off) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool pwriteAll(int fd, const std::uint8_t* buf, std::size_t len, std::uint64_t off) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, buf + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// start is the offset rounded down to a block, skip is the distance from start to the requested
// offset, and length is rounded up to whole blocks.
struct Span {
    std::uint64_t start = 0;
    std::size_t skip = 0;
    std::size_t length = 0;
};

// For example, offset 1024, length 512 and bs 4096 give start 0, skip 1024, need 1536 and length
// 4096. With bs 512 the same request gives start 1024, skip 0 and length 512.
bool spanFor(std::uint64_t offset, std::size_t length, std::uint32_t bs, Span* span) {
    if (bs == 0 || bs > kMaxBlockSize) return false;
    // These caps keep the off_t cast and the rounding arithmetic within range.
    if (offset > INT64_MAX || length > (std::size_t(1) << 31)) return false;
    span->start = offset - offset % bs;
    span->skip = static_cast<std::size_t>(offset - span->start);
    std::size_t need = span->skip + length;
    span->length = (need + bs - 1) / bs * bs;
    return true;
}

bool isHFSType(const std::string& type) { return type == "hfs" || type == "hfsplus"; }

} // namespace

// Returns false only when the mount table reads as empty. An unmounted device gives true with both
// outputs cleared, and the first matching entry wins.
bool FindMountOfDevice(dev_t device, std::string* mountPoint, std::string* fsType) {
    if (mountPoint) mountPoint->clear();
    if (fsType) fsType->clear();
    std::vector<MountEntry> table = MountTable::read();
    // A readable table always holds the root.
    if (table.empty()) return false;
    for (const MountEntry& e : table) {
        if (makedev(e.major, e.minor) != device) continue;
        if (mountPoint) *mountPoint = e.mountPoint;
        if (fsType) *fsType = e.fsType;
        break;
    }
    return true;
}

// Returns kVolumeUUIDIOError when the mount table is unreadable. Success with an empty mount point
// covers a non-block path or an unmounted device, and success with a mount point means an hfs or
// hfsplus mount. kVolumeUUIDNotRecognized means another type is mounted, and the mount point is
// still filled in.
int GetHFSMountPoint(const std::string& devicePath, std::string* mountPoint) {
    if (mountPoint) mountPoint->clear();
    struct stat st {};
    // A path that is no block device cannot be in the mount table as such.
    if (stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return MountTable::read().empty() ? kVolumeUUIDIOError : kVolumeUUIDSuccess;
    std::string mnt, type;
    if (!FindMountOfDevice(st.st_rdev, &mnt, &type)) return kVolumeUUIDIOError;
    if (mnt.empty()) return kVolumeUUIDSuccess;
    if (mountPoint) *mountPoint = mnt;
    return isHFSType(type) ? kVolumeUUIDSuccess : kVolumeUUIDNotRecognized;
}

// Reads the whole aligned span into scratch memory and copies out only the requested slice; a
// failed allocation becomes kVolumeUUIDIOError.
int readAtBlockSize(int fd, void* buffer, std::uint64_t offset, std::size_t length, std::uint32_t bs) {
    Span span;
    if (!spanFor(offset, length, bs, &span)) return kVolumeUUIDIOError;
    std::vector<std::uint8_t> tmp;
    try {
        tmp.resize(span.length);
    } catch (...) {
        return kVolumeUUIDIOError;
    }
    if (!preadAll(fd, tmp.data(), span.length, span.start)) return kVolumeUUIDIOError;
    std::memcpy(buffer, tmp.data() + span.skip, length);
    return kVolumeUUIDSuccess;
}

int writeAtBlockSize(int fd, const void* buffer, std::uint64_t offset, std::size_t length,
                     std::uint32_t bs) {
    Span span;
    if (!spanFor(offset, length, bs, &span)) return kVolumeUUIDIOError;
    std::vector<std::uint8_t> tmp;
    try {
        tmp.resize(span.length);
    } catch (...) {
        return kVolumeUUIDIOError;
    }
    // A partial block keeps the bytes around the caller's data.
    if ((offset % bs) != 0 || (length % bs) != 0) {
        if (!preadAll(fd, tmp.data(), span.length, span.start)) return kVolumeUUIDIOError;
    }
    std::memcpy(tmp.data() + span.skip, buffer, length);
    if (!pwriteAll(fd, tmp.data(), span.length, span.start)) return kVolumeUUIDIOError;
    return kVolumeUUIDSuccess;
}

int readAt(int fd, void* buffer, std::uint64_t offset, std::size_t length) {
    std::uint32_t bs = deviceBlockSize(fd);
    if (bs == 0) return kVolumeUUIDIOError;
    return readAtBlockSize(fd, buffer, offset, length, bs);
}

int writeAt(int fd, const void* buffer, std::uint64_t offset, std::size_t length) {
    std::uint32_t bs = deviceBlockSize(fd);
    if (bs == 0) return kVolumeUUIDIOError;
    return writeAtBlockSize(fd, buffer, offset, length, bs);
}

// Accepts only an HFS master directory block (signature at 0) whose embedded signature at 124 is
// HFS Plus. The offset is the field at 20 times the field at 126, plus the field at 28 times 512;
// for example, 4096 × 10 + 16 × 512 = 49152.
int GetEmbeddedHFSPlusVol(const std::uint8_t mdb[512], std::uint64_t* offset) {
    if (be16(mdb) != kSigHFS || be16(mdb + 124) != kSigHFSPlus) return kVolumeUUIDNotRecognized;
    std::uint64_t allocBlockSize = be32(mdb + 20);
    std::uint64_t startBlock = be16(mdb + 126);
    std::uint64_t firstAllocBlock = be16(mdb + 28);
    if (offset) *offset = allocBlockSize * startBlock + firstAllocBlock * 512;
    return kVolumeUUIDSuccess;
}

// If the header at 1024 is a wrapper, the header is read again at the embedded offset plus 1024,
// so the buffer and embeddedOffset describe the inner volume. uuidOffset is 116 in a plain HFS
// header and 104 in an HFS Plus or HFSX header.
int ReadHeaderBlock(int fd, std::uint8_t buffer[512], std::uint64_t* embeddedOffset,
                    std::size_t* uuidOffset) {
    std::uint64_t embedded = 0;
    if (embeddedOffset) *embeddedOffset = 0;
    int rc = readAt(fd, buffer, kHeaderOffset, kHeaderSize);
    if (rc != kVolumeUUIDSuccess) return rc;
    std::uint16_t sig = be16(buffer);
    if (sig == kSigHFS && be16(buffer + 124) == kSigHFSPlus) {
        rc = GetEmbeddedHFSPlusVol(buffer, &embedded);
        if (rc != kVolumeUUIDSuccess) return rc;
        // Keeps the reread offset from wrapping around.
        if (embedded > UINT64_MAX - kHeaderOffset) return kVolumeUUIDIOError;
        rc = readAt(fd, buffer, embedded + kHeaderOffset, kHeaderSize);
        if (rc != kVolumeUUIDSuccess) return rc;
        sig = be16(buffer);
    }
    if (sig != kSigHFS && sig != kSigHFSPlus && sig != kSigHFSX) return kVolumeUUIDNotRecognized;
    // The outputs are written only once a recognised signature is found.
    if (embeddedOffset) *embeddedOffset = embedded;
    if (uuidOffset) *uuidOffset = (sig == kSigHFS) ? 116 : 104;
    return kVolumeUUIDSuccess;
}

// The descriptor is closed before the result is examined. Any error other than
// kVolumeUUIDNotRecognized is reported as kVolumeUUIDIOError, and the identifier is the two
// big-endian 32-bit words at the offset ReadHeaderBlock gave.
int GetVolumeUUIDRaw(const std::string& devicePath, VolumeUUID* uuid) {
    int fd = open(devicePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kVolumeUUIDIOError;
    std::uint8_t buf[kHeaderSize];
    std::size_t at = 0;
    int rc = ReadHeaderBlock(fd, buf, nullptr, &at);
    close(fd);
    if (rc == kVolumeUUIDNotRecognized) return rc;
    if (rc != kVolumeUUIDSuccess) return kVolumeUUIDIOError;
    if (uuid) {
        uuid->v[0] = be32(buf + at);
        uuid->v[1] = be32(buf + at + 4);
    }
    return kVolumeUUIDSuccess;
}

// Refuses when the mount table is unreadable or the device is mounted. The whole 512-byte header
// is written back with only the eight identifier bytes changed, at the inner header's position for
// a wrapped volume.
int SetVolumeUUIDRaw(const std::string& devicePath, const VolumeUUID& uuid) {
    std::string mnt;
    int mrc = GetHFSMountPoint(devicePath, &mnt);
    // The header of a mounted volume belongs to its file system driver.
    if (mrc == kVolumeUUIDIOError || !mnt.empty()) return kVolumeUUIDIOError;
    int fd = open(devicePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return kVolumeUUIDIOError;
    std::uint8_t buf[kHeaderSize];
    std::size_t at = 0;
    std::uint64_t embedded = 0;
    int rc = ReadHeaderBlock(fd, buf, &embedded, &at);
    if (rc == kVolumeUUIDSuccess) {
        putBe32(buf + at, uuid.v[0]);
        putBe32(buf + at + 4, uuid.v[1]);
        rc = writeAt(fd, buf, embedded + kHeaderOffset, kHeaderSize);
        // fsync makes the write reach the device before success is reported.
        if (rc == kVolumeUUIDSuccess && fsync(fd) != 0) rc = kVolumeUUIDIOError;
    }
    // A failed close turns a success into an error, and any code other than success or
    // kVolumeUUIDNotRecognized becomes kVolumeUUIDIOError.
    if (close(fd) != 0 && rc == kVolumeUUIDSuccess) rc = kVolumeUUIDIOError;
    return rc == kVolumeUUIDSuccess || rc == kVolumeUUIDNotRecognized ? rc : kVolumeUUIDIOError;
}

int SetVolumeUUID(const std::string& devicePath, const VolumeUUID& uuid) {
    std::string mnt;
    int rc = GetHFSMountPoint(devicePath, &mnt);
    // This also passes on kVolumeUUIDNotRecognized for a mount of another file system type.
    if (rc != kVolumeUUIDSuccess) return rc;
    // Linux offers no attribute call for the Finder information of a mounted
    // volume, and a raw write would go behind the driver's back.
    if (!mnt.empty()) return kVolumeUUIDIOError;
    return SetVolumeUUIDRaw(devicePath, uuid);
}

// A new identifier is made only when generate is set and either word is zero, and only for an
// unmounted device. The new value is written first and returned only if the write succeeds.
int GetVolumeUUID(const std::string& devicePath, VolumeUUID* uuid, bool generate) {
    std::string mnt;
    int rc = GetHFSMountPoint(devicePath, &mnt);
    if (rc != kVolumeUUIDSuccess) return rc;
    VolumeUUID found;
    rc = GetVolumeUUIDRaw(devicePath, &found);
    if (rc != kVolumeUUIDSuccess) return rc;
    if (generate && (found.v[0] == 0 || found.v[1] == 0)) {
        if (!mnt.empty()) return kVolumeUUIDIOError;
        GenerateVolumeUUID(&found);
        rc = SetVolumeUUIDRaw(devicePath, found);
        if (rc != kVolumeUUIDSuccess) return rc;
    }
    if (uuid) *uuid = found;
    return kVolumeUUIDSuccess;
}

// Hashes a snapshot of host and system state with SHA-1 and keeps the first 8 bytes, repeating
// until both words are non-zero. memcpy copies the bytes in host order, not through be32.
void GenerateVolumeUUID(VolumeUUID* uuid) {
    VolumeUUID out;
    do {
        std::vector<std::uint8_t> input;
        auto feed = [&input](const void* p, std::size_t n) {
            const auto* b = static_cast<const std::uint8_t*>(p);
            input.insert(input.end(), b, b + n);
        };
        std::uint32_t cpu = static_cast<std::uint32_t>(std::clock());
        feed(&cpu, 4);
        struct sysinfo si {};
        sysinfo(&si);
        std::uint32_t boot = static_cast<std::uint32_t>(std::time(nullptr) - si.uptime);
        feed(&boot, 4);
        std::uint32_t hostId = static_cast<std::uint32_t>(gethostid());
        feed(&hostId, 4);
        // Zero-filled fixed-size buffers are fed whole, so the input layout does not depend on
        // string lengths, and the size - 1 limits keep a terminator.
        char host[128] = {};
        gethostname(host, sizeof host - 1);
        feed(host, sizeof host);
        struct utsname un {};
        uname(&un);
        char release[128] = {};
        char version[128] = {};
        std::strncpy(release, un.release, sizeof release - 1);
        std::strncpy(version, un.version, sizeof version - 1);
        feed(release, sizeof release);
        feed(version, sizeof version);
        double load[3] = {0, 0, 0};
        getloadavg(load, 3);
        feed(load, sizeof load);
        std::uint64_t vm[6] = {si.totalram, si.freeram, si.sharedram, si.bufferram, si.totalswap, si.freeswap};
        feed(vm, sizeof vm);
        std::time_t now = std::time(nullptr);
        struct tm tmv {};
        gmtime_r(&now, &tmv);
        char text[26] = {};
        asctime_r(&tmv, text);
        feed(text, sizeof text);

        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLen = 0;
        // The random fallback also covers a digest shorter than the 8 bytes copied out.
        if (EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_sha1(), nullptr) != 1 ||
            digestLen < 8) {
            // Without a digest the identifier still must be fresh and non-zero.
            std::random_device rnd;
            for (int i = 0; i < 8; ++i) digest[i] = static_cast<unsigned char>(rnd());
        }
        std::memcpy(out.v, digest, 8);
    } while (out.v[0] == 0 || out.v[1] == 0);
    if (uuid) *uuid = out;
}

// Two identifiers are equal only when both words match.
bool ZVCompareVolumeUUIDs(const VolumeUUID& a, const VolumeUUID& b) {
    return a.v[0] == b.v[0] && a.v[1] == b.v[1];
}

} // namespace zk
