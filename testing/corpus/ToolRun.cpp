#include "ToolRun.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace corpus {

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return {};
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Identity of a file's current version: inode and change time.
struct Stamp {
    ino_t inode = 0;
    long long seconds = 0, nanos = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_ino, static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)};
}

// Plays the application's side: polls the Out file, keeps each new record and
// answers it through a rename, so the tool never reads half a reply.
class Answerer {
public:
    Answerer(std::string folder, char answer, char decision)
        : mFolder(std::move(folder)), mAnswer(answer), mDecision(decision), mThread([this] { loop(); })
    {
    }
    ~Answerer() { finish(); }
    void finish()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
    }
    ToolOutcome take()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOutcome;
    }

private:
    void loop()
    {
        const std::string out = mFolder + "/out", in = mFolder + "/in", display = mFolder + "/display";
        while (!mStop) {
            const Stamp stamp = stampOf(out);
            const std::string text = slurp(out);
            if (!text.empty() && stampOf(out) == stamp && !fs::exists(in)) {
                const std::vector<long> f = fields(text);
                const bool deciding = f.size() == 6 && f[4] == 1;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mOutcome.records.push_back(text);
                    // The record may ask before the display record is
                    // written; the one shown is the last one there.
                    if (deciding) {
                        mOutcome.sawDecision = true;
                        if (std::string d = slurp(display); !d.empty())
                            mOutcome.display = std::move(d);
                    }
                }
                std::ofstream(mFolder + "/.reply", std::ios::binary) << (deciding ? mDecision : mAnswer);
                std::error_code ec;
                fs::rename(mFolder + "/.reply", in, ec);
                // The tool takes the reply, then removes this record at once.
                // Each record is a new file; one that still has this one's
                // inode, change time and text a second later is a new record
                // that happens to look the same (the tool waits 5 s for a
                // reply, so the second costs only time).
                for (int i = 0; i < 10000 && !mStop && fs::exists(in); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                for (int i = 0; i < 500 && !mStop && stampOf(out) == stamp && slurp(out) == text; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string mFolder;
    char mAnswer, mDecision;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    ToolOutcome mOutcome;
    std::thread mThread;
};

} // namespace

std::vector<long> fields(const std::string& record)
{
    std::vector<long> out;
    size_t start = 0;
    while (start <= record.size()) {
        size_t bar = record.find('|', start);
        if (bar == std::string::npos)
            bar = record.size();
        const std::string part = record.substr(start, bar - start);
        char* end = nullptr;
        const long v = std::strtol(part.c_str(), &end, 10);
        out.push_back(part.empty() || *end ? LONG_MIN : v);
        start = bar + 1;
    }
    return out;
}

std::vector<long> ToolOutcome::last() const
{
    return records.empty() ? std::vector<long>{} : fields(records.back());
}

ToolOutcome runWithExchange(const std::string& exe, const std::vector<std::string>& front, char answer,
                            char decision, std::chrono::seconds timeout)
{
    testkit::TempDir exchange("zk-corpus-x");
    ::chmod(exchange.path().c_str(), 0700);
    std::vector<std::string> args = front;
    args.insert(args.end(), {exchange.file("in"), exchange.file("out"), exchange.file("display")});
    Answerer answerer(exchange.path(), answer, decision);
    const zk::ProcessResult process = testkit::runTool(exe, args, timeout);
    answerer.finish();
    ToolOutcome outcome = answerer.take();
    outcome.process = process;
    return outcome;
}

} // namespace corpus
