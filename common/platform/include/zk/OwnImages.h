// The list of disk images this system attached itself. The device registry
// counts their loop devices as real disks; loop devices attached by anyone
// else stay disk images.
//
// The list is SystemPaths::path("/run/corvane-images"), one line an image:
// "<loop device kernel name>\t<canonical image path>". The attacher (a root
// tool) writes it; the application reads it as an ordinary user, which is
// why the list sits in the world-readable /run (mode 0644, only root can
// write there) and not in the root-only run folder. Writers serialise on
// flock() of a lock file in SystemPaths::rootRunDir() and replace the list
// atomically: a new file next to it (O_EXCL|O_NOFOLLOW), then rename().
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zk {

struct OwnImage {
    std::string device; // kernel name of the loop device ("loop3")
    std::string image;  // canonical path of the image file
    bool operator==(const OwnImage&) const = default;
};

namespace ownimages {

std::string listPath();

// The text form; lines that are not "<name>\t/<path>" are skipped.
std::vector<OwnImage> parse(std::string_view text);
std::string format(const std::vector<OwnImage>& list);

// The list as it is now; empty when there is none, or when the file is not a
// regular file owned by root or by the effective user.
std::vector<OwnImage> read();

// Whether the loop device `device` holding `image` is on the list.
bool listed(std::string_view device, std::string_view image);

// Adds an image (replacing any entry of the same device) or drops the
// entries of a device. Every write also drops the entries whose loop device
// no longer holds their image (a device let go by another tool or a crash).
// After adding, the kernel is asked for a change event of the device, so a
// registry that scanned it before it was listed looks again. False with a
// reason when the list cannot be locked or written.
bool add(const OwnImage& entry, std::string* error = nullptr);
bool remove(std::string_view device, std::string* error = nullptr);

} // namespace ownimages
} // namespace zk
