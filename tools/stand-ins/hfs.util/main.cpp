// hfs.util stand-in: "-I <mount point or device>" says whether the HFS Plus
// volume there is journaled, read from its volume header ("<target> is
// journaled" / "<target> is not journaled"). Other requests are refused on
// standard error with a non-zero status.
#include "zk/MountTable.h"
#include "zk/volume_uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr std::uint32_t kJournaledBit = 1u << 13;

int query(const std::string& target) {
    std::string device = target;
    struct stat st {};
    if (stat(target.c_str(), &st) != 0) {
        std::fprintf(stderr, "hfs.util: %s: no such volume\n", target.c_str());
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        auto m = zk::MountTable::atMountPoint(target);
        if (!m || m->source.rfind("/dev/", 0) != 0) {
            std::fprintf(stderr, "hfs.util: %s is not the mount point of a device\n", target.c_str());
            return 1;
        }
        device = m->source;
    }
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        std::fprintf(stderr, "hfs.util: cannot open %s\n", device.c_str());
        return 1;
    }
    std::uint8_t header[512];
    std::uint64_t embedded = 0;
    std::size_t uuidOffset = 0;
    int rc = zk::ReadHeaderBlock(fd, header, &embedded, &uuidOffset);
    close(fd);
    bool plus = (header[0] == 'H' && (header[1] == '+' || header[1] == 'X'));
    if (rc != zk::kVolumeUUIDSuccess || !plus) {
        std::fprintf(stderr, "hfs.util: %s is not an HFS Plus volume\n", target.c_str());
        return 1;
    }
    std::uint32_t attributes = (std::uint32_t(header[4]) << 24) | (std::uint32_t(header[5]) << 16) |
                               (std::uint32_t(header[6]) << 8) | header[7];
    std::printf("%s is %sjournaled\n", target.c_str(), (attributes & kJournaledBit) ? "" : "not ");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "-I")
        return query(argv[2]);
    std::fprintf(stderr, "hfs.util: only -I <volume> is supported on this system\n");
    return 1;
}
