// The directory tool against the system checker, in one run on the same
// hfsfix volumes (10k, 100k and 1M files by default; other counts as
// arguments, ZK_BENCH_REPEAT runs per figure, best counts):
//   - `Catwright IMAGE 0 IN OUT DISPLAY` (full rebuild, approved with "H")
//     against `fsck.hfsplus -f -y -r` (catalog rebuild), or against
//     `fsck.hfsplus -f -n` where that rebuild fails or crashes;
//   - `catwright-fn 0 IMAGE IN OUT DISPLAY` (volume structures test) against
//     `fsck.hfsplus -f -n`.
// Every run is a child at the weakest scheduling priority (the level the
// tool sets for itself), on a fresh copy of the volume whose pages are in the
// page cache. The tool's engine time leaves out every wait for an answer: a
// responder here watches the exchange folder (inotify), answers each Out
// record at once and sums the spans from a record's arrival to its removal
// (the tool removes it once it has read the answer). Peak RSS is the child's
// (wait4). Ratios are given of wall (engine) times and of CPU times: on a busy
// machine a process at the lowest priority waits for the processor, so the
// load average is printed with them. Goals: rebuild <= 0.5x fsck's rebuild
// (<= 1x its check where the rebuild fails), check <= 1x, peak RSS <= 2x the
// catalog file, and no worse than linear growth from 100k to 1M files. After
// each rebuild the volume is checked with fsck.hfsplus -f -n (not timed).
// ZK_BENCH_KEEP names a folder where the volumes are kept for later runs.
// Needs root (as the tool does).
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/TempDir.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/hfs_format.h"
#include "zk/SystemPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::uint32_t kFilesPerFolder = 1000;
constexpr int kLowestPriority = 19;
constexpr int kRunLimitSeconds = 3600;

// A volume of `files` files in folders of 1000: names of 12 characters,
// every 8th file with 1 to 6000 bytes, every 1000th with 80 KiB in 12
// pieces (overflow extents), the rest empty. 8 KiB catalog nodes.
hfsfix::Manifest benchManifest(std::uint32_t files)
{
    hfsfix::Manifest m;
    m.volumeName = "Bench";
    m.blockSize = 4096;
    m.catalogNodeSize = 8192;
    std::uint64_t dataBytes = 0;
    auto& entries = m.entries();
    entries.reserve(files + files / kFilesPerFolder + 1);
    char name[64];
    // Entries go in directly, parents first: the builder checks names and
    // parents itself, and the manifest's own path lookups are made for small
    // fixtures.
    for (std::uint32_t i = 0; i < files; ++i) {
        if (i % kFilesPerFolder == 0) {
            hfsfix::Entry folder;
            std::snprintf(name, sizeof name, "/d%05u", i / kFilesPerFolder);
            folder.path = name;
            folder.folder = true;
            entries.push_back(std::move(folder));
        }
        hfsfix::Entry file;
        std::snprintf(name, sizeof name, "/d%05u/f%07u.dat", i / kFilesPerFolder, i);
        file.path = name;
        if (i % 1000 == 999) {
            file.data = hfsfix::pattern(i, 80 * 1024);
            file.dataPlacement.fragments = 12;
        } else if (i % 8 == 7) {
            file.data = hfsfix::pattern(i, 1 + (i * 37u) % 6000);
        }
        dataBytes += (file.data.size() + 4095) / 4096 * 4096 + (file.dataPlacement.fragments ? 12 * 4096 : 0);
        entries.push_back(std::move(file));
    }
    // Catalog: about 330 bytes of records a file with a quarter more room;
    // as much again free (fsck.hfsplus -r builds its new catalog in free
    // space and stops with "Disk full error" without), and the rest of the
    // volume's structures.
    m.sizeBytes = dataBytes + std::uint64_t(files) * 450 * 2 + (std::uint64_t(64) << 20);
    return m;
}

struct Volume {
    std::uint32_t files = 0;
    std::string pristine;
    std::uint64_t imageBytes = 0;
    std::uint64_t catalogBytes = 0;
};

std::optional<std::uint64_t> catalogSize(const std::string& image)
{
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    zk::engine::HFSPlusVolumeHeader vh{};
    const bool ok = ::pread(fd, &vh, sizeof vh, 1024) == static_cast<ssize_t>(sizeof vh);
    ::close(fd);
    if (!ok || !zk::engine::DoByteSwap(zk::engine::kSwapVolumeHeader, &vh, sizeof vh))
        return std::nullopt;
    return vh.catalogFile.logicalSize;
}

// Copies the pristine image to `to` in the kernel (no buffer here, so this
// process stays small: a child's peak RSS starts from its parent's), then
// writes it through, so the run finds its pages in the cache and no
// write-back of the copy is pending.
bool freshCopy(const std::string& from, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    struct stat st {};
    ok = ok && ::fstat(in, &st) == 0;
    for (off_t left = ok ? st.st_size : 0; ok && left > 0;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t(left), 0);
        ok = n > 0;
        left -= n;
    }
    ok = ok && ::fsync(out) == 0 && ::posix_fadvise(out, 0, 0, POSIX_FADV_WILLNEED) == 0;
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    return ok;
}

// The last line a run printed (what a failing fsck.hfsplus said).
std::string lastLine(const std::string& log)
{
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buf[4096];
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t from = size > off_t(sizeof buf) ? size - off_t(sizeof buf) : 0;
    const ssize_t n = ::pread(fd, buf, sizeof buf, from);
    ::close(fd);
    std::string text(buf, n > 0 ? std::size_t(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

struct Sample {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // when it exited
    int signal = 0;     // when a signal ended it
    double wall = 0;    // fork to reaping
    double waits = 0;   // spent waiting for the responder's answers
    double cpu = 0;     // user + system
    long peakRssKiB = 0;
    int records = 0;
    bool decisionAsked = false;
    std::string lastRecord;

    double engine() const { return wall - waits; }
    bool exitedWith(int code) const { return signal == 0 && !timedOut && exitCode == code; }
    std::string status() const
    {
        if (!started)
            return "did not start";
        if (timedOut)
            return "ran out of time";
        if (signal)
            return std::string("crashed (") + strsignal(signal) + ")";
        return "exit " + std::to_string(exitCode);
    }
};

bool readText(const std::string& path, std::string& text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0)
        return false;
    text.assign(buf, std::size_t(n));
    return true;
}

void reply(const std::string& folder, char answer)
{
    const std::string tmp = folder + "/.reply", in = folder + "/in";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool ok = ::write(fd, &answer, 1) == 1;
    ::close(fd);
    if (ok)
        ::rename(tmp.c_str(), in.c_str());
}

// Runs argv as a child at the lowest priority, its output in `log`. With an
// exchange folder, plays the application: answers every Out record with "H"
// as soon as it appears and times the tool's waits.
Sample runChild(const std::vector<std::string>& argv, const std::string& log,
                const std::string& exchange = {})
{
    Sample s;
    int ino = -1;
    if (!exchange.empty()) {
        ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (ino < 0 || ::inotify_add_watch(ino, exchange.c_str(), IN_MOVED_TO | IN_DELETE) < 0) {
            if (ino >= 0)
                ::close(ino);
            return s;
        }
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (ino >= 0)
            ::close(ino);
        return s;
    }
    if (pid == 0) {
        ::setpriority(PRIO_PROCESS, 0, kLowestPriority);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    s.started = true;
    // The child's end wakes the wait below at once (no polling delay in the
    // wall times); without a pidfd, every 5 ms.
    const int childFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    Clock::time_point outSince = start;
    bool outPending = false;
    const Clock::time_point deadline = start + std::chrono::seconds(kRunLimitSeconds);
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (Clock::now() > deadline && !s.timedOut) {
            ::kill(pid, SIGKILL);
            s.timedOut = true;
        }
        pollfd p[2] = {{ino, POLLIN, 0}, {childFd, POLLIN, 0}};
        if (::poll(p, 2, childFd >= 0 ? 1000 : 5) <= 0 || !(p[0].revents & POLLIN))
            continue;
        alignas(inotify_event) char buf[4096];
        const ssize_t n = ::read(ino, buf, sizeof buf);
        const Clock::time_point now = Clock::now();
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->len == 0 || std::strcmp(ev->name, "out") != 0)
                continue;
            if (ev->mask & IN_MOVED_TO) {
                outSince = now;
                outPending = true;
                std::string text;
                if (readText(exchange + "/out", text)) {
                    ++s.records;
                    s.lastRecord = text;
                    // Fifth field 1: the tool awaits the decision.
                    int bars = 0;
                    std::size_t i = 0;
                    for (; i < text.size() && bars < 4; ++i)
                        bars += text[i] == '|';
                    if (bars == 4 && i < text.size() && text[i] == '1')
                        s.decisionAsked = true;
                }
                reply(exchange, 'H');
            } else if ((ev->mask & IN_DELETE) && outPending) {
                s.waits += seconds(now - outSince);
                outPending = false;
            }
        }
    }
    s.wall = seconds(Clock::now() - start);
    if (childFd >= 0)
        ::close(childFd);
    if (outPending)
        s.waits += seconds(Clock::now() - outSince);
    if (ino >= 0)
        ::close(ino);
    s.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    s.peakRssKiB = usage.ru_maxrss;
    if (WIFEXITED(status))
        s.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status) && !s.timedOut)
        s.signal = WTERMSIG(status);
    return s;
}

// A fresh exchange folder for one run of the tool (private, emptied).
std::string exchangeFolder(const std::string& base)
{
    const std::string folder = base + "/exchange";
    for (const char* name : {"in", "out", "display", ".reply"})
        ::unlink((folder + "/" + name).c_str());
    ::mkdir(folder.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    return folder;
}

// The best of the rounds: the shortest engine (wall) time and, apart, the
// least CPU time.
struct Best {
    Sample sample;
    double cpu = 0;
    bool any = false;
    void take(const Sample& s)
    {
        if (!any || s.engine() < sample.engine())
            sample = s;
        cpu = any ? std::min(cpu, s.cpu) : s.cpu;
        any = true;
    }
};

std::string mib(std::uint64_t bytes)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / (1 << 20));
    return buf;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The system's load over the last minute: wall times at the lowest priority
// mean little on a busy machine, CPU times still do.
std::string loadAverage()
{
    std::string text;
    if (!readText(zk::SystemPaths::procRoot() + "/loadavg", text))
        return "?";
    return text.substr(0, text.find(' '));
}

struct Figures {
    std::uint32_t files = 0;
    double rebuild = 0, check = 0;  // ratios
    double cpuRebuild = 0, cpuCheck = 0;  // ratios of CPU times
    double toolRebuild = 0, toolCheck = 0, cpuToolRebuild = 0, cpuToolCheck = 0;  // seconds
};

} // namespace

int main(int argc, char** argv)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_catwright: needs root (the tool runs as root)\n");
        return 1;
    }
    std::vector<std::uint32_t> counts;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[i], &end, 10);
        if (!end || *end || n == 0 || n > 4000000) {
            std::fprintf(stderr, "usage: bench_catwright [FILE-COUNT ...]  (1 to 4000000)\n");
            return 64;
        }
        counts.push_back(std::uint32_t(n));
    }
    if (counts.empty())
        counts = {10000, 100000, 1000000};
    int repeat = 3;
    bool repeatGiven = false;
    if (const char* r = std::getenv("ZK_BENCH_REPEAT"); r && std::atoi(r) > 0) {
        repeat = std::min(std::atoi(r), 20);
        repeatGiven = true;
    }

    // ZK_BENCH_KEEP: a folder where the volumes are kept and found again
    // by later runs (building the 1M-file volume takes a while).
    std::string keep;
    if (const char* k = std::getenv("ZK_BENCH_KEEP"); k && *k)
        keep = k;
    testkit::TempDir dir("zkbench-catwright");
    const std::string base = dir.path(), work = base + "/work.img";
    std::vector<Figures> all;
    int rc = 0;
    std::printf("bench_catwright: best of %d runs (1 from 500000 files unless ZK_BENCH_REPEAT), every run at "
                "nice %d on a cached fresh copy\n",
                repeat, kLowestPriority);
    const Sample idle = runChild({"true"}, base + "/run.log");
    std::printf("peak RSS of a child that does nothing: %s (in every figure below)\n",
                mib(std::uint64_t(idle.peakRssKiB) * 1024).c_str());
    for (std::uint32_t files : counts) {
        Volume vol;
        vol.files = files;
        vol.pristine = (keep.empty() ? base : keep) + "/vol-" + std::to_string(files) + ".img";
        const Clock::time_point t0 = Clock::now();
        struct stat kept {};
        const bool reuse = !keep.empty() && ::stat(vol.pristine.c_str(), &kept) == 0;
        // Built in a child, whose memory goes with it: this process stays
        // small, and so does the peak RSS its children start from.
        if (!reuse) {
            std::fflush(stdout);
            const pid_t builder = ::fork();
            if (builder == 0) {
                try {
                    hfsfix::build(benchManifest(files), vol.pristine);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "bench_catwright: building %u files: %s\n", files, e.what());
                    ::_exit(1);
                }
                ::_exit(0);
            }
            int built = 0;
            if (builder < 0 || ::waitpid(builder, &built, 0) != builder || !WIFEXITED(built) ||
                WEXITSTATUS(built) != 0)
                return 1;
        }
        struct stat st {};
        vol.imageBytes = ::stat(vol.pristine.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
        vol.catalogBytes = catalogSize(vol.pristine).value_or(0);
        std::printf("\n== %u files: image %s, catalog file %s (%s in %.1f s)\n", files,
                    mib(vol.imageBytes).c_str(), mib(vol.catalogBytes).c_str(), reuse ? "kept from an earlier run" : "built",
                    seconds(Clock::now() - t0));
        std::fflush(stdout);

        const std::string log = base + "/run.log";
        Best fsckRebuild, fsckCheck, toolRebuild, toolCheck;
        bool rebuildClean = true, toolFailed = false;
        std::string fsckRebuildSaid;
        // One round for the largest volumes unless ZK_BENCH_REPEAT says otherwise.
        const int rounds = files >= 500000 && !repeatGiven ? 1 : repeat;
        for (int round = 0; round < rounds; ++round) {
            if (!freshCopy(vol.pristine, work))
                return 1;
            const Sample r = runChild({"fsck.hfsplus", "-f", "-y", "-r", work}, log);
            if (!r.exitedWith(0))
                fsckRebuildSaid = lastLine(log);
            fsckRebuild.take(r);

            if (!freshCopy(vol.pristine, work))
                return 1;
            fsckCheck.take(runChild({"fsck.hfsplus", "-f", "-n", work}, log));

            std::string ex = exchangeFolder(base);
            Sample check = runChild({CATWRIGHT_FN_EXE, "0", work, ex + "/in", ex + "/out", ex + "/display"},
                                    log, ex);
            toolFailed |= !check.exitedWith(0);
            toolCheck.take(check);

            ex = exchangeFolder(base);
            Sample rebuild = runChild({CATWRIGHT_EXE, work, "0", ex + "/in", ex + "/out", ex + "/display"},
                                      log, ex);
            toolFailed |= !rebuild.exitedWith(0) || !rebuild.decisionAsked;
            toolRebuild.take(rebuild);
            // The rebuilt volume must check clean (not timed).
            Sample after = runChild({"fsck.hfsplus", "-f", "-n", work}, log);
            rebuildClean &= after.exitedWith(0);
        }

        const Sample& fr = fsckRebuild.sample;
        const Sample& fc = fsckCheck.sample;
        const Sample& tr = toolRebuild.sample;
        const Sample& tc = toolCheck.sample;
        auto line = [](const char* what, const Best& b, bool tool) {
            const Sample& s = b.sample;
            std::printf("  %-32s %8.3f s  cpu %8.3f s  peak RSS %10s  %s", what, tool ? s.engine() : s.wall, b.cpu,
                        mib(std::uint64_t(s.peakRssKiB) * 1024).c_str(), s.status().c_str());
            if (tool)
                std::printf(" (%d records, %.3f s waiting for answers left out)", s.records, s.waits);
            std::printf("\n");
        };
        line("fsck.hfsplus -f -y -r", fsckRebuild, false);
        line("fsck.hfsplus -f -n", fsckCheck, false);
        line("Catwright mode 0 (engine)", toolRebuild, true);
        line("catwright-fn 0 (engine)", toolCheck, true);
        std::printf("  load average %s\n", loadAverage().c_str());
        if (toolFailed)
            std::printf("  the tool FAILED a run: last record \"%s\"\n", tr.lastRecord.c_str());
        std::printf("  rebuilt volume checks clean with fsck.hfsplus -f -n: %s\n", rebuildClean ? "yes" : "NO");

        Figures f;
        f.files = files;
        f.toolRebuild = tr.engine();
        f.toolCheck = tc.engine();
        f.cpuToolRebuild = toolRebuild.cpu;
        f.cpuToolCheck = toolCheck.cpu;
        const bool fsckRebuilt = fr.exitedWith(0) && fsckRebuildSaid.empty();
        const Best& against = fsckRebuilt ? fsckRebuild : fsckCheck;
        const double goal = fsckRebuilt ? 0.5 : 1.0;
        if (!fsckRebuilt)
            std::printf("  fsck.hfsplus -f -y -r failed (%s: \"%s\"): the rebuild is compared with its check\n",
                        fr.status().c_str(), fsckRebuildSaid.c_str());
        f.rebuild = tr.engine() / against.sample.wall;
        f.cpuRebuild = toolRebuild.cpu / against.cpu;
        std::printf("  rebuild ratio (Catwright / fsck %s): wall %.3f, cpu %.3f  (goal <= %.1f: wall %s, cpu %s)\n",
                    fsckRebuilt ? "-r" : "-n", f.rebuild, f.cpuRebuild, goal, verdict(f.rebuild <= goal),
                    verdict(f.cpuRebuild <= goal));
        f.check = tc.engine() / fc.wall;
        f.cpuCheck = toolCheck.cpu / fsckCheck.cpu;
        std::printf("  check ratio (catwright-fn 0 / fsck -n): wall %.3f, cpu %.3f  (goal <= 1: wall %s, cpu %s)\n",
                    f.check, f.cpuCheck, verdict(f.check <= 1.0), verdict(f.cpuCheck <= 1.0));
        const double cat = double(vol.catalogBytes);
        const double rssRebuild = double(tr.peakRssKiB) * 1024 / cat, rssCheck = double(tc.peakRssKiB) * 1024 / cat;
        std::printf("  peak RSS / catalog file: rebuild %.2f, check %.2f  (goal <= 2: %s)\n", rssRebuild, rssCheck,
                    verdict(rssRebuild <= 2 && rssCheck <= 2));
        all.push_back(f);
        if (toolFailed || !rebuildClean)
            rc = 1;
        std::fflush(stdout);
        if (keep.empty())
            ::unlink(vol.pristine.c_str());
        ::unlink(work.c_str());
    }

    // Growth between the last two counts (100k to 1M files by default):
    // time factor against file factor.
    if (all.size() >= 2) {
        const Figures& a = all[all.size() - 2];
        const Figures& b = all.back();
        const double n = double(b.files) / a.files;
        std::printf("\n== growth from %u to %u files (x%.1f files)\n", a.files, b.files, n);
        auto growth = [n](const char* what, double from, double to, double cpuFrom, double cpuTo) {
            const double g = to / from, c = cpuTo / cpuFrom;
            std::printf("  %-18s wall x%.2f (%.2f of linear), cpu x%.2f (%.2f of linear)  (goal no worse than "
                        "linear: wall %s, cpu %s)\n",
                        what, g, g / n, c, c / n, verdict(g <= n), verdict(c <= n));
        };
        growth("Catwright mode 0", a.toolRebuild, b.toolRebuild, a.cpuToolRebuild, b.cpuToolRebuild);
        growth("catwright-fn 0", a.toolCheck, b.toolCheck, a.cpuToolCheck, b.cpuToolCheck);
    }
    return rc;
}
