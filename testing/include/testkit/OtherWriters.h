// Volumes written by other programs than ours: mkfs.hfsplus (empty HFS Plus),
// hformat + hcopy (plain HFS) and xorriso (an HFS Plus tree inside an Apple
// partition map).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct MkfsOptions {
    std::string name = "Empty";
    std::uint64_t sizeBytes = 16 * 1024 * 1024;
    bool caseSensitive = false;        // -s
    bool wrapper = false;              // -w
    std::uint32_t blockSize = 0;       // -b (0: the tool's choice)
    std::uint32_t journalBytes = 0;    // -J (0: no journal)
    // Repair with fsck.hfsplus -f -y until it checks clean: Debian's tool
    // leaves the root folder of a case-sensitive volume without the
    // HasFolderCount flag, which fsck.hfsplus reports.
    bool normalise = true;
};
// Creates (or overwrites) the image file and formats it; the error text on
// failure. What the normalising fsck runs printed goes to fsckNotes.
std::optional<std::string> mkfsHfsplus(const std::string& image, const MkfsOptions& o = {},
                                       std::string* fsckNotes = nullptr);

// A plain HFS volume from hformat with the given files copied in by hcopy
// ("/Folder/name" paths; folders are made as needed). fsck.hfsplus finds
// "Reserved fields in the catalog record have incorrect data" on what
// hformat writes; with normalise the volume is repaired with fsck.hfsplus
// -f -y until it checks clean, and what fsck printed goes to fsckNotes.
std::optional<std::string> hformatVolume(const std::string& image, std::uint64_t sizeBytes, const std::string& name,
                                         const std::map<std::string, std::vector<std::uint8_t>>& files,
                                         bool normalise = true, std::string* fsckNotes = nullptr);

struct XorrisoVolume {
    std::string image;           // the whole written image
    std::uint64_t offset = 0;    // byte offset of the HFS Plus partition (from mmls)
    std::uint64_t size = 0;      // its length in bytes
    std::string volume;          // the partition copied out and normalised with fsck.hfsplus -f -y
    std::string fsckNotes;       // what the normalising runs printed
};
// Writes the files with xorriso -as mkisofs -hfsplus into image, finds the
// HFS Plus partition with mmls, copies it to volumePath and normalises it.
std::optional<XorrisoVolume> xorrisoHfsplus(const std::string& image, const std::string& volumePath,
                                            const std::map<std::string, std::vector<std::uint8_t>>& files,
                                            std::string* error = nullptr);

} // namespace testkit
