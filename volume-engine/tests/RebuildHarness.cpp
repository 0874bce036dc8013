/*
 * Runs the rebuild driver the way the tests need it. runDriver gives each run its own exchange
 * folder and points the engine's exchange at the in, out and display files in it. It can wrap each
 * writable block source so that one chosen write fails, then runs DoRepair while a Responder
 * thread plays the application. The responder polls the Out file every 2 ms, keeps each new record
 * in order, and answers through In by writing a temporary file and renaming it. baseManifest and
 * fixtures describe the volumes the driver tests build.
 */
#include "RebuildHarness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hfsfix/Build.h"
#include "zk/engine/rebuild_driver.h"

namespace enginetest {

using namespace zk::engine;
namespace fs = std::filesystem;

void Responder::loop()
{
    // Inode and change time in nanoseconds of the Out file last answered; a record gets an answer
    // only when the pair read now differs from this one.
    std::pair<ino_t, int64_t> answered{0, 0};
    while (!m_stop) {
        // Each Out record is a new file (written by rename): answer each
        // once, told apart by inode and change time.
        std::string text;
        std::pair<ino_t, int64_t> inode{0, 0};
        const int fd = ::open((m_dir + "/out").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat sb {};
            char buf[128];
            // At most 128 bytes are read, so a longer record is cut at that length.
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (::fstat(fd, &sb) == 0 && n > 0) {
                // Change time folded into one number: 5 s and 20 ns give 5000000020. Together with
                // the inode, it tells a newly renamed Out file from the old one even when the text
                // repeats.
                inode = {sb.st_ino, int64_t(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec};
                text.assign(buf, size_t(n));
                // Only the first line counts; with no newline, find gives npos and the whole text
                // is kept.
                text = text.substr(0, text.find('\n'));
            }
            ::close(fd);
        }
        if (!text.empty()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The loop sees the same file many times, so a record equal to the last one kept is
            // not stored again.
            if (m_records.empty() || m_records.back() != text)
                m_records.push_back(text);
        }
        if (!text.empty() && inode != answered) {
            answered = inode;
            // A record awaits the decision when the field before its last '|' ends in '1'. For
            // "0|13|12|12|0|0" that field is "0", so the answer is 'H'.
            const bool awaiting = text.size() > 4 && text.substr(0, text.rfind('|')).back() == '1';
            // The callback runs while the driver still waits, before the answer is written. It is
            // then cleared, so only the first awaiting record calls it.
            if (awaiting && m_atDecision) {
                m_atDecision();
                m_atDecision = {};
            }
            {
                // The file is closed at the end of this scope, before the rename, so the driver
                // never opens a half-written In file.
                std::ofstream out(m_dir + "/in.tmp");
                out << (awaiting ? m_decision : 'H');
            }
            fs::rename(m_dir + "/in.tmp", m_dir + "/in");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

DriverRun runDriver(const std::string& image, char decision, int failWriteAt,
                    std::function<void()> atDecision,
                    const RebuildEngines& engines,
                    EngineState* state)
{
    // A fresh exchange folder for each run, open to its owner only, so the records of one run
    // never reach another.
    TempDir exchange("zk-rebuild-x");
    ::chmod(exchange.path().c_str(), 0700);
    DriverRun run;
    EngineState own;
    // A state passed in by the caller keeps settings made before the call, such as the disk window
    // of a volume that lies inside a larger image.
    EngineState& st = state ? *state : own;
    Captured cap;
    st.diag = cap.sink();
    // The run expects configure to answer an empty string for the in, out and display paths and
    // the current user ID.
    EXPECT_EQ(st.exchange.configure(exchange.file("in"), exchange.file("out"),
                                    exchange.file("display"), ::getuid()),
              "");
    st.exchange.setInterval(1 << 30);
    st.exchange.setAnswerWait(600, 1);
    // Only writable opens are wrapped, so NthWriteSource counts writes to that device alone;
    // read-only opens get the plain file source.
    if (failWriteAt >= 0) {
        st.disks.setOpener([failWriteAt](const std::string& path,
                                         const FileBlockSource::Options& o) -> std::unique_ptr<BlockSource> {
            auto f = FileBlockSource::open(path, o);
            if (!f)
                return nullptr;
            if (!o.writable)
                return f;
            return std::make_unique<NthWriteSource>(std::move(f), failWriteAt, false);
        });
    }
    {
        // The responder lives only as long as DoRepair. Leaving this scope joins its thread, so
        // its records are taken and the Out file reread after it has stopped.
        Responder responder(exchange, decision, std::move(atDecision));
        run.result = DoRepair(st, image, engines, &run.commit);
        run.records = responder.records();
    }
    // The last record is the one the Out file holds now, whether or not the
    // responder saw it before the run ended.
    std::ifstream last(exchange.file("out"));
    std::string line;
    // The line is appended only when it differs from the last kept record, so the final record is
    // never listed twice.
    if (std::getline(last, line) && !line.empty() && (run.records.empty() || run.records.back() != line))
        run.records.push_back(line);
    run.diag = cap.text;
    return run;
}

hfsfix::Manifest baseManifest()
{
    hfsfix::Manifest m;
    m.sizeBytes = 4 * 1024 * 1024;
    m.addFolder("/docs");
    m.addFile("/docs/a.txt", std::string("alpha"));
    m.addFile("/docs/b.bin", hfsfix::pattern(3, 30000));
    m.addFile("/top.txt", std::string("top level"));
    m.addFolder("/docs/deeper/still");
    m.addFile("/docs/deeper/still/c", hfsfix::pattern(5, 9000));
    return m;
}

std::vector<Fixture> fixtures()
{
    return {
        {"plain", [](hfsfix::Manifest&) {}},
        {"overflow", [](hfsfix::Manifest& m) {
             m.addFile("/frag", hfsfix::pattern(9, 120000)).fragments(14);
         }},
        {"hfsx", [](hfsfix::Manifest& m) {
             m.hfsx = true;
             m.addFile("/docs/Case", std::string("upper"));
             m.addFile("/docs/case", std::string("lower"));
         }},
        {"wrapped", [](hfsfix::Manifest& m) { m.wrapped = true; }},
        {"small-blocks", [](hfsfix::Manifest& m) { m.blockSize = 512; }},
        {"big-nodes", [](hfsfix::Manifest& m) {
             m.sizeBytes = 16 * 1024 * 1024;
             m.catalogNodeSize = 8192;
         }},
        {"journaled", [](hfsfix::Manifest& m) { m.journal.enabled = true; }},
    };
}

} // namespace enginetest
