/*
 * Finds whether a device node or image file holds an HFS Plus volume, either directly or inside an
 * HFS wrapper, and reports its signature and attribute bits. probeHfsVolume reads the 512-byte
 * header at byte 1024. An HFS Plus header goes to plusHeader, which flips it to host order with
 * the shared endian table. A plain HFS block is read field by field and may point to an embedded
 * HFS Plus header, which is read the same way.
 */
#include "hfs_volume_probe.h"

#include "zk/EndianFlip.h"
#include "zk/SafeFile.h"

#include <cerrno>
#include <cstring>

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk::detail {
namespace {

constexpr std::uint16_t kSigPlus = 0x482B, kSigX = 0x4858, kSigHFS = 0x4244;

// Repeats pread until the buffer is full, retrying on EINTR. End of file or any other error gives
// false.
bool readAt(int fd, std::uint64_t offset, unsigned char* buf, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint16_t be16At(const unsigned char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return be16toh(v);
}

std::uint32_t be32At(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return be32toh(v);
}

std::optional<HfsVolumeFacts> plusHeader(unsigned char* header, bool wrapped) {
    // Flips the whole header in place, so the signature at offset 0 and the attributes at offset 4
    // are already in host order.
    if (!ZKEndianFlipBigStructToHost(header, 512, kHFSPlusVolumeHeaderEndianStructDef))
        return std::nullopt;
    HfsVolumeFacts f;
    std::memcpy(&f.signature, header, 2);
    std::memcpy(&f.attributes, header + 4, 4);
    f.wrapped = wrapped;
    if (!f.isPlus())
        return std::nullopt;
    return f;
}

} // namespace

std::optional<HfsVolumeFacts> probeHfsVolume(const std::string& nodePath) {
    if (nodePath.empty())
        return std::nullopt;
    // O_NONBLOCK keeps the open from waiting on a device, and O_NOFOLLOW refuses a symbolic link
    // as the final path component.
    UniqueFd fd(::open(nodePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)))
        return std::nullopt;

    unsigned char header[512];
    if (!readAt(fd.get(), 1024, header, sizeof header))
        return std::nullopt;
    const std::uint16_t sig = be16At(header);
    if (sig == kSigPlus || sig == kSigX)
        return plusHeader(header, false);
    if (sig != kSigHFS)
        return std::nullopt;

    // A plain HFS master directory block; an embedded HFS Plus volume is
    // named by its signature and extent inside the wrapper.
    const std::uint32_t blockSize = be32At(header + 20);
    const std::uint16_t firstBlock = be16At(header + 28);
    const std::uint16_t embeddedSig = be16At(header + 124);
    const std::uint16_t embeddedStart = be16At(header + 126);
    if (embeddedSig == kSigPlus && blockSize >= 512 && blockSize % 512 == 0) {
        // With firstBlock 16, embeddedStart 2 and blockSize 4096, the inner header sits at 16*512
        // + 2*4096 + 1024 = 17408.
        const std::uint64_t offset = std::uint64_t(firstBlock) * 512 + std::uint64_t(embeddedStart) * blockSize + 1024;
        unsigned char inner[512];
        if (!readAt(fd.get(), offset, inner, sizeof inner))
            return std::nullopt;
        return plusHeader(inner, true);
    }
    HfsVolumeFacts f;
    f.signature = sig;
    // Plain HFS keeps a 16-bit attribute word, read from offset 10 and widened; wrapped stays
    // false.
    f.attributes = be16At(header + 10);
    return f;
}

} // namespace zk::detail
