// Both command lines of the directory tool.
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "catwright/catwright.h"
#include "catwright/structures_test.h"
#include "zk/engine/diag.h"

namespace catwright {

// Printed to stderr after the reason whenever catwrightMain rejects its arguments.
const char* const kCatwrightUsage =
    "usage: Catwright DEVICE MODE IN OUT DISPLAY\n"
    "  DEVICE   device node (or image file) of an HFS or HFS Plus volume\n"
    "  MODE     decimal number; only its lowest bit counts:\n"
    "           even (0): rebuild the directory, write it only after approval\n"
    "           odd (1):  check the volume headers only, read-only\n"
    "  IN       reply file (one letter: H go on, S stop)\n"
    "  OUT      progress file written by the tool\n"
    "  DISPLAY  before/after record file written by the tool\n"
    "  IN, OUT and DISPLAY lie in one folder writable only by its owner;\n"
    "  every path is at most 1023 bytes.\n"
    "exit status: 0 done (also a declined rebuild), 1 failed, 2 stopped, 64 wrong arguments\n";

const char* const kFunctionCodeUsage =
    "usage: catwright-fn 9 DEVICE NAMEFILE\n"
    "         write the name of the volume on DEVICE into NAMEFILE\n"
    "       catwright-fn 0 DEVICE IN OUT DISPLAY\n"
    "         volume structures test (read-only)\n"
    "       catwright-fn CODE DEVICE IN OUT DISPLAY\n"
    "         any other CODE: rebuild the directory with salvage, after approval\n"
    "  CODE is a decimal number (its low 16 bits; text without digits is 0);\n"
    "  IN, OUT and DISPLAY lie in one folder writable only by its owner;\n"
    "  every path is at most 1023 bytes.\n"
    "exit status: 0 done (also a declined rebuild), 1 failed, 2 stopped, 64 wrong arguments\n";

// Reads like a lenient atoi: an optional sign, then leading digits up to the first non-digit, so
// text without digits gives 0; only the low 16 bits are kept. Example: "65545" is 65536 + 9, so it
// gives 9 and selects function code 9; "-1" becomes 0xFFFF, read back as -1.
int16_t readDecimal16(std::string_view text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at 2^31 while reading keeps value * 10 inside int64 on the next digit, however
        // long the text is.
        if (value > int64_t(INT32_MAX) + 1)
            value = int64_t(INT32_MAX) + 1;
    }
    if (negative)
        value = -value;
    // Only the cap can exceed INT32_MAX here, so huge positive input becomes INT32_MAX, whose low
    // 16 bits 0xFFFF read as -1.
    if (value > INT32_MAX)
        value = INT32_MAX;
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(value) & 0xFFFF));
}

namespace {

// Empty when every argument from index from on fits kMaxPathBytes; otherwise names the first one
// too long, by its 1-based position.
std::string checkLengths(const std::vector<std::string>& args, size_t from)
{
    for (size_t i = from; i < args.size(); ++i)
        if (args[i].size() > kMaxPathBytes)
            return "argument " + std::to_string(i + 1) + " is longer than " +
                   std::to_string(kMaxPathBytes) + " bytes";
    return {};
}

// Zero is done and -1 is stopped; any other value, positive findings included, is failed.
int exitFor(int16_t result)
{
    if (result == 0)
        return kExitDone;
    return result == -1 ? kExitStopped : kExitFailed;
}

// Runs as root when it may, at the weakest scheduling priority.
void prepareProcess()
{
    if (::setuid(0) != 0) {
        // Not started with the right to become root: go on as this user.
    }
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), 20);
}

} // namespace

// All five arguments, DEVICE included, are length-checked.
std::string checkCatwrightArguments(const std::vector<std::string>& args)
{
    if (args.size() != 5)
        return "expected 5 arguments, got " + std::to_string(args.size());
    return checkLengths(args, 0);
}

// The code is parsed the same way as in functionCodeMain, so "9" and "65545" both take the name
// branch. Code 9 also accepts five arguments, leaving the last two unused.
std::string checkFunctionCodeArguments(const std::vector<std::string>& args)
{
    if (args.empty())
        return "expected a function code";
    const int16_t code = readDecimal16(args[0]);
    if (code == 9) {
        if (args.size() != 3 && args.size() != 5)
            return "function code 9 expects DEVICE NAMEFILE";
    } else if (args.size() != 5) {
        return "expected 5 arguments, got " + std::to_string(args.size());
    }
    // The code itself is not length-checked; only DEVICE and the paths after it are.
    return checkLengths(args, 1);
}

int catwrightMain(const std::vector<std::string>& args)
{
    if (const std::string wrong = checkCatwrightArguments(args); !wrong.empty()) {
        std::fprintf(stderr, "Catwright: %s\n%s", wrong.c_str(), kCatwrightUsage);
        return kExitUsage;
    }
    // Privilege and priority change only after the arguments pass, so a usage error leaves the
    // process as it was.
    prepareProcess();
    ToolRun run;
    // The exchange files are checked against the user behind pkexec or sudo rather than root.
    run.exchangeOwner = invokingUser();
    if (const std::string why = run.configureExchange(args[2], args[3], args[4]); !why.empty()) {
        std::fprintf(stderr, "Catwright: %s\n", why.c_str());
        return kExitFailed;
    }
    // MODE is never rejected: any text parses, and DoRebuild looks only at its lowest bit.
    const int16_t mode = readDecimal16(args[1]);
    const int16_t result = DoRebuild(run, args[0], mode);
    // Declining the rebuild at the approval point is no failure.
    return run.declined ? kExitDone : exitFor(result);
}

int functionCodeMain(const std::vector<std::string>& args)
{
    if (const std::string wrong = checkFunctionCodeArguments(args); !wrong.empty()) {
        std::fprintf(stderr, "catwright-fn: %s\n%s", wrong.c_str(), kFunctionCodeUsage);
        return kExitUsage;
    }
    prepareProcess();
    const int16_t code = readDecimal16(args[0]);
    // The probe's return value is ignored; the file gets whatever name the record holds, which may
    // be empty or the device path.
    if (code == 9) {
        DriveProbeRec rec;
        rec.devicePath = args[1];
        DoGetUnmountedVolumeName(rec);
        // "w+" truncates an existing file, and the name is written without a trailing newline.
        std::FILE* f = std::fopen(args[2].c_str(), "w+");
        if (!f)
            return kExitFailed;
        const bool ok = std::fwrite(rec.volumeName.data(), 1, rec.volumeName.size(), f) ==
                            rec.volumeName.size() &&
                        std::fflush(f) == 0;
        // fclose comes first in the condition, so the file is closed even when the write or flush
        // failed.
        return std::fclose(f) == 0 && ok ? kExitDone : kExitFailed;
    }

    ToolRun run;
    run.exchangeOwner = invokingUser();
    if (const std::string why = run.configureExchange(args[2], args[3], args[4]); !why.empty()) {
        std::fprintf(stderr, "catwright-fn: %s\n", why.c_str());
        return kExitFailed;
    }
    // Code 0 is the read-only structures test; every other code repairs with the volume rebuild
    // engines.
    const int16_t result =
        code == 0 ? DoVolumeStructuresTest(run.st, args[1]) : runRepair(run, args[1]);
    if (result == 0)
        return kExitDone;
    // Positive findings from the test also get this error line.
    if (code == 0)
        std::fprintf(stderr, " ===> Corvane Pro 6 Volume Structures Test [%s] error: %d\n",
                     args[1].c_str(), result);
    else
        std::fprintf(stderr, " ===> Corvane Pro 6 Volume Rebuild Repair [%s] error: %d\n",
                     args[1].c_str(), result);
    return exitFor(result);
}

} // namespace catwright
