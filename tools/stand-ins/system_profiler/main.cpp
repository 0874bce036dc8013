// system_profiler [-xml] [-detailLevel <level>] [<data type> ...]
// system_profiler -listDataTypes
//
// Prints the hardware profile of this computer for the given data types (all
// of them without one): with -xml a property-list array of dictionaries with
// "_dataType" and "_items", otherwise indented text. Facts come from the
// kernel's trees (ZK_SYS_ROOT / ZK_PROC_ROOT replace them) and from
// `dmidecode -t memory` (ZK_DMIDECODE_OUTPUT names a recorded output instead).
// An unknown data type is refused with exit status 2.
#include "ZKSystemProfileReport.h"
#include "zk/PropertyList.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using zk::ZKSystemProfileReport;
    bool xml = false;
    std::vector<std::string> types;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-xml") {
            xml = true;
        } else if (a == "-detailLevel") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "system_profiler: -detailLevel needs a level\n");
                return 2;
            }
            ++i; // every level prints the same facts here
        } else if (a == "-listDataTypes") {
            std::printf("Available Datatypes:\n");
            for (const auto& t : ZKSystemProfileReport::dataTypes()) std::printf("%s\n", t.c_str());
            return 0;
        } else if (ZKSystemProfileReport::isKnownDataType(a)) {
            types.push_back(a);
        } else {
            std::fprintf(stderr, "system_profiler: unknown data type or option \"%s\"\n", a.c_str());
            return 2;
        }
    }
    if (types.empty()) types = ZKSystemProfileReport::dataTypes();

    zk::Value report = zk::Value::array();
    std::string text;
    for (const auto& t : types) {
        zk::Value items = ZKSystemProfileReport::itemsForDataType(t).value_or(zk::Value::array());
        if (xml) report.append(ZKSystemProfileReport::reportElement(t, items));
        else text += ZKSystemProfileReport::textForDataType(t, items);
    }
    if (xml) text = zk::plist::encodeXML(report);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "system_profiler: cannot write the report: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
