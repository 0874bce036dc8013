// A stand-in for the application's side of the progress exchange in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zk/engine/engine_state.h"

// Plays the application: reads every Out record the tool writes and
// answers it (by rename, so the tool never sees a half-written reply).
class Responder {
public:
    // answer: the reply to every record; decision: the reply to a record
    // that awaits the user's decision (its fifth field 1).
    Responder(const std::string& folder, char answer = 'H', char decision = 'H')
        : m_folder(folder), m_answer(answer), m_decision(decision)
    {
        m_thread = std::thread([this] { loop(); });
    }
    ~Responder() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::vector<std::string> records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    // The display record as it was when the decision was asked for.
    std::string display()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_display;
    }

private:
    void loop()
    {
        const std::string out = m_folder + "/out", in = m_folder + "/in";
        // Every record is written by rename: a new version of the Out file
        // is a new file. Each version is answered once, so a record still
        // lying there after the tool took its reply is not answered again.
        struct Version {
            ino_t ino = 0;
            long sec = 0, nsec = 0;
            bool operator==(const Version&) const = default;
        } last;
        while (!m_stop) {
            // The version and the text from one open file.
            const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat sb {};
            // A file the tool has unlinked meanwhile (its reply taken) is
            // past: unlinking changes its ctime, not its record.
            if (fd >= 0 && ::fstat(fd, &sb) == 0 && sb.st_nlink > 0) {
                const Version now{sb.st_ino, long(sb.st_ctim.tv_sec), long(sb.st_ctim.tv_nsec)};
                std::string text;
                char buf[256];
                for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                    text.append(buf, size_t(n));
                ::close(fd);
                if (!(now == last) && !text.empty() && !std::filesystem::exists(in)) {
                    last = now;
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_records.push_back(text);
                        if (awaitsDecision(text)) {
                            std::ifstream d(m_folder + "/display", std::ios::binary);
                            m_display.assign(std::istreambuf_iterator<char>(d), {});
                        }
                    }
                    std::ofstream(m_folder + "/.in.tmp", std::ios::binary)
                        << (awaitsDecision(text) ? m_decision : m_answer);
                    std::filesystem::rename(m_folder + "/.in.tmp", in);
                }
            } else if (fd >= 0) {
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    static bool awaitsDecision(const std::string& record)
    {
        std::vector<std::string> fields(1);
        for (char c : record) {
            if (c == '|')
                fields.emplace_back();
            else
                fields.back() += c;
        }
        return fields.size() == 6 && fields[4] == "1";
    }
    std::string m_folder;
    char m_answer;
    char m_decision;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_records;
    std::string m_display;
};

// Counts the opens of a run that ask for writing.
inline void countWritableOpens(zk::engine::EngineState& st, int& writableOpens)
{
    st.disks.setOpener([&writableOpens](const std::string& path,
                                        const zk::engine::FileBlockSource::Options& o)
                           -> std::unique_ptr<zk::engine::BlockSource> {
        writableOpens += o.writable;
        return zk::engine::FileBlockSource::open(path, o);
    });
}

// The run's exchange files in a private folder, replies looked for every tick.
inline std::string configureTestExchange(zk::engine::EngineState& st, const std::string& folder)
{
    ::chmod(folder.c_str(), 0700);
    const std::string why = st.exchange.configure(folder + "/in", folder + "/out", folder + "/d", ::getuid());
    st.exchange.setAnswerWait(300, 1);
    return why;
}
