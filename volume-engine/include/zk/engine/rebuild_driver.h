// Directory rebuild driver: opens a volume in rebuild mode, lays out the
// pseudo drive (memory or a private work file), rebuilds the directory
// structures into it, shows the before and after header values, waits for
// the user's decision through the progress exchange and, once approved,
// commits the new structures to the volume (ordered, read back, undone on
// failure). Declining, a stop or a
// failure before the commit leaves the volume byte-identical.
#pragma once

#include <cstdint>
#include <string>

#include "zk/engine/commit.h"
#include "zk/engine/engine_state.h"
#include "zk/engine/rebuild_sequence.h"

namespace zk::engine {

constexpr int kDeviceNotOpen = -99;    // approved, but the device is no longer open

// Result string numbers of the closing report.
constexpr int16_t kResultRebuilt = 5;
constexpr int16_t kResultFailed = 7;
constexpr int16_t kResultDeclined = 8;
constexpr int16_t kResultNoSpoolRoom = 16;

// Steps of a rebuild driver, shared by every driver of the engine:
// copies the startup file's inline extents from the volume into its area of
// the pseudo drive (0 or the read's code); puts the rebuilt extents and
// catalog files' places into the in-memory headers; tells whether the
// journal is still empty, as it must be when the headers that keep it are
// written.
int copyStartupFile(EngineState& st);
void newExtentsIntoHeaders(EngineState& st);
bool journalStillEmpty(const EngineState& st);

// The rebuilt headers as the after half of the display record.
void recordAfterImages(EngineState& st);

// Waits for the user's decision through the exchange (every exchange
// forced, keepRunning cleared first): true when the rebuild is approved
// (errorCode then 0), false when it is declined or stopped, or when no
// application can be asked.
bool waitForDecision(EngineState& st);

// Runs one rebuild of the volume at devicePath. Answers 0 when the rebuild
// was committed or declined; -1 after a stop; otherwise the code of the
// failure (open, placing the pseudo drive, the rebuild, a closed device, the
// commit). The last commit's report is kept in `lastCommit`.
int16_t DoRepair(EngineState& st, const std::string& devicePath, const RebuildEngines& engines,
                 CommitReport* lastCommit = nullptr);

} // namespace zk::engine
