/*
 * Runs disk tools as child processes for an agent and turns their output into dictionaries for it.
 * Each operative's initWithIntelligence reads a parameter Value into mMissionCommand and
 * mMissionParameters, recording the first missing key. ZKOperative::dispatchForContact then runs
 * the tool through runTool and asks the subclass's readOutcome to parse the result or return an
 * error text. It calls sendError on failure and notifyOfCompletion in every case, while subclasses
 * report streamed output through onChunk as progress. Merging and permissions repair override
 * dispatch to run extra steps first or instead, and the helpers in the unnamed namespace split
 * lines and tokens, trim text and check UTF-8.
 */
#include "zk/ZKOperative.h"

#include "zk/DeviceNames.h"
#include "zk/LocalStrings.h"
#include "zk/PropertyList.h"
#include "zk/SystemUtilities.h"
#include "zk/ToolMap.h"
#include "zk/ZKDevNode.h"
#include "zk/ZKDevNodeDevice.h"
#include "zk/ZKIOKit.h"
#include "zk/dobjects/RemoteTaskHandle.h"

#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

extern char** environ;

namespace zk {
namespace {

constexpr const char* kDiskutil = "/usr/sbin/diskutil";
constexpr const char* kHFSUtil = "/System/Library/Filesystems/hfs.fs/hfs.util";

std::string lower(std::string s) {
    // Each byte goes through unsigned char so that bytes above 127 do not reach tolower as
    // negative values.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool containsNoCase(const std::string& text, const std::string& what) {
    // Both sides are lowered, so "FINISHED PARTITIONING" matches "Finished partitioning".
    return lower(text).find(lower(what)) != std::string::npos;
}

std::string trimSpace(std::string s) {
    auto keep = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), keep));
    s.erase(std::find_if(s.rbegin(), s.rend(), keep).base(), s.end());
    return s;
}

// Unlike trimSpace, this removes bytes one at a time from each end for as long as drop holds; with
// ispunct, "(42)" becomes "42".
template <class Pred>
std::string trimBy(std::string s, Pred drop) {
    while (!s.empty() && drop(static_cast<unsigned char>(s.front())))
        s.erase(s.begin());
    while (!s.empty() && drop(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Empty text gives one empty line, and text ending in a newline gives a trailing empty line:
    // "a\nb\n" yields "a", "b", "".
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
        // Stops after 100001 lines to bound memory on very long output.
        if (out.size() > 100000)
            break;
    }
    return out;
}

std::string lastLine(const std::string& text) {
    // Trimming first removes trailing newlines, so the last line with content is returned rather
    // than an empty one.
    auto ls = lines(trimSpace(text));
    return ls.empty() ? std::string() : ls.back();
}

// A device identifier as the stand-ins print it: a kernel name.
bool identifierToken(const std::string& t) {
    // Accepts up to 64 characters, a letter first and then letters, digits, '-' or '_'. "disk0s2"
    // passes, while "/dev/disk0" and "0:" fail.
    if (t.empty() || t.size() > 64 || !std::isalpha(static_cast<unsigned char>(t[0])))
        return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Splits on any run of whitespace; leading and trailing spaces produce no empty tokens.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty())
                out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
        // 11110xxx four; any other lead byte fails.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += n;
    }
    return true;
}

std::string required(const Value& p, const char* key, std::string* missing) {
    const Value& v = p[key];
    // A key that is present but holds an empty string also counts as missing.
    if (!v.isString() || v.toString().empty()) {
        // Only the first missing key is recorded, so the error names the earliest absent parameter
        // in the order the caller asks for them.
        if (missing->empty())
            *missing = key;
        return {};
    }
    return v.toString();
}

} // namespace

// ---- Agent default -----------------------------------------------------------------

int ZKOperativeAgent::runPrivilegedTool(const std::string& command, const std::vector<std::string>& args) {
    // Gives -1 when there is no device node, no valid task or the wait fails, and otherwise the
    // tool's exit status; callers treat any non-zero value as failure.
    auto node = designatedDevNode();
    if (!node)
        return -1;
    auto task = node->pipeToolCommand(command, args);
    if (!task || !task->isValid() || !task->waitUntilExit())
        return -1;
    return task->terminationStatus();
}

// ---- Base -------------------------------------------------------------------------

std::vector<std::string> ZKOperative::filteredEnvironment(const std::vector<std::string>& environment) {
    std::vector<std::string> out;
    for (const std::string& e : environment) {
        // An entry without '=' is judged with its whole text as the key.
        std::string key = e.substr(0, e.find('='));
        // "DYLD_INSERT_LIBRARIES=x" is dropped in any letter case, but a key of exactly "DYLD_" is
        // kept because the key must be longer than five characters.
        if (key.size() > 5 && lower(key.substr(0, 5)) == "dyld_")
            continue;
        out.push_back(e);
    }
    return out;
}

ZKToolOutcome ZKOperative::runTool(const std::string& command, const std::vector<std::string>& args,
                                   std::function<void(std::string_view)> chunk, bool joinStderr) {
    std::vector<std::string> env;
    // The parent's environment is copied from environ and filtered before it is handed to the
    // tool.
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    ProcessOptions o;
    o.environment = filteredEnvironment(env);
    o.clearEnvironment = true;
    o.cancel = &mCancel;
    o.onStdout = std::move(chunk);
    ZKToolOutcome out;
    out.result = ToolMap::run(command, args, o);
    // Joining puts stderr after stdout, so callers that search the output also see the tool's
    // error text.
    if (joinStderr)
        out.result.out += out.result.err;
    const ProcessResult& r = out.result;
    // The first matching case sets the message; an empty failure string means the run succeeded.
    if (!r.started)
        out.failure = r.error.empty() ? "The tool " + command + " could not be started." : r.error;
    else if (r.cancelled)
        out.failure = "The tool " + command + " was cancelled.";
    else if (r.timedOut)
        out.failure = "The tool " + command + " did not finish in time.";
    else if (r.signal != 0)
        out.failure = "The tool " + command + " ended with signal " + std::to_string(r.signal) + ".";
    else if (r.exitCode != 0)
        out.failure = trimSpace(r.err).empty() ? "The tool " + command + " failed with status " + std::to_string(r.exitCode) + "."
                                               : trimSpace(r.err);
    return out;
}

void ZKOperative::dispatchForContact(ZKOperativeAgent* agent) {
    setDesignatedAgent(agent);
    // A missing parameter is reported without running anything. Completion is still sent, so the
    // agent gets exactly one completion per dispatch.
    if (!mMissionParameters || mMissionCommand.empty()) {
        sendError("The operation is missing its parameter \"" + mMissingParameter + "\".");
        notifyOfCompletion();
        return;
    }
    std::function<void(std::string_view)> chunk;
    if (streamsOutput())
        chunk = [this](std::string_view c) { onChunk(c); };
    ZKToolOutcome outcome = runTool(mMissionCommand, *mMissionParameters, chunk);
    // readOutcome returns an empty string on success, after it has already passed any parsed data
    // to the agent.
    std::string error = readOutcome(outcome);
    if (!error.empty())
        sendError(error);
    notifyOfCompletion();
}

// ---- Limits ------------------------------------------------------------------------

void ZKPartitionLimitsOperative::initWithIntelligence(const Value& p) {
    mMissionCommand = kDiskutil;
    // A missing identifier leaves mMissionParameters empty, and dispatchForContact reports that as
    // the missing parameter.
    std::string id = required(p, "deviceIdentifier", &mMissingParameter);
    if (!id.empty())
        mMissionParameters = std::vector<std::string>{"resizeVolume", id, "limits"};
}

Value ZKPartitionLimitsOperative::parseDataFromLimitsText(const std::string& text) {
    Value out = Value::dictionary();
    // All three labels must appear somewhere in the text; otherwise an empty dictionary comes back
    // and readOutcome reports it.
    if (text.find("Current size:") == std::string::npos || text.find("Minimum size:") == std::string::npos ||
        text.find("Maximum size:") == std::string::npos)
        return out;
    auto ls = lines(text);
    // "For device <identifier> ...": the identifier is the token after "For device".
    auto first = tokens(ls.empty() ? std::string() : ls[0]);
    if (first.size() < 3 || first[0] != "For" || first[1] != "device" || !identifierToken(first[2]))
        return out;
    if (ls.size() < 4)
        return out;
    const char* keys[] = {"current", "minimum", "maximum"};
    for (int i = 0; i < 3; ++i) {
        const std::string& line = ls[static_cast<std::size_t>(i) + 1];
        std::size_t at = line.find('(');
        if (at == std::string::npos)
            at = line.find(':');
        // A line with neither '(' nor ':' is kept whole and untrimmed.
        std::string v = at == std::string::npos ? line : line.substr(at);
        if (at != std::string::npos) {
            v = trimBy(v, [](unsigned char c) { return std::ispunct(c) != 0; });
            // For "Current size: 465.8 GB (500107862016 Bytes)" the value starts at '('. Trimming
            // punctuation gives "500107862016 Bytes", trimming letters gives "500107862016 ", and
            // trimSpace gives "500107862016".
            v = trimBy(v, [](unsigned char c) { return std::isalpha(c) != 0; });
            v = trimSpace(v);
        }
        out[keys[i]] = v;
    }
    return out;
}

std::string ZKPartitionLimitsOperative::readOutcome(const ZKToolOutcome& o) {
    if (!o.failure.empty())
        return o.failure;
    // Output that is not valid UTF-8 is refused before parsing.
    if (!validUtf8(o.result.out))
        return "The tool's output could not be read.";
    Value data = parseDataFromLimitsText(o.result.out);
    if (!data.size())
        return "The size limits could not be read from the tool's output.";
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionLimitsData(data);
    return {};
}

void ZKPartitionLimitsOperative::sendError(const std::string& m) {
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionLimitsError(Value::dictionary({{"errorMessage", m}}));
}

void ZKPartitionLimitsOperative::notifyOfCompletion() {
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionLimitsOperativeCompletion();
}

// ---- List ------------------------------------------------------------------------

void ZKPartitionListOperative::initWithIntelligence(const Value&) {
    mMissionCommand = kDiskutil;
    mMissionParameters = std::vector<std::string>{"list"};
}

std::vector<std::string> ZKPartitionListOperative::parseListText(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Each disk's block starts with its node path; rows below the headings
    // begin with "<n>:" and end with the identifier.
    while ((pos = text.find("/dev/", pos)) != std::string::npos) {
        std::size_t end = text.find("/dev/", pos + 5);
        std::string block = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end;
        auto ls = lines(block);
        for (std::size_t i = 2; i < ls.size(); ++i) {
            auto t = tokens(ls[i]);
            // A row counts only when its first token is digits followed by ':' and its last token
            // looks like an identifier: "1: EFI EFI 209.7 MB disk0s1" gives "disk0s1".
            if (t.size() < 2 || t[0].size() < 2 || t[0].back() != ':' ||
                !std::all_of(t[0].begin(), t[0].end() - 1, [](unsigned char c) { return std::isdigit(c); }))
                continue;
            if (identifierToken(t.back()))
                out.push_back(t.back());
        }
    }
    return out;
}

std::string ZKPartitionListOperative::readOutcome(const ZKToolOutcome& o) {
    if (!o.failure.empty())
        return o.failure;
    if (!validUtf8(o.result.out))
        return "The tool's output could not be read.";
    // Finding no rows is not an error; the agent then gets an empty AllDisks array.
    Value all = Value::array();
    for (const auto& id : parseListText(o.result.out))
        all.append(id);
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionListData(Value::dictionary({{"AllDisks", all}}));
    return {};
}

void ZKPartitionListOperative::sendError(const std::string& m) {
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionListError(Value::dictionary({{"errorMessage", m}}));
}

void ZKPartitionListOperative::notifyOfCompletion() {
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionListOperativeCompletion();
}

// ---- Disk information ---------------------------------------------------------------

void ZKDiskInformationOperative::initWithIntelligence(const Value& p) {
    mMissionCommand = kDiskutil;
    std::string id = required(p, "deviceIdentifier", &mMissingParameter);
    if (!id.empty())
        mMissionParameters = std::vector<std::string>{"information", "-plist", id};
}

std::string ZKDiskInformationOperative::readOutcome(const ZKToolOutcome& o) {
    if (!o.failure.empty())
        return o.failure;
    auto decoded = plist::decode(o.result.out);
    // Anything other than a decodable dictionary, an array included, is an error.
    if (!decoded || !decoded.value->isDictionary())
        return "The tool's output is no property list.";
    if (mDesignatedAgent)
        mDesignatedAgent->handleDiskInformationData(*decoded.value);
    return {};
}

void ZKDiskInformationOperative::sendError(const std::string& m) {
    if (mDesignatedAgent)
        mDesignatedAgent->handleDiskInformationError(Value::dictionary({{"errorMessage", m}}));
}

void ZKDiskInformationOperative::notifyOfCompletion() {
    if (mDesignatedAgent)
        mDesignatedAgent->handleDiskInformationOperativeCompletion();
}

// ---- Journaling ------------------------------------------------------------------------

void ZKVolumeJournalingOperative::initWithIntelligence(const Value& p) {
    std::string op = required(p, "journalOperation", &mMissingParameter);
    std::string id = required(p, "deviceIdentifier", &mMissingParameter);
    if (op.empty() || id.empty())
        return;
    // Any operation other than queryJournal is passed straight to diskutil as its verb.
    mQuery = op == "queryJournal";
    if (!mQuery) {
        mMissionCommand = kDiskutil;
        mMissionParameters = std::vector<std::string>{op, id};
        return;
    }
    // The volume's real place: its mount point while mounted, else its device node.
    mMissionCommand = kHFSUtil;
    // The mount point comes from the registry description under DAVolumePath. If that is absent,
    // the node path is used when the device exists, and otherwise the bare identifier.
    Value d = ZKIORegistry::current()->description(DeviceNames::baseName(id));
    std::string target;
    if (d["DAVolumePath"].isString())
        target = d["DAVolumePath"].toString();
    else if (DeviceNames::exists(id))
        target = DeviceNames::nodePath(id);
    else
        target = id;
    mMissionParameters = std::vector<std::string>{"-I", target};
}

std::optional<bool> ZKVolumeJournalingOperative::parseJournalText(const std::string& text) {
    // "is not journaled" is checked first, so text holding both phrases reads as not journaled.
    if (text.find("is not journaled") != std::string::npos)
        return false;
    if (text.find("is journaled") != std::string::npos)
        return true;
    return std::nullopt;
}

std::string ZKVolumeJournalingOperative::readOutcome(const ZKToolOutcome& o) {
    if (!o.failure.empty())
        return o.failure;
    const std::string text = trimSpace(o.result.out);
    if (!validUtf8(text))
        return "The tool's output could not be read.";
    if (!mQuery) {
        // A non-query operation that succeeded is reported as journaled, together with the tool's
        // text.
        if (mDesignatedAgent)
            mDesignatedAgent->handleVolumeJournalingData(Value::dictionary({{"isJournaled", "YES"}, {"journalData", text}}));
        return {};
    }
    auto journaled = parseJournalText(text);
    if (!journaled)
        return text.empty() ? std::string("The tool said nothing about the journal.") : text;
    if (mDesignatedAgent)
        mDesignatedAgent->handleVolumeJournalingData(
            Value::dictionary({{"isJournaled", *journaled ? "YES" : "NO"}, {"journalData", text}}));
    return {};
}

void ZKVolumeJournalingOperative::sendError(const std::string& m) {
    if (mDesignatedAgent)
        mDesignatedAgent->handleVolumeJournalingError(Value::dictionary({{"isJournaled", "NO"}, {"journalData", m}}));
}

void ZKVolumeJournalingOperative::notifyOfCompletion() {
    if (mDesignatedAgent)
        mDesignatedAgent->handleVolumeJournalingOperativeCompletion();
}

// ---- Splitting ------------------------------------------------------------------------

void ZKPartitionSplittingOperative::initWithIntelligence(const Value& p) {
    mMissionCommand = kDiskutil;
    std::string id = required(p, "deviceIdentifier", &mMissingParameter);
    std::string a = required(p, "benefactorSliceSize", &mMissingParameter);
    std::string name = required(p, "beneficiaryName", &mMissingParameter);
    std::string b = required(p, "beneficiarySliceSize", &mMissingParameter);
    if (!id.empty() && !a.empty() && !name.empty() && !b.empty())
        mMissionParameters = std::vector<std::string>{"resizeVolume", id, a, "JHFS+", name, b};
}

void ZKPartitionSplittingOperative::onChunk(std::string_view chunk) {
    if (!validUtf8(chunk))
        return;
    std::string text(chunk);
    // Only the chunk's first space-separated word is reported, and a word containing "/dev/" is
    // skipped so device lines are not taken for progress.
    std::string word = text.substr(0, text.find(' '));
    word = trimSpace(word);
    if (!word.empty() && word.find("/dev/") == std::string::npos && mDesignatedAgent)
        mDesignatedAgent->handlePartitionSplittingProgress(
            Value::dictionary({{"resizeStatus", "continuing"}, {"resizeProgress", word}}));
}

std::string ZKPartitionSplittingOperative::readOutcome(const ZKToolOutcome& o) {
    if (!o.failure.empty())
        return o.failure;
    // Success needs the confirmation phrase in the output; an exit status of 0 alone is not
    // enough.
    if (!containsNoCase(o.result.out, "Finished partitioning"))
        return "The tool did not confirm the new partition.";
    return {};
}

void ZKPartitionSplittingOperative::sendError(const std::string& m) {
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionSplittingError(Value::dictionary({{"errorMessage", m}}));
}

void ZKPartitionSplittingOperative::notifyOfCompletion() {
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionSplittingCompletion(Value::dictionary());
}

// ---- Merging ---------------------------------------------------------------------------

void ZKPartitionMergingOperative::initWithIntelligence(const Value& p) {
    mMissionCommand = kDiskutil;
    mParentDiskID = required(p, "beneficiaryDeviceName", &mMissingParameter);
    mVBerthDiskID = required(p, "benefactorDeviceName", &mMissingParameter);
    if (!mParentDiskID.empty() && !mVBerthDiskID.empty())
        mMissionParameters = std::vector<std::string>{"mergePartitions", "JHFS+", "Untitled", mParentDiskID, mVBerthDiskID};
}

void ZKPartitionMergingOperative::onChunk(std::string_view chunk) {
    // Progress carries no text from the chunk; any non-empty valid chunk only signals that the
    // merge is still running.
    if (validUtf8(chunk) && !chunk.empty() && mDesignatedAgent)
        mDesignatedAgent->handlePartitionMergeProgress(Value::dictionary({{"mergeStatus", "continuing"}}));
}

std::string ZKPartitionMergingOperative::readOutcome(const ZKToolOutcome& o) {
    if (!o.failure.empty())
        return o.failure;
    if (!containsNoCase(o.result.out, "Finished partitioning"))
        return "The tool did not confirm the merge.";
    return {};
}

void ZKPartitionMergingOperative::sendError(const std::string& m) {
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionMergeError(Value::dictionary({{"resizeStatus", "failed"}, {"errorMessage", m}}));
}

void ZKPartitionMergingOperative::notifyOfCompletion() {
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionMergeCompletion(Value::dictionary());
}

void ZKPartitionMergingOperative::dispatchForContact(ZKOperativeAgent* agent) {
    setDesignatedAgent(agent);
    // Without parameters, the base class reports the missing one.
    if (!mMissionParameters) {
        ZKOperative::dispatchForContact(agent);
        return;
    }
    auto snap = ZKIORegistry::current();
    auto entry = snap->entryForBSDName(mVBerthDiskID);
    bool besideRecovery = entry && ZKDevNodeDevice::createWithIOObject(entry, snap)->sharesParentWithLionRecoveryHD();
    // The erase-and-resize path runs only when the comparison with "10.7" does not return -1 and
    // sharesParentWithLionRecoveryHD holds for the vBerth entry; otherwise diskutil
    // mergePartitions runs.
    if (ZKCompareCurrentSystemVersionWith("10.7") != -1 && besideRecovery) {
        if (mDesignatedAgent)
            mDesignatedAgent->handlePartitionMergeProgress(Value::dictionary({{"mergeStatus", "continuing"}}));
        try {
            vBerthMergeLionVolume(mVBerthDiskID, mParentDiskID);
        } catch (const std::runtime_error& e) {
            // An exception from either step becomes the error message, and completion is sent
            // afterwards in both cases.
            sendError(e.what());
        }
        notifyOfCompletion();
        return;
    }
    ZKOperative::dispatchForContact(agent);
}

void ZKPartitionMergingOperative::vBerthMergeLionVolume(const std::string& vBerth, const std::string& parent) {
    auto snap = ZKIORegistry::current();
    Value e = snap->description(vBerth);
    Value p = snap->description(parent);
    if (!e.isDictionary() || !p.isDictionary())
        throw std::runtime_error("Removing the vBerth volume failed with error: \nThe partitions are not present.");
    // The resize target is the sum of both partitions' sizes in bytes: 10737418240 and
    // 489626271744 give "500363689984B" for diskutil.
    const std::uint64_t target = e["DAMediaSize"].toUInt64() + p["DAMediaSize"].toUInt64();
    // The parent's volume name is used in messages when present; otherwise its identifier is.
    const std::string name = p["DAVolumeName"].isString() ? p["DAVolumeName"].toString() : parent;

    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionMergeProgress(Value::dictionary(
            {{"mergeStatus", "continuing"}, {"text", LocalStrings::get("Erasing vBerth partition...")}}));
    // stderr is joined into the output so the error message below can quote the tool's last line.
    ZKToolOutcome erase = runTool(kDiskutil, {"eraseVolume", "free", "%noformat%", vBerth}, nullptr, true);
    syslog(LOG_INFO, "outLog: %s", erase.result.out.c_str());
    // Only an erase the tool confirms frees the space; any failure stops here.
    if (!erase.failure.empty() || !containsNoCase(erase.result.out, "Finished erase"))
        throw std::runtime_error("Removing the vBerth volume failed with error: \n" +
                                 lastLine(erase.result.out.empty() ? erase.failure : erase.result.out));

    std::string text = LocalStrings::get("Reclaiming vBerth space back to volume %@...");
    // Only the first "%@" is replaced with the volume name.
    if (auto at = text.find("%@"); at != std::string::npos)
        text.replace(at, 2, name);
    if (mDesignatedAgent)
        mDesignatedAgent->handlePartitionMergeProgress(Value::dictionary({{"mergeStatus", "continuing"}, {"text", text}}));
    ZKToolOutcome resize = runTool(kDiskutil, {"resizeVolume", parent, std::to_string(target) + "B"}, nullptr, true);
    syslog(LOG_INFO, "outLog: %s", resize.result.out.c_str());
    // If this step fails, the vBerth partition has already been erased, and the message says its
    // space was not reclaimed.
    if (!resize.failure.empty() || !containsNoCase(resize.result.out, "Finished partitioning"))
        throw std::runtime_error("Resizing volume " + name +
                                 " failed. \nThe space on disk occupied by the vBerth was not reclaimed.");
}

// ---- Permissions repair ------------------------------------------------------------------

void ZKPermissionsRepairOperative::initWithIntelligence(const Value& p) {
    mMissionCommand = kDiskutil;
    mDiskIdentifier = required(p, "diskIdentifier", &mMissingParameter);
    if (!mDiskIdentifier.empty())
        mMissionParameters = std::vector<std::string>{"repairPermissions", mDiskIdentifier};
}

void ZKPermissionsRepairOperative::dispatchForContact(ZKOperativeAgent* agent) {
    setDesignatedAgent(agent);
    // Both steps run before the repair, in order, and the first non-zero status stops everything.
    // Without parameters or an agent, the base dispatch runs directly.
    if (mMissionParameters && agent) {
        for (const char* verb : {"mount", "enableOwnership"}) {
            int status = agent->runPrivilegedTool(kDiskutil, {verb, mDiskIdentifier});
            if (status != 0) {
                sendError(std::string("diskutil ") + verb + " " + mDiskIdentifier + " failed" +
                          (status < 0 ? " to run." : " with status " + std::to_string(status) + "."));
                notifyOfCompletion();
                return;
            }
        }
    }
    ZKOperative::dispatchForContact(agent);
}

void ZKPermissionsRepairOperative::onChunk(std::string_view chunk) {
    if (!validUtf8(chunk) || chunk.empty() || !mDesignatedAgent)
        return;
    // The same localized status text is sent for every chunk, with newlines turned into spaces so
    // it fits on one line.
    std::string status = LocalStrings::get("startUpStatus");
    std::replace(status.begin(), status.end(), '\n', ' ');
    mDesignatedAgent->handlePermissionsRepairProgress(
        Value::dictionary({{"repairStatus", "continuing"}, {"repairData", status}}));
}

// Repair has no output to parse, so only a run failure counts as an error.
std::string ZKPermissionsRepairOperative::readOutcome(const ZKToolOutcome& o) { return o.failure; }

void ZKPermissionsRepairOperative::sendError(const std::string& m) {
    if (mDesignatedAgent)
        mDesignatedAgent->handlePermissionsRepairError(Value::dictionary({{"repairStatus", "failed"}, {"repairData", m}}));
}

void ZKPermissionsRepairOperative::notifyOfCompletion() {
    if (mDesignatedAgent)
        mDesignatedAgent->handlePermissionsRepairOperativeCompletion();
}

} // namespace zk
