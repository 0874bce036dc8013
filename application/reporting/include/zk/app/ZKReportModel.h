// The entities of the report store: Machine, Run, Job and one entity per job
// family derived from Job. Each entity knows its attributes (inherited ones
// included), its to-one relationships and its user information ("reviewer":
// the class of its reviewer panel, "reporter": the class of its report).
#pragma once

#include "zk/Value.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zk::app {

struct ZKEntityDescription {
    std::string name;
    std::string parent;                   // "" for root entities
    std::vector<std::string> attributes;  // all attributes, inherited ones first
    std::vector<std::string> toOne;       // to-one relationships
    zk::Value userInfo;                   // dictionary

    bool hasAttribute(std::string_view key) const;
    bool hasToOne(std::string_view key) const;
};

class ZKReportModel {
public:
    // The model of this application, with every job family entity.
    static ZKReportModel& shared();

    // nullptr when there is no such entity.
    const ZKEntityDescription* entity(std::string_view name) const;
    // True when `name` is `ancestor` or derives from it.
    bool isKindOf(std::string_view name, std::string_view ancestor) const;
    std::vector<std::string> entityNames() const;

    // A job family adds the attributes its handler writes. Unknown entities
    // are created as children of Job.
    void addFamilyAttributes(const std::string& entity, const std::vector<std::string>& attributes);

    ZKReportModel();

private:
    void addEntity(ZKEntityDescription e);
    std::map<std::string, ZKEntityDescription, std::less<>> mEntities;
};

// Status values of job records.
inline constexpr const char* kZKJobStatusPending = "Pending";
inline constexpr const char* kZKJobStatusPassed = "Passed";
inline constexpr const char* kZKJobStatusFailed = "Failed";
inline constexpr const char* kZKJobStatusCanceled = "Canceled";
inline constexpr const char* kZKJobStatusCompleted = "Completed";

} // namespace zk::app
