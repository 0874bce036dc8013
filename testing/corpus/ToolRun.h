// Runs the directory tool's executables as the application would: a private
// exchange folder, a responder thread that answers every Out record and
// keeps a copy of each record and of the before/after record shown at the
// decision.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testkit/Oracle.h"
#include "testkit/TempDir.h"

namespace corpus {

struct ToolOutcome {
    zk::ProcessResult process;
    std::vector<std::string> records;   // every Out record, in order
    std::string display;                // the display record as it stood at the decision
    bool sawDecision = false;
    // Fields of the last Out record (empty when there was none).
    std::vector<long> last() const;
};

// Runs `exe front... IN OUT DISPLAY`; every record is answered with `answer`,
// a record that awaits the decision with `decision`.
ToolOutcome runWithExchange(const std::string& exe, const std::vector<std::string>& front, char answer,
                            char decision, std::chrono::seconds timeout = std::chrono::seconds(120));

// Splits "a|b|c" into numbers (an unparsable field reads as LONG_MIN).
std::vector<long> fields(const std::string& record);

} // namespace corpus
