/*
 * Exchanges progress with a parent process through three small files in one checked folder: an out
 * record the engine publishes, an in file the other side answers with, and a display record of
 * before and after volume counts. configure checks the folder once and keeps a descriptor to it,
 * so every later create, read, rename and unlink is made relative to that descriptor rather than
 * by path. DoSendReceiveSync is the periodic step: it limits itself by next_yield, publishes the
 * record, waits for a one-character answer (woken early by inotify when the watch exists), and
 * applies that answer to the record. configure must succeed before anything is written; until then
 * the file operations return without effect.
 */
#include "zk/engine/progress_exchange.h"

#include "zk/SystemPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace zk::engine {

namespace {

// Splits at the last slash: "a/b/c" gives folder "a/b" and name "c", "/x" gives "/" and "x", and a
// bare "x" gives "." and "x". A trailing slash leaves an empty name, which plainName rejects.
std::string splitFolder(const std::string& path, std::string& name)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        name = path;
        return ".";
    }
    name = path.substr(slash + 1);
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Accepts only a single path component, so openat and unlinkat relative to the folder descriptor
// cannot leave the folder; the bound keeps the name within the 255-byte Linux name limit.
bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() < 256;
}

// Fields are joined by '|' with no leading or trailing separator, so 3 followed by -1 gives
// "3|-1".
void appendField(std::string& out, long value)
{
    if (!out.empty())
        out.push_back('|');
    out += std::to_string(value);
}

void appendHalf(std::string& out, const DisplayHalf& half, bool unsignedValues)
{
    const HFSPlusVolumeHeader& vh = half.volumeHeader;
    // Without unsignedValues a 32-bit count is reinterpreted as signed, so 0xFFFFFFFF is written
    // as -1; with it, the same value is written as 4294967295.
    const auto s32 = [unsignedValues](uint32_t v) {
        return unsignedValues ? static_cast<long>(v) : static_cast<long>(static_cast<int32_t>(v));
    };
    appendField(out, s32(vh.folderCount));
    appendField(out, s32(vh.fileCount));
    appendField(out, s32(vh.blockSize));
    appendField(out, s32(vh.totalBlocks));
    appendField(out, s32(vh.freeBlocks));
    // Catalog header first, then extents header, six fields each; with the five volume fields
    // every half is 17 fields.
    for (const BTHeaderRec* h : {&half.catalogHeader, &half.extentsHeader}) {
        appendField(out, static_cast<long>(h->treeDepth));
        appendField(out, static_cast<long>(h->nodeSize));
        appendField(out, s32(h->leafRecords));
        appendField(out, static_cast<long>(h->maxKeyLength));
        appendField(out, s32(h->totalNodes));
        appendField(out, s32(h->freeNodes));
    }
}

} // namespace

// Yields 34 '|'-separated integers: the before half, then the after half.
std::string formatDisplayRecord(const RebuildDisplayRec& rec, bool unsignedValues)
{
    std::string out;
    appendHalf(out, rec.before, unsignedValues);
    appendHalf(out, rec.after, unsignedValues);
    return out;
}

// Six fields in a fixed order that the reader must match, for example "1|3|120|500|0|0".
std::string formatOutRecord(const ActionRecord& rec)
{
    std::string out;
    appendField(out, rec.keepRunning);
    appendField(out, rec.primaryStepNumber);
    appendField(out, rec.progressCount);
    appendField(out, rec.progressLimit);
    appendField(out, rec.awaitingDecision);
    appendField(out, rec.errorCode);
    return out;
}

int64_t SteadyTickClock::ticks()
{
    using namespace std::chrono;
    // Ticks are sixtieths of a second: microseconds times 60, divided by a million, so 1.5 s gives
    // 90 ticks. Multiplying first keeps precision until the final truncation.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() * 60 /
           1000000;
}

void SteadyTickClock::sleepTicks(int64_t ticks)
{
    // Converts back, so 30 ticks sleep 500000 µs; zero or negative ticks return at once.
    if (ticks > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(ticks * 1000000 / 60));
}

// Waits until the ticks run out or wakeFd becomes readable, whichever comes first. The event is
// not consumed here; drainEvents clears it before the next read.
void SteadyTickClock::sleepTicksOrWake(int64_t ticks, int wakeFd)
{
    if (wakeFd < 0) {
        sleepTicks(ticks);
        return;
    }
    if (ticks <= 0)
        return;
    pollfd p{wakeFd, POLLIN, 0};
    // 30 ticks become 500 ms; the cap keeps one call from blocking longer than 60000 ms.
    const int ms = static_cast<int>(std::min<int64_t>(ticks * 1000 / 60, 60000));
    while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
    }
}

namespace {

// Reads every queued event of a non-blocking inotify descriptor.
void drainEvents(int fd)
{
    if (fd < 0)
        return;
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking, so once the queue is empty read returns -1 and the loop ends
    // instead of waiting.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

ProgressExchange::ProgressExchange(TickClock* clock, const DiagSink* sink)
    : m_clock(clock ? clock : &m_ownClock), m_sink(sink)
{
    const pid_t parent = ::getppid();
    m_peerAlive = [parent] { return ::getppid() == parent; };
}

ProgressExchange::~ProgressExchange()
{
    if (m_dirFd >= 0)
        ::close(m_dirFd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

// Returns an empty string on success, otherwise a message naming the first failed check. Both
// descriptors are closed at the start, so after any failure both are -1.
std::string ProgressExchange::configure(const std::string& inPath, const std::string& outPath,
                                        const std::string& displayPath, uid_t expectedOwner)
{
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
        m_dirFd = -1;
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    std::string inName, outName, displayName;
    const std::string folder = splitFolder(inPath, inName);
    if (splitFolder(outPath, outName) != folder || splitFolder(displayPath, displayName) != folder)
        return "the exchange files are not in one folder";
    if (!plainName(inName) || !plainName(outName) || !plainName(displayName))
        return "an exchange file name is not a plain name";
    if (inName == outName || inName == displayName || outName == displayName)
        return "two exchange files have the same name";
    // O_NOFOLLOW refuses a folder whose last component is a symbolic link, and O_DIRECTORY refuses
    // anything that is not a directory.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return "the exchange folder cannot be opened: " + std::string(std::strerror(errno));
    struct stat st {};
    if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(dirFd);
        return "the exchange folder is not a folder";
    }
    // The folder must belong to root or to expectedOwner.
    if (st.st_uid != 0 && st.st_uid != expectedOwner) {
        ::close(dirFd);
        return "the exchange folder belongs to another user";
    }
    // Group or world write permission is refused, so no other user can plant or swap files in the
    // folder.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        ::close(dirFd);
        return "the exchange folder is writable by others";
    }
    m_dirFd = dirFd;
    m_folder = folder;
    // Only a wake-up: the reply is still read through the checked folder.
    m_wakeFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Watching through /proc/self/fd ties the watch to the folder already opened and checked, not
    // to whatever the path names now.
    const std::string watched = "/proc/self/fd/" + std::to_string(dirFd);  // the folder opened above
    // When the watch cannot be added, m_wakeFd becomes -1 and the waits fall back to plain timed
    // sleeps.
    if (m_wakeFd >= 0 && ::inotify_add_watch(m_wakeFd, watched.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    m_inName = inName;
    m_outName = outName;
    m_displayName = displayName;
    // Clears any files left by an earlier run, so a stale answer is not taken as a reply.
    removeAll();
    displayFileExists = false;
    m_decisionSince = -1;
    return {};
}

// Joins the names to the private exchange folder only after each passes plainName; the effective
// user is the expected owner.
std::string ProgressExchange::configureInExchangeDir(const std::string& inName,
                                                    const std::string& outName,
                                                    const std::string& displayName)
{
    const std::string folder = zk::SystemPaths::exchangeDir();
    if (folder.empty())
        return "no private exchange folder";
    for (const std::string* name : {&inName, &outName, &displayName})
        if (!plainName(*name))
            return "an exchange file name is not a plain name";
    return configure(folder + "/" + inName, folder + "/" + outName, folder + "/" + displayName,
                     ::geteuid());
}

void ProgressExchange::unlinkName(const std::string& name)
{
    if (m_dirFd >= 0)
        ::unlinkat(m_dirFd, name.c_str(), 0);
}

void ProgressExchange::removeAll()
{
    unlinkName(m_inName);
    unlinkName(m_outName);
    unlinkName(m_displayName);
}

// The rename replaces the target atomically, so a reader sees either the previous complete file or
// the new one, never a partial write. Returns false and removes the temporary file on any failure.
bool ProgressExchange::writeByRename(const std::string& name, const std::string& text)
{
    if (m_dirFd < 0)
        return false;
    // A private temporary name in the same folder, created afresh (never
    // through an existing file or link), then renamed over the target.
    const std::string temp = "." + name + "." + std::to_string(::getpid()) + ".tmp";
    ::unlinkat(m_dirFd, temp.c_str(), 0);
    const int fd = ::openat(m_dirFd, temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        if (put <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(put);
    }
    // A failed close can be the first report of a failed write, so it fails the whole operation.
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::renameat(m_dirFd, temp.c_str(), m_dirFd, name.c_str()) == 0)
        return true;
    ::unlinkat(m_dirFd, temp.c_str(), 0);
    return false;
}

// Returns -1 when no regular answer file exists or no folder is configured, 1 with the first byte
// stored in answer, and 0 when the file is empty or cannot be read. Any file that was opened is
// unlinked, so each answer acts only once; O_NONBLOCK stops the open from hanging on a FIFO, which
// fstat then refuses.
int ProgressExchange::readAnswer(char& answer)
{
    if (m_dirFd < 0)
        return -1;
    const int fd = ::openat(m_dirFd, m_inName.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ssize_t got;
    do {
        got = ::read(fd, &answer, 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    unlinkName(m_inName);
    return got == 1 ? 1 : 0;
}

void ProgressExchange::DoSendReceiveSync(ActionRecord& rec)
{
    // Unless forced, nothing is exchanged before next_yield has passed (a
    // secondaryStepStringNumber of -1 skips that wait) or while keepRunning is 0.
    if (next_yield != kForceExchange) {
        const int64_t now = m_clock->ticks();
        if (now <= next_yield && rec.secondaryStepStringNumber != -1)
            return;
        if (rec.keepRunning == 0)
            return;
    }

    writeByRename(m_outName, formatOutRecord(rec));

    // Answer used if no reply arrives: 'W' while a decision is pending, which leaves the record
    // unchanged below; otherwise 'S', which stops the run.
    char answer = rec.awaitingDecision == 1 ? 'W' : 'S';
    int count = 1;
    bool answered = false;
    const int64_t waitStart = m_clock->ticks();
    for (;;) {
        char got = 0;
        // Pending events are drained before each read, so the next wake-up comes from a newer
        // change in the folder.
        drainEvents(m_wakeFd);
        const int n = readAnswer(got);
        if (n >= 0) {
            count = n;
            if (n == 1)
                answer = got;
            // Under StopOnRead any reply stops the run. A one-byte reply is still applied below,
            // so 'H' starts it again, while an empty file leaves it stopped.
            if (m_replyRule == ReplyRule::StopOnRead) {
                rec.keepRunning = 0;
                rec.errorCode = -1;
            }
            answered = true;
            break;
        }
        // The whole wait is bounded by m_answerWait ticks counted from waitStart, with
        // m_answerPoll ticks between checks.
        if (m_clock->ticks() - waitStart >= m_answerWait)
            break;
        m_clock->sleepTicksOrWake(m_answerPoll, m_wakeFd);
    }

    // The out record is removed, so the other side never answers a record whose reply has already
    // been taken.
    unlinkName(m_outName);

    // A decision that nobody answers is declined once the application is gone
    // or the wait has lasted longer than the limit.
    if (rec.awaitingDecision == 1 && !answered) {
        const int64_t now = m_clock->ticks();
        // The decision clock starts at the first unanswered wait and keeps running across calls.
        // For example, a first wait at tick 1000 and a limit of 600 lead to a decline at the first
        // call at or after tick 1600.
        if (m_decisionSince < 0)
            m_decisionSince = waitStart;
        // A missing m_peerAlive counts as alive.
        const bool peerGone = m_peerAlive && !m_peerAlive();
        if (peerGone || now - m_decisionSince >= m_decisionLimit) {
            emitDiag(m_sink, peerGone ? "DoSendReceiveSync: the application is gone, the "
                                        "rebuild is declined\n"
                                      : "DoSendReceiveSync: no decision within the time limit, "
                                        "the rebuild is declined\n");
            answer = 'S';
            count = 1;
        }
    } else {
        // An answered reply, or a record not awaiting a decision, resets the decision clock.
        m_decisionSince = -1;
    }

    // 'S' stops the run and 'H' resumes it, and both clear the pending decision. Any other
    // character, and an empty reply (count 0), leaves the record as it is.
    if (count == 1) {
        if (answer == 'S') {
            rec.keepRunning = 0;
            rec.errorCode = -1;
            rec.awaitingDecision = 0;
            m_decisionSince = -1;
        } else if (answer == 'H') {
            rec.keepRunning = 1;
            rec.errorCode = 0;
            rec.awaitingDecision = 0;
            m_decisionSince = -1;
        }
    }

    // The display record exists only while a decision is pending.
    if (displayFileExists && rec.awaitingDecision == 0) {
        unlinkName(m_displayName);
        displayFileExists = false;
    }
    // The interval is counted from the end of this exchange, so time spent waiting for an answer
    // does not shorten it; this also replaces a kForceExchange value.
    next_yield = m_clock->ticks() + m_interval;
}

void ProgressExchange::WriteDisplayRecord(const RebuildDisplayRec& rec)
{
    // The flag is set only on success, so a failed write leaves it as it was.
    if (writeByRename(m_displayName, formatDisplayRecord(rec, m_unsignedDisplay)))
        displayFileExists = true;
}

} // namespace zk::engine
