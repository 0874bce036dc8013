// Sequential 1 MiB reads of one disk image through the device server
// (ZKDevNode over a loop device) against direct pread of the image file, in
// one run, printed as a throughput ratio (goal: at least 0.8). Two figures:
// "cold", with the image's cached pages dropped before every pass (reads
// that reach the storage, as on a real disk), and "hot", from the page cache
// (the ceiling of the link itself). Needs root: Devkeep is started directly
// and the image is attached as a loop device.
#include "zk/ZKDevNode.h"
#include "zk/ZKDevNodeAccessFactory.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kImageBytes = std::size_t(256) << 20;
// Rounds per figure (the machine may be busy with other work: the best of
// several rounds is the figure that the path itself allows).
constexpr int kColdRounds = 9;
constexpr int kHotRounds = 9;

std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Drops the cached pages of the image file and of the loop device over it.
void dropCaches(int imageFd, const std::string& loop) {
    fdatasync(imageFd);
    posix_fadvise(imageFd, 0, 0, POSIX_FADV_DONTNEED);
    int fd = open(loop.c_str(), O_RDONLY);
    if (fd >= 0) {
        ioctl(fd, BLKFLSBUF, 0);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

} // namespace

int main() {
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_devnode_read: needs root (Devkeep and a loop device)\n");
        return 1;
    }
    char tmpl[] = "/tmp/zkbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl, image = dir + "/disk.img";
    {
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        std::vector<unsigned char> chunk(kChunk);
        for (std::size_t off = 0; off < kImageBytes; off += kChunk) {
            for (std::size_t i = 0; i < kChunk; i += 8) chunk[i] = static_cast<unsigned char>((off + i) >> 12);
            if (write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) return 1;
        }
        close(fd);
    }
    setenv("ZK_DEVKEEP", ZK_DEVKEEP_PATH, 0);
    int rc = 1;
    if (zk::ZKDevNodeAccessFactory::executeTaskSync("/usr/bin/hdiutil", {"attach", "-nomount", image}) == 0) {
        std::string loop = capture("losetup -j " + image);
        loop = loop.substr(0, loop.find(':'));
        auto name = zk::ZKDevNodeAccessFactory::createThreadAccessorForDevNode(loop);
        auto node = name ? zk::ZKDevNode::createAndAttachDevNodeWithName(*name) : nullptr;
        int fd = open(image.c_str(), O_RDONLY);
        // The same loop device read here directly: the ceiling of any path
        // through the server, which reads that device.
        int loopFd = open(loop.c_str(), O_RDONLY);
        if (node && node->openWithFlags(O_RDONLY) && fd >= 0 && loopFd >= 0) {
            std::vector<unsigned char> buf(kChunk);
            auto passFd = [&](int from) {
                auto t0 = std::chrono::steady_clock::now();
                for (std::size_t off = 0; off < kImageBytes; off += kChunk)
                    if (pread(from, buf.data(), kChunk, static_cast<off_t>(off)) != static_cast<ssize_t>(kChunk))
                        return -1.0;
                return seconds(std::chrono::steady_clock::now() - t0);
            };
            auto passPread = [&] { return passFd(fd); };
            auto passNode = [&] {
                auto t0 = std::chrono::steady_clock::now();
                for (std::size_t off = 0; off < kImageBytes; off += kChunk) {
                    auto d = node->readFromOffset(static_cast<std::int64_t>(off), kChunk);
                    if (!d || d->size() != kChunk) return -1.0;
                }
                return seconds(std::chrono::steady_clock::now() - t0);
            };
            double mib = static_cast<double>(kImageBytes) / (1 << 20);
            for (bool cold : {true, false}) {
                double best[3] = {1e9, 1e9, 1e9};
                // Each round runs the three passes in another order, so that
                // none of them always follows the same one; the best pass of
                // each kind counts. Hot: round 0 only fills the caches.
                const int rounds = cold ? kColdRounds : kHotRounds;
                for (int round = 0; round <= rounds; ++round) {
                    double t[3];
                    for (int k = 0; k < 3; ++k) {
                        const int which = (k + round) % 3;
                        if (cold) dropCaches(fd, loop);
                        t[which] = which == 0 ? passPread() : which == 1 ? passNode() : passFd(loopFd);
                        if (t[which] < 0) return 1;
                    }
                    if (round > 0 || cold)
                        for (int k = 0; k < 3; ++k) best[k] = std::min(best[k], t[k]);
                }
                const char* what = cold ? "cold" : "hot";
                std::printf("%-4s direct pread:      %8.1f MiB/s\n", what, mib / best[0]);
                std::printf("%-4s through ZKDevNode: %8.1f MiB/s\n", what, mib / best[1]);
                std::printf("%-4s ratio (ZKDevNode / pread): %.3f (goal >= 0.8)\n", what, best[0] / best[1]);
                std::printf("%-4s loop device pread:  %8.1f MiB/s (no server)\n", what, mib / best[2]);
                std::printf("%-4s ratio (ZKDevNode / loop device pread): %.3f\n", what, best[2] / best[1]);
            }
            std::printf("reads through ZKDevNode went %s\n",
                        node->usesReadDescriptor()     ? "through a read-only descriptor of the device"
                        : node->usesSharedReadBuffer() ? "through the shared read buffer"
                                                       : "in the answers");
            rc = 0;
            node->terminateAccess();
        } else {
            std::fprintf(stderr, "bench_devnode_read: no accessor for %s\n", loop.c_str());
        }
        if (fd >= 0) close(fd);
        if (loopFd >= 0) close(loopFd);
    } else {
        std::fprintf(stderr, "bench_devnode_read: the server could not attach the image\n");
    }
    // The server detaches what it attached when told to end.
    zk::ZKDevNodeAccessFactory::exitBackend();
    int pid = zk::ZKDevNodeAccessFactory::launchedServerPid();
    if (pid > 0) waitpid(pid, nullptr, 0);
    unlink(image.c_str());
    rmdir(dir.c_str());
    return rc;
}
