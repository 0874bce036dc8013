#include "zk/OwnImages.h"

#include "zk/DeviceNames.h"
#include "zk/DeviceRegistry.h"
#include "zk/SafeFile.h"
#include "zk/SystemPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk::ownimages {
namespace {

constexpr std::size_t kMaxListBytes = 1u << 20;

bool fail(std::string* error, const std::string& why) {
    if (error)
        *error = why + ": " + std::strerror(errno);
    return false;
}

bool plausible(const OwnImage& e) {
    return !e.device.empty() && DeviceNames::baseName(e.device) == e.device && e.device.find('\t') == std::string::npos &&
           !e.image.empty() && e.image.front() == '/' && e.image.find('\n') == std::string::npos &&
           e.image.find('\0') == std::string::npos;
}

// Takes the writers' lock, applies `change` to the list and puts the result
// in place by rename, so a reader sees either the old or the new list.
bool rewrite(const std::function<void(std::vector<OwnImage>&)>& change, std::string* error) {
    const std::string lockPath = SystemPaths::rootRunFile("corvane-images.lock");
    if (lockPath.empty()) {
        errno = EACCES;
        return fail(error, "the run folder " + SystemPaths::path("/run/corvane") + " is not usable");
    }
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock)
        return fail(error, "cannot open " + lockPath);
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return fail(error, "cannot lock " + lockPath);

    std::vector<OwnImage> list = read();
    change(list);
    // A loop device that no longer holds its image was let go behind our back.
    LinuxSysfs sysfs;
    std::erase_if(list, [&](const OwnImage& e) { return sysfs.read(e.device, "loop/backing_file") != e.image; });

    const std::string target = listPath();
    const std::string slash = target.substr(0, target.rfind('/') + 1);
    const std::string temp = slash + ".corvane-images.new";
    // A folder of a test root may still be missing; the real /run never is.
    if (::mkdir(slash.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(error, "cannot create " + slash);
    const std::string text = format(list);
    // Under the lock no other writer uses the temporary name, so whatever
    // is there is the leftover of a crashed writer and goes.
    UniqueFd out = safefile::createFresh(temp, 0644, O_WRONLY);
    if (!out)
        return fail(error, "cannot create " + temp);
    bool ok = ::fchmod(out.get(), 0644) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(out.get()) == 0;
    ok = ::close(out.release()) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return fail(error, "cannot write " + target);
    }
    return true;
}

} // namespace

std::string listPath() { return SystemPaths::path("/run/corvane-images"); }

std::vector<OwnImage> parse(std::string_view text) {
    std::vector<OwnImage> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            continue;
        OwnImage e{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
        if (plausible(e))
            out.push_back(std::move(e));
    }
    return out;
}

std::string format(const std::vector<OwnImage>& list) {
    std::string out;
    for (const OwnImage& e : list)
        if (plausible(e))
            out += e.device + "\t" + e.image + "\n";
    return out;
}

std::vector<OwnImage> read() {
    UniqueFd fd = safefile::openExisting(listPath(), O_RDONLY);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()))
        return {};
    bool complete = false;
    auto text = safefile::readUpTo(fd.get(), kMaxListBytes, &complete);
    if (!text || !complete)
        return {};
    return parse(*text);
}

bool listed(std::string_view device, std::string_view image) {
    if (device.empty() || image.empty())
        return false;
    const auto list = read();
    return std::any_of(list.begin(), list.end(),
                       [&](const OwnImage& e) { return e.device == device && e.image == image; });
}

bool add(const OwnImage& entry, std::string* error) {
    if (!plausible(entry)) {
        errno = EINVAL;
        return fail(error, "not a loop device and image path: " + entry.device + " " + entry.image);
    }
    if (!rewrite(
            [&](std::vector<OwnImage>& list) {
                std::erase_if(list, [&](const OwnImage& e) { return e.device == entry.device; });
                list.push_back(entry);
            },
            error))
        return false;
    // The device may have been scanned before it was listed. A change event
    // of it (the kernel sends one for "change" written to its uevent file)
    // makes running registries look at it again.
    const std::string uevent = SystemPaths::sysRoot() + "/class/block/" + entry.device + "/uevent";
    UniqueFd fd(::open(uevent.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd)
        [[maybe_unused]] auto n = ::write(fd.get(), "change", 6);
    return true;
}

bool remove(std::string_view device, std::string* error) {
    return rewrite([&](std::vector<OwnImage>& list) { std::erase_if(list, [&](const OwnImage& e) { return e.device == device; }); },
                   error);
}

} // namespace zk::ownimages
