// hfsfix MANIFEST OUTPUT: writes the HFS Plus image a manifest file describes.
#include "hfsfix/Build.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// Printed whenever the argument count is wrong.
const char* kUsage = R"(usage: hfsfix MANIFEST OUTPUT
Writes the HFS Plus test image that MANIFEST describes ("-" reads standard input).
Manifest lines (# starts a comment, "..." quotes a word):
  volume [name=N] [size=8M] [block=4096] [hfsx=1] [wrapped=1] [catalog-node=4096]
         [extents-node=4096] [attributes-node=8192] [catalog-nodes=N]
         [catalog-fragments=N | catalog-runs=S+C,...] [allocation-fragments=N] [journal=512K] [journal-nonempty=1]
         [map=apm|gpt|mbr|none] [partition-start=SECTOR] [date=SECONDS-SINCE-1904]
  folder PATH [mode=755]
  file PATH [text=T | hex=H | pattern=SEED:LEN | from=FILE] [runs=S+C,... | fragments=N]
            [rsrc-text=... | rsrc-hex=... | rsrc-pattern=... | rsrc-from=...]
            [rsrc-runs=... | rsrc-fragments=N] [mode=644] [locked=1]
  xattr PATH NAME [text=... | hex=... | pattern=... | from=...] [fork=1] [runs=... | fragments=N]
Prints the volume's byte offset, then one "CNID PATH" line per entry.
)";

} // namespace

int main(int argc, char** argv)
{
    // Exactly two arguments are required. Exit 2 for usage, 1 for an unreadable manifest or a
    // failed parse or build, 0 on success.
    if (argc != 3) {
        std::cerr << kUsage;
        return 2;
    }
    std::stringstream text;
    if (std::string(argv[1]) == "-") {
        // "-" reads all of standard input before parsing begins.
        text << std::cin.rdbuf();
    } else {
        std::ifstream f(argv[1]);
        if (!f) {
            std::cerr << "hfsfix: cannot read " << argv[1] << "\n";
            return 1;
        }
        text << f.rdbuf();
    }
    // Parsing and building report errors as exceptions, and each one becomes a one-line message
    // with exit status 1.
    try {
        hfsfix::Manifest m = hfsfix::Manifest::parse(text.str());
        hfsfix::BuildInfo info = hfsfix::build(m, argv[2]);
        // First an "offset N" line with the volume's byte offset, then one "CNID PATH" line per
        // entry in the order of info.cnids.
        std::cout << "offset " << info.volumeOffset << "\n";
        for (const auto& [path, cnid] : info.cnids)
            std::cout << cnid << " " << path << "\n";
    } catch (const std::exception& e) {
        std::cerr << "hfsfix: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
