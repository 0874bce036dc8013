// One interface under every sector the engine reads or writes: a device node
// or a plain image file (optionally a window of it, for a partition), or, in
// tests, a source that injects faults.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zk::engine {

class BlockSource {
public:
    virtual ~BlockSource() = default;

    // Positioned transfers at a byte offset of the source: the count of bytes
    // moved (0 at the end), or -1 with errno set.
    virtual ssize_t readAt(void* buffer, size_t bytes, uint64_t offset) = 0;
    virtual ssize_t writeAt(const void* buffer, size_t bytes, uint64_t offset) = 0;

    // Writes what is buffered to the medium: 0, or an errno value.
    virtual int flush() = 0;
    // Releases the source: 0, or an errno value (a failed final flush counts).
    virtual int close() = 0;

    // Size of the source in bytes and its native block size: 0, or an errno value.
    virtual int size(uint64_t& bytes, uint32_t& nativeBlockSize) = 0;

    virtual bool writable() const = 0;
    virtual std::string describe() const = 0;
};

// A device node or an image file opened by path. `offset` and `length` make a
// window of the file (a partition inside a disk image); length 0 means up to
// the end of the file.
class FileBlockSource : public BlockSource {
public:
    struct Options {
        bool writable = false;
        bool exclusive = false;     // O_EXCL on a block device: refused while mounted
        bool sharedLock = false;    // flock(LOCK_SH) after the open
        uint64_t offset = 0;
        uint64_t length = 0;
    };

    // Opens the path; nullptr with errno set on failure.
    static std::unique_ptr<FileBlockSource> open(const std::string& path, const Options& options);
    ~FileBlockSource() override;

    ssize_t readAt(void* buffer, size_t bytes, uint64_t offset) override;
    ssize_t writeAt(const void* buffer, size_t bytes, uint64_t offset) override;
    int flush() override;
    int close() override;
    int size(uint64_t& bytes, uint32_t& nativeBlockSize) override;
    bool writable() const override { return m_options.writable; }
    std::string describe() const override { return m_path; }

    int fd() const { return m_fd; }
    bool isBlockDevice() const { return m_blockDevice; }

private:
    FileBlockSource(int fd, std::string path, Options options, bool blockDevice);
    // Clips a transfer to the window; false when it starts beyond it.
    size_t clip(size_t bytes, uint64_t offset) const;

    int m_fd = -1;
    std::string m_path;
    Options m_options;
    bool m_blockDevice = false;
};

// A source in memory (a byte vector it owns).
class MemoryBlockSource : public BlockSource {
public:
    explicit MemoryBlockSource(std::vector<uint8_t> bytes, bool writable = true,
                               uint32_t nativeBlockSize = 512);
    ssize_t readAt(void* buffer, size_t bytes, uint64_t offset) override;
    ssize_t writeAt(const void* buffer, size_t bytes, uint64_t offset) override;
    int flush() override { return 0; }
    int close() override { return 0; }
    int size(uint64_t& bytes, uint32_t& nativeBlockSize) override;
    bool writable() const override { return m_writable; }
    std::string describe() const override { return "memory"; }

    std::vector<uint8_t>& bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    bool m_writable;
    uint32_t m_nativeBlockSize;
};

// A read-only view of bytes owned by someone else (they must outlive it).
// Writes are refused (EROFS) and counted.
class MemoryViewBlockSource : public BlockSource {
public:
    MemoryViewBlockSource(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}
    ssize_t readAt(void* buffer, size_t bytes, uint64_t offset) override;
    ssize_t writeAt(const void* buffer, size_t bytes, uint64_t offset) override;
    int flush() override { return 0; }
    int close() override { return 0; }
    int size(uint64_t& bytes, uint32_t& nativeBlockSize) override;
    bool writable() const override { return false; }
    std::string describe() const override { return "memory view"; }
    int writeAttempts() const { return m_writeAttempts; }

private:
    const uint8_t* m_bytes;
    size_t m_size;
    int m_writeAttempts = 0;
};

// Wraps another source and makes chosen transfers fail: a system error, a
// transfer of zero bytes, a short transfer; and failing flushes, closes or
// size queries. A rule applies to every transfer whose byte range touches
// [firstSector, lastSector] (512-byte sectors).
class FaultBlockSource : public BlockSource {
public:
    enum class Fault { Error, Zero, Short };
    enum class Op { Read, Write };
    struct Rule {
        Op op;
        uint64_t firstSector;
        uint64_t lastSector;
        Fault fault;
        int error = 5;  // EIO
    };

    explicit FaultBlockSource(std::unique_ptr<BlockSource> inner);
    void addRule(const Rule& rule) { m_rules.push_back(rule); }
    void clearRules() { m_rules.clear(); }
    void failFlush(int error) { m_flushError = error; }
    void failClose(int error) { m_closeError = error; }
    void failSize(int error) { m_sizeError = error; }
    // Reports this size instead of the inner one (native block size too).
    void overrideSize(uint64_t bytes, uint32_t nativeBlockSize)
    {
        m_sizeOverride = bytes;
        m_blockOverride = nativeBlockSize;
    }

    ssize_t readAt(void* buffer, size_t bytes, uint64_t offset) override;
    ssize_t writeAt(const void* buffer, size_t bytes, uint64_t offset) override;
    int flush() override;
    int close() override;
    int size(uint64_t& bytes, uint32_t& nativeBlockSize) override;
    bool writable() const override { return m_inner->writable(); }
    std::string describe() const override { return "fault:" + m_inner->describe(); }

    BlockSource& inner() { return *m_inner; }
    int transfers() const { return m_transfers; }

private:
    const Rule* match(Op op, size_t bytes, uint64_t offset) const;

    std::unique_ptr<BlockSource> m_inner;
    std::vector<Rule> m_rules;
    int m_flushError = 0;
    int m_closeError = 0;
    int m_sizeError = 0;
    std::optional<uint64_t> m_sizeOverride;
    uint32_t m_blockOverride = 512;
    int m_transfers = 0;
};

} // namespace zk::engine
