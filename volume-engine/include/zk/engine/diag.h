// Diagnostic lines of the engine. The engine writes one-line diagnostics to
// standard error; a run may redirect them (tests capture them) by giving its
// functions a sink. A null sink means standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zk::engine {

using DiagSink = std::function<void(std::string_view line)>;

// Writes text to the sink, or to standard error when the sink is null or empty.
void emitDiag(const DiagSink* sink, std::string_view text);

// printf-style formatting into a std::string (bounded by the text produced).
std::string formatDiag(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace zk::engine
