// Commit of a rebuild: puts the rebuilt structures from the pseudo drive onto
// the volume once the user has approved them.
//
// The writes are ordered: every structure file (bitmap, extents, startup and
// catalog files, and on plain HFS the front area) first, then a flush, then
// the headers (primary, then alternate), then a flush. Before the first write
// every sector the commit will overwrite is read and kept (in memory when
// small, else in a private work file); each write is read back and compared.
// When any step fails, every sector written so far is put back from the kept
// copy, so the volume is as it was before the commit, and the failing stage
// and its code are reported. Large transfers go in pieces of 1 MiB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zk/engine/engine_state.h"

namespace zk::engine {

constexpr int kCommitReadBackDiffers = -9131;   // a written sector reads back otherwise
constexpr int kCommitNoImage = -9132;           // the plan's source lies outside the image

// One transfer of the commit: bytes for device sectors from `sector` on,
// held here or, for the rebuilt structures, read from the pseudo drive when
// they are written (no second copy of a catalog of hundreds of megabytes).
struct CommitWrite {
    uint64_t sector = 0;
    std::vector<uint8_t> bytes;     // a whole number of 512-byte sectors
    std::string stage;              // "allocation file", "catalog file", "volume header" ...
    bool fromImage = false;         // the bytes are the pseudo drive's, from imageSector on
    uint64_t imageSector = 0;
    uint64_t imageSectors = 0;

    uint64_t sectorCount() const { return fromImage ? imageSectors : bytes.size() / 512; }
};

struct CommitPlan {
    std::vector<CommitWrite> structures;    // written first
    std::vector<CommitWrite> headers;       // written last, in order
};

struct CommitReport {
    int code = 0;
    std::string failedStage;        // empty on success
    bool restored = false;          // a failure was undone completely
    int restoreCode = 0;            // the first failure while undoing (0: none)
    size_t writesDone = 0;
};

// Builds the plan from the pseudo drive of a finished rebuild: the structure
// files at their places on the device (the backup extent tables), and the
// headers from the in-memory copies with the unmounted bit (and the journaled
// bit when the volume keeps a journal). 0, or kCommitNoImage when a source
// range lies outside the image.
int buildCommitPlan(EngineState& st, CommitPlan& plan);

// Runs the plan on the device `fd`: keeps, writes, reads back, flushes, and
// undoes on failure. Answers the code (0 on success) and fills the report.
int executeCommit(EngineState& st, int fd, const CommitPlan& plan, CommitReport& report);

} // namespace zk::engine
