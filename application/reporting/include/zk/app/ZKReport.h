// The report of one stored job record, and the factory that picks the report
// class of a record by the "reporter" entry of its entity's user information.
#pragma once

#include "zk/app/ZKManagedObject.h"

#include <memory>

namespace zk::app {

class ZKReport {
public:
    virtual ~ZKReport() = default;
    // Called once, right after creation, with the record to report on.
    virtual void initWithData(const ZKManagedObjectPtr& job) { mJob = job; }
    const ZKManagedObjectPtr& job() const { return mJob; }

protected:
    ZKManagedObjectPtr mJob;
};

// A new report of the class named under "reporter" in the record's entity
// user information, initialised with the record; nullptr when the entity
// names none or no class of that name is registered.
std::shared_ptr<ZKReport> jobReporterForManagedObject(const ZKManagedObjectPtr& job);

} // namespace zk::app
