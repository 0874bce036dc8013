// The directory tool: the command line the application starts (device, mode
// and the three exchange files), the second command line that takes a
// function code first, the rebuild driver of the application's tool and the
// name probe of an unmounted volume.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catwright/bad_file_ids.h"
#include "zk/engine/engine_state.h"

namespace catwright {

// Longest path accepted for the device and the exchange files (a path buffer
// holds 1023 bytes and its terminator).
constexpr size_t kMaxPathBytes = 1023;


// Exit statuses of both executables.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitStopped = 2;    // stopped by the caller or the caller gone (result -1)
constexpr int kExitUsage = 64;

extern const char* const kCatwrightUsage;
extern const char* const kFunctionCodeUsage;

// A decimal number at the start of the text (optional sign, then digits; the
// reading ends at the first other character, a text without digits reads as
// 0, values beyond 32 bits saturate), cut to its low 16 bits.
int16_t readDecimal16(std::string_view text);

// Checks the argument vector (argv[0] excluded): count and path lengths.
// "" when usable, else what is wrong.
std::string checkCatwrightArguments(const std::vector<std::string>& args);
std::string checkFunctionCodeArguments(const std::vector<std::string>& args);

// The run of the application's tool, its engine state and exchange.
struct ToolRun {
    zk::engine::EngineState st;
    // Owner accepted for the exchange folder besides root.
    uid_t exchangeOwner = 0;
    // The rebuild's on-disk bitmap copy and bad-file-ID pass.
    ToolRebuild rebuild;
    // The last rebuild was declined or stopped at the approval point (its
    // result -1 is then no failure).
    bool declined = false;
    // The exchange files; "" until configured. Gives the reason on failure.
    std::string configureExchange(const std::string& in, const std::string& out,
                                  const std::string& display);
};

// The user the exchange folder may belong to: the one who asked for the
// privileged run (PKEXEC_UID, SUDO_UID), else the real user.
uid_t invokingUser();

// The driver of the application's tool: the header check for an odd mode,
// the full rebuild with approval for an even one. 0 or an error code; the
// caller sees the outcome in the Out file.
int16_t DoRebuild(ToolRun& run, const std::string& devicePath, int16_t mode);

// This tool's texts in the place of the engine's repair texts.
std::string toolDiagText(std::string_view engineText);

// The engine's rebuild driver with salvage on the device: 0 when committed
// or declined, -1 when stopped, else the failure's code.
int16_t runRepair(ToolRun& run, const std::string& devicePath);

// The process of each executable (argv[0] excluded): the exit status.
int catwrightMain(const std::vector<std::string>& args);
int functionCodeMain(const std::vector<std::string>& args);

// Name of the volume on a device, mounted or not.
struct DriveProbeRec {
    std::string devicePath;
    std::string volumeName;   // UTF-8
    int16_t probeStatus = 0;
};
constexpr int16_t kProbeNoCatalogName = -96;
constexpr int16_t kProbeNotHFSPartition = -97;
constexpr int16_t kProbeNoVolume = -98;
constexpr int16_t kProbeNoDisk = -99;
// mountInfoPath "" reads this process's mount table.
int16_t DoGetUnmountedVolumeName(DriveProbeRec& rec, const std::string& mountInfoPath = "");

} // namespace catwright
