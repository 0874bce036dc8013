/*
 * Builds the fixed entity set once: Machine and Run as roots, Job with the shared job attributes,
 * and one child of Job per family row. Each family's attributes are Job's followed by its own, so
 * inherited ones come first. Lookups, kind tests and the name list all read the same sorted map,
 * which addFamilyAttributes can extend later.
 */
#include "zk/app/ZKReportModel.h"

#include <algorithm>

namespace zk::app {

bool ZKEntityDescription::hasAttribute(std::string_view key) const {
    return std::find(attributes.begin(), attributes.end(), key) != attributes.end();
}

bool ZKEntityDescription::hasToOne(std::string_view key) const {
    return std::find(toOne.begin(), toOne.end(), key) != toOne.end();
}

namespace {

// One job family: its entity name, the reviewer class name placed in its user information, and the
// attributes its records add to Job's.
struct FamilyEntity {
    const char* entity;
    const char* reviewer;
    std::vector<std::string> attributes;
};

const std::vector<FamilyEntity>& familyEntities() {
    static const std::vector<FamilyEntity> families = {
        {"Cloning", "ZKCloningReviewer", {"deviceName", "deviceSerialNumber"}},
        {"DataRecovery", "ZKDataRecoveryReviewer", {"deviceName", "deviceSerialNumber"}},
        {"DiskPermissions", "ZKDiskPermissionsReviewer", {"deviceName"}},
        {"FileOptimization", "ZKFileOptimizationReviewer", {"deviceName"}},
        {"FileStructures", "ZKFileStructuresReviewer", {"deviceName"}},
        {"Journaling", "ZKJournalingReviewer", {"deviceName"}},
        {"MemoryTest", "ZKMemoryReviewer", {"memorySize"}},
        {"NetworkTraffic", "ZKNetworkTrafficReviewer", {"deviceName"}},
        {"SMART", "ZKSMARTReviewer", {"deviceName", "deviceSerialNumber", "modelName"}},
        {"SurfaceScan", "ZKSurfaceScanReviewer", {"deviceName", "deviceSerialNumber"}},
        {"VideoMemory", "ZKVideoMemoryReviewer", {"modelName", "vendorName", "videoRAMSize"}},
        {"VolumeOptimization", "ZKVolumeOptimizationReviewer", {"deviceName"}},
        {"VolumeRebuild", "ZKVolumeRebuildReviewer", {"deviceName", "deviceSerialNumber"}},
        {"VolumeStructures", "ZKVolumeStructuresReviewer", {"deviceName", "deviceSerialNumber"}},
        {"WipeData", "ZKWipeDataReviewer", {"deviceName", "deviceSerialNumber"}},
        {"vBerth", "ZKvBerthReviewer", {"deviceName"}},
    };
    return families;
}

const std::vector<std::string>& jobAttributes() {
    static const std::vector<std::string> a = {"name", "status", "timeStarted", "timeStopped",
                                               "category", "resultText"};
    return a;
}

} // namespace

ZKReportModel::ZKReportModel() {
    addEntity({"Machine", "", {"name"}, {}, zk::Value::dictionary()});
    addEntity({"Run", "", {"timeStarted", "timeStopped"}, {"machine"}, zk::Value::dictionary()});
    // Job names its own reporter; families derive theirs from the entity name, so SMART gets
    // ZKSMARTReport.
    addEntity({"Job", "", jobAttributes(), {"run"},
               zk::Value::dictionary({{"reporter", "ZKJobReport"}})});
    for (const auto& f : familyEntities()) {
        std::vector<std::string> attrs = jobAttributes();
        attrs.insert(attrs.end(), f.attributes.begin(), f.attributes.end());
        addEntity({f.entity, "Job", attrs, {"run"},
                   zk::Value::dictionary({{"reviewer", f.reviewer},
                                          {"reporter", "ZK" + std::string(f.entity) + "Report"}})});
    }
}

ZKReportModel& ZKReportModel::shared() {
    // Built on first use, following the C++ rule for function-local statics.
    static ZKReportModel model;
    return model;
}

// A second entity with the same name replaces the first.
void ZKReportModel::addEntity(ZKEntityDescription e) {
    std::string key = e.name;
    mEntities[key] = std::move(e);
}

const ZKEntityDescription* ZKReportModel::entity(std::string_view name) const {
    auto it = mEntities.find(name);
    return it == mEntities.end() ? nullptr : &it->second;
}

bool ZKReportModel::isKindOf(std::string_view name, std::string_view ancestor) const {
    // Bounded walk: the hierarchy is at most a few levels deep.
    const ZKEntityDescription* e = entity(name);
    // Walks up by parent name. For SMART against Job it checks SMART, moves to its parent Job and
    // answers true. An unknown name or parent, or more than 16 steps, answers false.
    for (int depth = 0; e && depth < 16; ++depth) {
        if (e->name == ancestor) return true;
        if (e->parent.empty()) return false;
        e = entity(e->parent);
    }
    return false;
}

std::vector<std::string> ZKReportModel::entityNames() const {
    std::vector<std::string> names;
    // Names come out in the map's sorted order, not in the order entities were added.
    for (const auto& [n, e] : mEntities) names.push_back(n);
    return names;
}

void ZKReportModel::addFamilyAttributes(const std::string& entityName,
                                        const std::vector<std::string>& attributes) {
    // An entity created here gets Job's attributes, a run link and a reporter name, but no
    // reviewer entry. std::map leaves existing entries in place, so descriptions already held by
    // records stay valid.
    auto it = mEntities.find(entityName);
    if (it == mEntities.end()) {
        ZKEntityDescription e{entityName, "Job", jobAttributes(), {"run"},
                              zk::Value::dictionary({{"reporter", "ZK" + entityName + "Report"}})};
        it = mEntities.emplace(entityName, std::move(e)).first;
    }
    // Attributes already present are skipped; new ones are appended in the order given.
    for (const auto& a : attributes)
        if (!it->second.hasAttribute(a)) it->second.attributes.push_back(a);
}

} // namespace zk::app
