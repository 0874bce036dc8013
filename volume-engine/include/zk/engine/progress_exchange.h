// Progress exchange between the directory tool and the application.
//
// Three small text files in the user's private exchange folder: the Out file
// (six fields of progress, written by the tool), the In file (one letter,
// written by the application: "H" go on, "S" stop) and the DisplayRecord file
// (34 header values before and after a rebuild). The tool opens them only
// inside the folder, never through a link, and writes the Out and
// DisplayRecord files by rename, so a reader sees either the whole previous
// record or the whole new one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "zk/engine/diag.h"
#include "zk/engine/hfs_format.h"

namespace zk::engine {

// The progress and control record of a run.
struct ActionRecord {
    uint8_t keepRunning = 0;
    int16_t functionMode = 0;
    int32_t primaryStepNumber = 0;
    int32_t primaryStepCount = 0;
    int32_t progressCount = 0;
    int32_t progressLimit = 0;
    int16_t secondaryStepStringNumber = 0;
    int32_t itemCount = 0;
    int32_t itemTotal = 0;
    int16_t resultStringNumber = 0;
    int16_t errorCode = 0;
    uint8_t awaitingDecision = 0;
    std::string devicePath;  // at most 1023 bytes

    void clear() { *this = ActionRecord{}; }
};

// Header values shown before and after a rebuild, host order.
struct DisplayHalf {
    HFSMasterDirectoryBlock mdb{};
    HFSPlusVolumeHeader volumeHeader{};
    BTHeaderRec catalogHeader{};
    BTHeaderRec extentsHeader{};
};
struct RebuildDisplayRec {
    DisplayHalf before;
    DisplayHalf after;
};

// The 34 values of the DisplayRecord file, joined by "|". 32-bit values are
// written signed, or with unsignedValues as unsigned numbers.
std::string formatDisplayRecord(const RebuildDisplayRec& rec, bool unsignedValues = false);
// The six values of the Out file, joined by "|".
std::string formatOutRecord(const ActionRecord& rec);

// Time in ticks of 1/60 s. Tests give a clock that advances on sleep.
class TickClock {
public:
    virtual ~TickClock() = default;
    virtual int64_t ticks() = 0;
    virtual void sleepTicks(int64_t ticks) = 0;
    // Sleeps as sleepTicks, or less when wakeFd (-1: none) becomes readable.
    virtual void sleepTicksOrWake(int64_t ticks, int /*wakeFd*/) { sleepTicks(ticks); }
};
class SteadyTickClock : public TickClock {
public:
    int64_t ticks() override;
    void sleepTicks(int64_t ticks) override;
    void sleepTicksOrWake(int64_t ticks, int wakeFd) override;
};

class ProgressExchange {
public:
    static constexpr int64_t kForceExchange = -1;

    explicit ProgressExchange(TickClock* clock = nullptr, const DiagSink* sink = nullptr);
    ~ProgressExchange();
    ProgressExchange(const ProgressExchange&) = delete;
    ProgressExchange& operator=(const ProgressExchange&) = delete;

    // Takes the three file paths. All three must name files directly inside
    // one folder that is a real directory (not a link), owned by root or by
    // expectedOwner, and writable by its owner only. On success the three
    // files are removed (a run starts with none). Returns "" or the reason.
    std::string configure(const std::string& inPath, const std::string& outPath,
                          const std::string& displayPath, uid_t expectedOwner);
    // The same with plain names inside this user's exchange folder
    // (SystemPaths::exchangeDir()).
    std::string configureInExchangeDir(const std::string& inName, const std::string& outName,
                                       const std::string& displayName);
    bool configured() const { return m_dirFd >= 0; }

    // One exchange when one is due; applies the answer to the record.
    void DoSendReceiveSync(ActionRecord& rec);
    // Writes the DisplayRecord file and sets displayFileExists.
    void WriteDisplayRecord(const RebuildDisplayRec& rec);

    // Removes the three files (start and end of a run).
    void removeAll();

    // Ticks before which no ordinary exchange happens; kForceExchange forces
    // the next one even with keepRunning 0; 0 makes the next one due at once.
    int64_t next_yield = 0;
    bool displayFileExists = false;

    // Spacing of ordinary exchanges (45 ticks; the application's tool uses 90).
    void setInterval(int64_t ticks) { m_interval = ticks; }
    // How long one exchange waits for the In file (300 ticks) and how often
    // it looks (every 10 ticks).
    void setAnswerWait(int64_t waitTicks, int64_t pollTicks)
    {
        m_answerWait = waitTicks;
        m_answerPoll = pollTicks > 0 ? pollTicks : 1;
    }
    // The longest wait for a decision without any answer, after which the
    // tool declines as if told "S" (default one hour).
    void setDecisionLimit(int64_t ticks) { m_decisionLimit = ticks; }
    // Says whether the application is still there; when it answers false
    // while a decision is awaited, the tool declines at once. The default
    // checks that the tool's parent process is still the one that started it.
    void setPeerAlive(std::function<bool()> alive) { m_peerAlive = std::move(alive); }

    // How a reply is taken. StopOnRead: reading the In file stops the run
    // unless its byte is "H" (an empty file or another byte stops it).
    // LettersOnly (the tool the application starts): only "S" stops and "H"
    // goes on; an empty file or another byte changes nothing.
    enum class ReplyRule { StopOnRead, LettersOnly };
    void setReplyRule(ReplyRule rule) { m_replyRule = rule; }
    // Display record values written as unsigned numbers.
    void setUnsignedDisplay(bool on) { m_unsignedDisplay = on; }

    const std::string& inName() const { return m_inName; }
    const std::string& outName() const { return m_outName; }
    const std::string& displayName() const { return m_displayName; }
    const std::string& folder() const { return m_folder; }

private:
    bool writeByRename(const std::string& name, const std::string& text);
    void unlinkName(const std::string& name);
    int readAnswer(char& answer);  // -1 no file, else bytes read (0 or 1)

    TickClock* m_clock;
    SteadyTickClock m_ownClock;
    const DiagSink* m_sink;
    int m_dirFd = -1;
    int m_wakeFd = -1;              // inotify on the folder: a reply wakes the wait at once
    std::string m_folder;
    std::string m_inName, m_outName, m_displayName;
    int64_t m_interval = 45;
    int64_t m_answerWait = 300;
    int64_t m_answerPoll = 10;
    int64_t m_decisionLimit = 60 * 60 * 60;
    int64_t m_decisionSince = -1;  // tick of the first unanswered exchange of a decision
    std::function<bool()> m_peerAlive;
    ReplyRule m_replyRule = ReplyRule::StopOnRead;
    bool m_unsignedDisplay = false;
};

} // namespace zk::engine
