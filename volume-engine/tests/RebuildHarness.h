// Shared harness of the rebuild tests: a block source that fails one write,
// a responder that plays the application at the approval wait, one driver run
// over an image file, and the fixture volumes the driver tests use.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "hfsfix/Manifest.h"
#include "zk/engine/block_source.h"
#include "zk/engine/commit.h"
#include "zk/engine/engine_state.h"
#include "zk/engine/rebuild_sequence.h"
#include "zk/engine/tree_rebuild.h"

namespace enginetest {

using zk::engine::BlockSource;

// Fails the n-th write it sees (counting from 0), or drops it silently.
class NthWriteSource : public BlockSource {
public:
    NthWriteSource(std::unique_ptr<BlockSource> inner, int failAt, bool silent)
        : m_inner(std::move(inner)), m_failAt(failAt), m_silent(silent)
    {
    }
    ssize_t readAt(void* b, size_t n, uint64_t o) override { return m_inner->readAt(b, n, o); }
    ssize_t writeAt(const void* b, size_t n, uint64_t o) override
    {
        if (m_writes++ == m_failAt) {
            if (m_silent)
                return ssize_t(n);
            errno = EIO;
            return -1;
        }
        return m_inner->writeAt(b, n, o);
    }
    int flush() override { return m_inner->flush(); }
    int close() override { return m_inner->close(); }
    int size(uint64_t& bytes, uint32_t& nb) override { return m_inner->size(bytes, nb); }
    bool writable() const override { return m_inner->writable(); }
    std::string describe() const override { return "nth:" + m_inner->describe(); }
    int writes() const { return m_writes; }

private:
    std::unique_ptr<BlockSource> m_inner;
    int m_failAt;
    bool m_silent;
    int m_writes = 0;
};

// Plays the application: answers every Out record with "H", and the record
// that awaits the decision with `decision`.
class Responder {
public:
    Responder(const TempDir& dir, char decision, std::function<void()> atDecision = {})
        : m_dir(dir.path()), m_decision(decision), m_atDecision(std::move(atDecision))
    {
        m_thread = std::thread([this] { loop(); });
    }
    ~Responder()
    {
        m_stop = true;
        m_thread.join();
    }
    std::vector<std::string> records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    void loop();

    std::string m_dir;
    char m_decision;
    std::function<void()> m_atDecision;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_records;
    std::thread m_thread;
};

struct DriverRun {
    int16_t result = 0;
    zk::engine::CommitReport commit;
    std::vector<std::string> records;
    std::string diag;
};

// One DoRepair over the image with a responder answering `decision` at the
// approval wait; failWriteAt >= 0 fails that write of the writable device.
DriverRun runDriver(const std::string& image, char decision, int failWriteAt = -1,
                    std::function<void()> atDecision = {},
                    const zk::engine::RebuildEngines& engines = zk::engine::volumeRebuildEngines(),
                    zk::engine::EngineState* state = nullptr);

// A small volume with nested folders and files of a few sizes.
hfsfix::Manifest baseManifest();

struct Fixture {
    std::string name;
    std::function<void(hfsfix::Manifest&)> tweak;
};

// The HFS Plus fixture kinds the driver is run over.
std::vector<Fixture> fixtures();

} // namespace enginetest
