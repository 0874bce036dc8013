// Disk tool operatives: each runs one system disk tool (through the tool
// map: the diskutil and hfs.util stand-ins on Linux), reads its output,
// turns it into a small result dictionary and hands data, progress and
// completion to its designated agent.
//
// A run is synchronous on the calling thread (a worker thread, or the main
// thread of a tool): dispatchForContact returns after the completion
// callback. No run loop is entered. Every run ends in exactly one completion
// callback; a run whose parameters are missing, whose tool cannot start,
// fails (non-zero status, signal) or whose output does not confirm the work
// sends its error callback exactly once before the completion.
#pragma once

#include "zk/ProcessRunner.h"
#include "zk/Value.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zk {

class ZKDevNode;

// The callbacks of every operative; an agent overrides those of the
// operatives it dispatches.
class ZKOperativeAgent {
public:
    virtual ~ZKOperativeAgent() = default;
    virtual void handlePartitionLimitsData(const Value&) {}
    virtual void handlePartitionLimitsError(const Value&) {}
    virtual void handlePartitionLimitsOperativeCompletion() {}
    virtual void handlePartitionListData(const Value&) {}
    virtual void handlePartitionListError(const Value&) {}
    virtual void handlePartitionListOperativeCompletion() {}
    virtual void handleDiskInformationData(const Value&) {}
    virtual void handleDiskInformationError(const Value&) {}
    virtual void handleDiskInformationOperativeCompletion() {}
    virtual void handleVolumeJournalingData(const Value&) {}
    virtual void handleVolumeJournalingError(const Value&) {}
    virtual void handleVolumeJournalingOperativeCompletion() {}
    virtual void handlePartitionSplittingProgress(const Value&) {}
    virtual void handlePartitionSplittingError(const Value&) {}
    virtual void handlePartitionSplittingCompletion(const Value&) {}
    virtual void handlePartitionMergeProgress(const Value&) {}
    virtual void handlePartitionMergeError(const Value&) {}
    virtual void handlePartitionMergeCompletion(const Value&) {}
    virtual void handlePermissionsRepairProgress(const Value&) {}
    virtual void handlePermissionsRepairError(const Value&) {}
    virtual void handlePermissionsRepairOperativeCompletion() {}

    // The device proxy of the agent (permissions repair runs tools as root through it).
    virtual std::shared_ptr<ZKDevNode> designatedDevNode() { return nullptr; }
    // Runs a tool as root and answers its exit status (-1 when it could not
    // be run). The default goes through designatedDevNode().
    virtual int runPrivilegedTool(const std::string& command, const std::vector<std::string>& args);
};

// The outcome of one tool run, as the readers see it.
struct ZKToolOutcome {
    ProcessResult result;
    std::string failure; // "" when the tool ran and exited 0
};

class ZKOperative {
public:
    virtual ~ZKOperative() = default;
    // Sets the command and arguments from the parameters; missing required
    // keys leave the arguments unset (the run then reports an error).
    virtual void initWithIntelligence(const Value& parameters) = 0;
    void setDesignatedAgent(ZKOperativeAgent* agent) { mDesignatedAgent = agent; }
    // Performs the run and returns after the completion callback.
    virtual void dispatchForContact(ZKOperativeAgent* agent);
    // Stops a run in progress from another thread (the tool is killed; the
    // run then ends with its error and completion callbacks).
    void cancelOperative() { mCancel.store(true); }
    void suspendOperative() { mCancel.store(true); }
    void waitForCompletion() {}

    const std::string& missionCommand() const { return mMissionCommand; }
    const std::optional<std::vector<std::string>>& missionParameters() const { return mMissionParameters; }

    // The environment of the tools: ours without the dynamic loader's
    // DYLD_* variables (matched as a whole, ignoring case; "DYLD_" alone stays).
    static std::vector<std::string> filteredEnvironment(const std::vector<std::string>& environment);

protected:
    // Runs a tool through the tool map; `onChunk` sees standard output as it comes.
    ZKToolOutcome runTool(const std::string& command, const std::vector<std::string>& args,
                          std::function<void(std::string_view)> onChunk = nullptr, bool joinStderr = false);
    // The subclass's reading of a finished run: data/progress callbacks, and
    // answers the error text ("" when the run succeeded).
    virtual std::string readOutcome(const ZKToolOutcome& outcome) = 0;
    virtual void onChunk(std::string_view) {}
    virtual bool streamsOutput() const { return false; }
    virtual void sendError(const std::string& message) = 0;
    virtual void notifyOfCompletion() = 0;

    ZKOperativeAgent* mDesignatedAgent = nullptr;
    std::string mMissionCommand;
    std::optional<std::vector<std::string>> mMissionParameters;
    std::string mMissingParameter;
    std::atomic<bool> mCancel{false};
};

class ZKPartitionLimitsOperative : public ZKOperative {
public:
    void initWithIntelligence(const Value& parameters) override;
    // {"current", "minimum", "maximum"} byte counts as text; empty when the text has another shape.
    static Value parseDataFromLimitsText(const std::string& text);

protected:
    std::string readOutcome(const ZKToolOutcome& outcome) override;
    void sendError(const std::string& message) override;
    void notifyOfCompletion() override;
};

class ZKPartitionListOperative : public ZKOperative {
public:
    void initWithIntelligence(const Value& parameters) override;
    // The identifier tokens of every disk and partition row, in output order.
    static std::vector<std::string> parseListText(const std::string& text);

protected:
    std::string readOutcome(const ZKToolOutcome& outcome) override;
    void sendError(const std::string& message) override;
    void notifyOfCompletion() override;
};

class ZKDiskInformationOperative : public ZKOperative {
public:
    void initWithIntelligence(const Value& parameters) override;

protected:
    std::string readOutcome(const ZKToolOutcome& outcome) override;
    void sendError(const std::string& message) override;
    void notifyOfCompletion() override;
};

class ZKVolumeJournalingOperative : public ZKOperative {
public:
    // "queryJournal" asks hfs.util -I about the volume (its mount point when
    // mounted, its device node otherwise); any other operation runs
    // diskutil <operation> <device>.
    void initWithIntelligence(const Value& parameters) override;
    // YES / NO from the query's text; nullopt when the text says neither.
    static std::optional<bool> parseJournalText(const std::string& text);

protected:
    std::string readOutcome(const ZKToolOutcome& outcome) override;
    void sendError(const std::string& message) override;
    void notifyOfCompletion() override;

private:
    bool mQuery = false;
};

class ZKPartitionSplittingOperative : public ZKOperative {
public:
    void initWithIntelligence(const Value& parameters) override;

protected:
    std::string readOutcome(const ZKToolOutcome& outcome) override;
    void onChunk(std::string_view chunk) override;
    bool streamsOutput() const override { return true; }
    void sendError(const std::string& message) override;
    void notifyOfCompletion() override;
};

class ZKPartitionMergingOperative : public ZKOperative {
public:
    void initWithIntelligence(const Value& parameters) override;
    void dispatchForContact(ZKOperativeAgent* agent) override;
    // Erase the emergency partition to free space, then grow the parent over
    // it; throws std::runtime_error with the failure text.
    void vBerthMergeLionVolume(const std::string& vBerth, const std::string& parent);

protected:
    std::string readOutcome(const ZKToolOutcome& outcome) override;
    void onChunk(std::string_view chunk) override;
    bool streamsOutput() const override { return true; }
    void sendError(const std::string& message) override;
    void notifyOfCompletion() override;

private:
    std::string mVBerthDiskID;
    std::string mParentDiskID;
};

class ZKPermissionsRepairOperative : public ZKOperative {
public:
    void initWithIntelligence(const Value& parameters) override;
    void dispatchForContact(ZKOperativeAgent* agent) override;

protected:
    std::string readOutcome(const ZKToolOutcome& outcome) override;
    void onChunk(std::string_view chunk) override;
    bool streamsOutput() const override { return true; }
    void sendError(const std::string& message) override;
    void notifyOfCompletion() override;

private:
    std::string mDiskIdentifier;
};

} // namespace zk
