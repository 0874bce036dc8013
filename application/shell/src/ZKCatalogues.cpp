/*
 * Builds the test and tool catalogues as zk::Value arrays of dictionaries from two fixed tables of
 * Row records. entryOf turns a row into a dictionary, leaving out keys whose field is null.
 * testCatalogue returns every test row, while toolCatalogue keeps only tool rows whose gate
 * appears in the caller's list. The two background entries are fixed dictionaries built
 * separately. availableEntries filters any entry list through isEntryAvailable, which looks up the
 * named coordinator and stagehand classes in the shared ZKClassRegistry.
 */
#include "zk/app/ZKCatalogues.h"

#include "zk/ZKClassRegistry.h"
#include "zk/app/ZKJobCoordinator.h"
#include "zk/app/ZKPreflightChecks.h"
#include "zk/app/ZKStagehand.h"

namespace zk::app {

namespace {

// gate is the word toolCatalogue looks for and is unused for tests; it may differ from name, as
// with "Network Map" and "Local Network". Fields marked absent are left out of the entry; the
// others must be non-null.
struct Row {
    const char* gate;
    const char* name;
    const char* entity;  // nullptr: absent
    const char* icon;
    const char* configuration;
    const char* stageProps;  // nullptr: absent
    const char* coordinator;
    const char* stagehand;  // nullptr: absent
    const char* description;
};

// Both icon keys get the same name, and every entry shares one placard panel name. Optional keys
// are set only for non-null fields, which lets isEntryAvailable skip the stagehand check for rows
// without one.
zk::Value entryOf(const Row& r) {
    zk::Value e = zk::Value::dictionary();
    e["name"] = r.name;
    if (r.entity) e["entity"] = r.entity;
    e["standardIcon"] = r.icon;
    e["selectedIcon"] = r.icon;
    e["placardNibName"] = "SmallPlacardPanel";
    e["configurationNibName"] = r.configuration;
    if (r.stageProps) e["stagePropsNibName"] = r.stageProps;
    e["jobCoordinatorClassName"] = r.coordinator;
    if (r.stagehand) e["stagehandClassName"] = r.stagehand;
    e["description"] = r.description;
    return e;
}

// Test rows need no gate, because testCatalogue emits all of them in this order.
const Row kTests[] = {
    {nullptr, "Check Computer", nullptr, "selectedComputerCheckPlacard", "ComputerCheckConfiguration", nullptr,
     "ZKComputerCheckCoordinator", nullptr, "Suite of computer tests"},
    {nullptr, "Memory Test", nullptr, "selectedMemoryTestPlacard", "MemoryTestConfiguration", "MemoryStageProps",
     "ZKMainMemoryCoordinator", "ZKMemoryStagehand", "Test available computer RAM"},
    {nullptr, "Surface Scan", "SurfaceScan", "selectedSurfaceScanPlacard", "SurfaceScanConfiguration",
     "SurfaceScanStageProps", "ZKSurfaceScanCoordinator", "ZKSurfaceScanStagehand", "Scan disk surfaces for bad blocks"},
    {nullptr, "SMART Check", "SMART", "selectedSMARTPlacard", "SMARTConfiguration", "SMARTStageProps",
     "ZKSMARTCoordinator", "ZKSMARTStagehand", "Check SMART parameters for a hard drive"},
    {nullptr, "Volume Structures", "VolumeStructures", "selectedVolumeStructuresPlacard",
     "VolumeStructuresConfiguration", "VolumeStructuresStageProps", "ZKVolumeStructuresCoordinator",
     "ZKVolumeStructuresStagehand", "Test a volume for directory corruption"},
    {nullptr, "Video Memory", "VideoMemory", "selectedVideoMemoryPlacard", "VideoMemoryConfiguration",
     "VideoMemoryStageProps", "ZKVideoMemoryCoordinator", "ZKVideoMemoryStagehand", "Test computer video memory"},
    {nullptr, "File Structures", "FileStructures", "selectedFileStructuresPlacard", "FileStructuresConfiguration",
     "FileStructuresStageProps", "ZKFileStructuresCoordinator", "ZKFileStructuresStagehand",
     "Test file type integrity and structure"},
};

// Every gate here must be non-null, since toolCatalogue builds a std::string from it. Output
// follows this table's order, not the order of the caller's list.
const Row kTools[] = {
    {"vBerth", "vBerth", "vBerth", "selectedvBerthPlacard", "vBerthConfiguration", "vBerthStageProps",
     "ZKvBerthCoordinator", "ZKvBerthStagehand", "Create or remove the vBerth partition"},
    {"Volume Rebuild", "Volume Rebuild", "VolumeRebuild", "selectedVolumeRebuildPlacard", "VolumeRebuildConfiguration",
     "VolumeRebuildStageProps", "ZKVolumeRebuildCoordinator", "ZKVolumeRebuildStagehand",
     "Rebuild and repair a volume's directory"},
    {"File Optimization", "File Optimization", "FileOptimization", "selectedFileOptimizationPlacard",
     "FileOptimizationConfiguration", "FileOptimizationStageProps", "ZKFileOptimizationCoordinator",
     "ZKFileOptimizationStagehand", "Defragment files on a volume"},
    {"Volume Optimization", "Volume Optimization", "VolumeOptimization", "selectedVolumeOptimizationPlacard",
     "VolumeOptimizationConfiguration", "VolumeOptimizationStageProps", "ZKVolumeOptimizationCoordinator",
     "ZKVolumeOptimizationStagehand", "Consolidate free space on a volume"},
    {"Volume Cloning", "Volume Cloning", "Cloning", "selectedCloningPlacard", "CloningConfiguration",
     "CloningStageProps", "ZKCloningCoordinator", "ZKCloningStagehand", "Cloning Volumes"},
    {"Data Recovery", "Data Recovery", "DataRecovery", "selectedDataRecoveryPlacard", "DataRecoveryConfiguration",
     "DataRecoveryStageProps", "ZKDataRecoveryCoordinator", "ZKDataRecoveryStagehand",
     "Damaged volume or Trash data recovery"},
    {"Wipe Data", "Wipe Data", "WipeData", "selectedWipeDataPlacard", "WipeDataConfiguration", "WipeDataStageProps",
     "ZKWipeDataCoordinator", "ZKWipeDataStagehand", "Securely delete data from a volume"},
    {"Volume Journaling", "Volume Journaling", "Journaling", "selectedJournalingPlacard", "JournalingConfiguration",
     "JournalingStageProps", "ZKJournalingCoordinator", "ZKJournalingStagehand",
     "Enable or disable file system journaling"},
    {"Disk Permissions", "Disk Permissions", "DiskPermissions", "selectedDiskPermissionsPlacard",
     "DiskPermissionsConfiguration", "DiskPermissionsStageProps", "ZKDiskPermissionsCoordinator",
     "ZKDiskPermissionsStagehand", "Verify or repair disk permissions"},
    {"Network Map", "Local Network", nullptr, "selectedNetworkTrafficPlacard", "ZcNetworkConfigAndDisplay", nullptr,
     "ZKNetworkCoordinator", nullptr, "List devices and services"},
    {"Video", "Video", nullptr, "selectedVideoGeometryPlacard", "VideoGeometryConfiguration", nullptr,
     "ZKVideoGeometryCoordinator", nullptr, "Monitor calibration and iSight verification"},
    {"Audio", "Audio", nullptr, "selectedAudioPlacard", "AudioConfiguration", nullptr, "ZKAudioCoordinator", nullptr,
     "Manipulate and monitor the audio signal"},
};

// Exact, case-sensitive match against the array's string elements; non-string elements are
// skipped.
bool contains(const zk::Value& words, const std::string& word) {
    for (const zk::Value& w : words.asArray())
        if (w.isString() && w.toString() == word) return true;
    return false;
}

} // namespace

namespace ZKCatalogues {

zk::Value testCatalogue() {
    zk::Value list = zk::Value::array();
    for (const Row& r : kTests) list.append(entryOf(r));
    return list;
}

// Built directly, not by entryOf, so it carries job handler and agent class names but no
// coordinator class name.
zk::Value testBackgroundEntry() {
    return zk::Value::dictionary({{"name", "Hardware Tests"},
                                  {"stagehandClassName", "ZKHardwareStagehand"},
                                  {"stagePropsNibName", "HardwareStageProps"},
                                  {"jobHandlerClassName", "ZKJobHandler"},
                                  {"jobAgentClassName", "ZKHardwareAgent"}});
}

// A non-array argument yields an empty list. For example, ["Audio", "Wipe Data", 7] gives the Wipe
// Data entry, then the Audio entry, and ignores 7.
zk::Value toolCatalogue(const zk::Value& tools) {
    zk::Value list = zk::Value::array();
    if (!tools.isArray()) return list;
    for (const Row& r : kTools) {
        if (!contains(tools, r.gate)) continue;
        // Volume Cloning is also dropped when compareCurrentSystemVersionWith reports -1 against
        // "10.5", even if its gate was requested.
        if (std::string(r.gate) == "Volume Cloning" && ZKPreflightChecks::compareCurrentSystemVersionWith("10.5") == -1)
            continue;
        list.append(entryOf(r));
    }
    return list;
}

// Same shape as the test background entry, but without an agent class name.
zk::Value toolBackgroundEntry() {
    return zk::Value::dictionary({{"name", "Computer Overview"},
                                  {"stagehandClassName", "ZKComputerStagehand"},
                                  {"stagePropsNibName", "ComputerStageProps"},
                                  {"jobHandlerClassName", "ZKJobHandler"}});
}

// An entry is available only if its coordinator class name is registered for ZKJobCoordinator and,
// when it names a stagehand, that name is registered for ZKStagehand. Entries from rows without a
// stagehand, such as Check Computer or Audio, need only the coordinator.
bool isEntryAvailable(const zk::Value& entry) {
    auto& registry = ZKClassRegistry::shared();
    if (!registry.containsFor<ZKJobCoordinator>(entry["jobCoordinatorClassName"].toString())) return false;
    if (entry.contains("stagehandClassName") &&
        !registry.containsFor<ZKStagehand>(entry["stagehandClassName"].toString()))
        return false;
    return true;
}

// Keeps the available entries unchanged and in their original order.
zk::Value availableEntries(const zk::Value& entries) {
    zk::Value list = zk::Value::array();
    for (const zk::Value& e : entries.asArray())
        if (isEntryAvailable(e)) list.append(e);
    return list;
}

} // namespace ZKCatalogues

} // namespace zk::app
