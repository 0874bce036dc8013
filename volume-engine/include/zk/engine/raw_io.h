// Raw device access: the engine's only gate to a volume's sectors.
//
// Devices are opened into a descriptor table (RawDisks) owned by the run's
// state; a descriptor is a plain int above 0 that names a BlockSource. Sectors
// are 512 bytes, numbered by unsigned 64-bit values from the first byte of the
// source; results are the codes below, and each failure writes one line to
// the run's diagnostic sink (standard error by default).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zk/engine/block_source.h"
#include "zk/engine/diag.h"

namespace zk::engine {

// Result codes of the raw sector functions.
constexpr int kRawOK = 0;
constexpr int kRawNoPath = -1;       // path missing, open failed, or refused for writing
constexpr int kRawBadMode = -2;      // open mode other than 1, 3, 4
constexpr int kRawSeekFailed = -3;
constexpr int kRawSystemError = -4;
constexpr int kRawNothing = -5;      // zero bytes moved
constexpr int kRawShort = -6;        // fewer bytes than asked (or a bad native block size)

// Open modes.
constexpr int kOpenReadOnly = 1;
constexpr int kOpenReadWrite = 3;
constexpr int kOpenReadWriteShared = 4;

// Largest sector count of one raw transfer; callers chunk larger runs.
constexpr int32_t kMaxRawSectors = 1 << 22;  // 2 GiB

struct MountRecord {
    std::string mountPoint;
    std::string device;        // mounted-from source (a device path for block file systems)
    std::string fsType;
    uint64_t deviceNumber = 0; // st_rdev form of "major:minor"
    std::string kernelName;    // block device behind the mount ("loop0p1"), "" when none
};

class RawDisks {
public:
    RawDisks() = default;
    RawDisks(const RawDisks&) = delete;
    RawDisks& operator=(const RawDisks&) = delete;
    ~RawDisks();

    // Where diagnostic lines go (null: standard error).
    void setDiagSink(const DiagSink* sink) { m_sink = sink; }
    const DiagSink* diagSink() const { return m_sink; }

    // Registers a window of a path (a partition inside an image file): every
    // later open of that exact path sees the bytes [offset, offset+length).
    void setWindow(const std::string& path, uint64_t offset, uint64_t length);

    // Tests replace how a path becomes a source (for example to wrap it in a
    // FaultBlockSource). The default opens a FileBlockSource.
    using Opener = std::function<std::unique_ptr<BlockSource>(const std::string& path,
                                                              const FileBlockSource::Options&)>;
    void setOpener(Opener opener) { m_opener = std::move(opener); }

    // The mount table consulted before a device is opened for writing
    // (default /proc/self/mountinfo).
    void setMountInfoPath(std::string path) { m_mountInfoPath = std::move(path); }
    const std::string& mountInfoPath() const { return m_mountInfoPath; }

    // Puts a source in the table: its descriptor (> 0).
    int attach(std::unique_ptr<BlockSource> source);
    BlockSource* source(int fd) const;
    // Takes a source out of the table without closing it.
    std::unique_ptr<BlockSource> detach(int fd);
    size_t openCount() const { return m_sources.size(); }

    std::unique_ptr<BlockSource> openPath(const std::string& path,
                                          FileBlockSource::Options options);

private:
    friend int FlushAll(RawDisks& disks);
    const DiagSink* m_sink = nullptr;
    std::map<int, std::unique_ptr<BlockSource>> m_sources;
    std::map<std::string, std::pair<uint64_t, uint64_t>> m_windows;
    Opener m_opener;
    std::string m_mountInfoPath = "/proc/self/mountinfo";
    int m_next = 3;
};

// Opens a device node or image: the descriptor (> 0), -1 when the path does
// not exist, cannot be opened, or is a mounted device asked for writing; -2
// for a mode other than 1, 3 or 4. The flag has no effect (kept for callers).
int OpenRawDiskFile(RawDisks& disks, const std::string& path, int mode, uint8_t flag = 0);

// Flushes and closes: 0, nothing for fd <= 0; -4 when the final flush or the
// close failed (the descriptor is released all the same).
int CloseDisk(RawDisks& disks, int fd, uint8_t flag = 0);

// Flushes every open source of the table: 0, or -4 when one failed.
int FlushAll(RawDisks& disks);

// Size in 512-byte sectors and the native block size: 0 or an errno value.
int GetDriveSize(RawDisks& disks, int fd, uint64_t& sectorCount, uint32_t& blockSize);

// One positioned transfer of count x 512 bytes at sector x 512: 0, -4, -5, -6.
int ReadRawBlock(RawDisks& disks, int fd, void* buffer, uint64_t sector, int32_t count);
int WriteRawBlock(RawDisks& disks, int fd, const void* buffer, uint64_t sector, int32_t count);

// Positioned read that reports what happened: 0, -3 (offset not reachable),
// -4, -5, -6.
int SeekRawBlock(RawDisks& disks, int fd, void* buffer, uint64_t sector, int32_t count);

// Reads 512-byte sectors from a source with a larger native block (at most
// 8192 bytes): 0, -3, -4, -5, -6 (also for a native block of 0 or above 8192).
int ReadCDBlock(RawDisks& disks, int fd, void* buffer, uint64_t sector, int32_t count);
int SeekCDBlock(RawDisks& disks, int fd, void* buffer, uint64_t sector, int32_t count);

// Raw name of a device path: the text before the last "/", "/r", the rest;
// with wholeDisk the result is cut at its last letter "s". 0, or -1 when the
// path has no "/" or the result does not fit dstSize (destination untouched).
int SetRawString(char* dst, size_t dstSize, const char* path, uint8_t wholeDisk);

// The mount table (mountinfo format). 0, or -1 when it cannot be read.
int GetMountedVolumes(const std::string& mountInfoPath, std::vector<MountRecord>& out);
// Mount point of the volume mounted from devicePath (same path, or the same
// block device number; for an image file, a loop device that reads it), or ""
// when none.
std::string GetVolumeMountOnPoint(const std::string& mountInfoPath, const std::string& devicePath);
// Mount point of the first volume whose device path begins with the prefix.
std::string GetVolumeOnDrive(const std::string& mountInfoPath, const std::string& devicePrefix);
// Device of the first volume whose mount point ends with the suffix.
std::string GetVolumeMountPoint(const std::string& mountInfoPath, const std::string& suffix);

struct DriveProbeRec {
    std::string devicePath;
    std::string volumeName;
    int16_t probeStatus = 0;
};
// 0 with probeStatus 0 when mounted; 0 with probeStatus -98 when it exists
// but is not mounted; -99 when it cannot be opened.
int DoCheckForDevEntry(RawDisks& disks, DriveProbeRec& rec);

// Runs a program (argument vector, no shell) and discards its output: 0, 13
// when it cannot be started, 14 when it ends with a non-zero status.
int DoPipedCommand(const std::vector<std::string>& argv);
// The same, collecting at most maxBytes of output (the rest is read and
// dropped); a final line break is removed on success.
int SendPipedCommand(const std::vector<std::string>& argv, std::string& text,
                     size_t maxBytes = 1 << 20);

} // namespace zk::engine
