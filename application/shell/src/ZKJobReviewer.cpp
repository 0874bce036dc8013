/*
 * Keeps a name-keyed table of panel-making functions and lets a reviewer, once given its job data,
 * build the named panel as its detail view, deleting the previous view only when it has no parent.
 */
#include "zk/app/ZKJobReviewer.h"

#include "zk/ZKClassRegistry.h"

#include <map>

namespace zk::app {

ZK_REGISTER_CLASS(ZKJobReviewer, ZKJobReviewer)

namespace {
// A function-local static, so registrations made during static initialization find the map already
// built; a repeated name replaces the earlier maker.
std::map<std::string, ZKJobReviewer::PanelMaker>& panelMakers() {
    static std::map<std::string, ZKJobReviewer::PanelMaker> makers;
    return makers;
}
} // namespace

void ZKJobReviewer::registerPanel(const std::string& name, PanelMaker maker) { panelMakers()[name] = std::move(maker); }

ZKJobReviewer::~ZKJobReviewer() {
    if (mDetailView && !mDetailView->parent()) delete mDetailView.data();
}

void ZKJobReviewer::initWithData(const ZKManagedObjectPtr& job) {
    mJobData = job;
    loadNib();
}

void ZKJobReviewer::loadPanel(const std::string& name) {
    if (mDetailView && !mDetailView->parent()) delete mDetailView.data();
    auto it = panelMakers().find(name);
    mDetailView = it != panelMakers().end() && it->second ? it->second(*this) : nullptr;
}

} // namespace zk::app
