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
        std::string last;
        while (!m_stop) {
            std::ifstream f(out, std::ios::binary);
            if (f) {
                std::string text((std::istreambuf_iterator<char>(f)), {});
                if (!text.empty() && !std::filesystem::exists(in)) {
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
                    // Wait until the tool has taken the reply and this record.
                    for (int i = 0; i < 5000 && !m_stop && std::filesystem::exists(out) && std::filesystem::exists(in); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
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
