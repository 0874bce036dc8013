/*
 * Reads the reporter class name from the record's entity user information, creates that class by
 * name and hands it the record.
 */
#include "zk/app/ZKReport.h"

#include "zk/app/ZKCreateByName.h"

namespace zk::app {

std::shared_ptr<ZKReport> jobReporterForManagedObject(const ZKManagedObjectPtr& job) {
    if (!job) return nullptr;
    const std::string className = job->entity().userInfo["reporter"].toString();
    if (className.empty()) return nullptr;
    auto report = zkCreateShared<ZKReport>(className);
    if (report) report->initWithData(job);
    return report;
}

} // namespace zk::app
