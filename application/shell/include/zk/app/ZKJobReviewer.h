// The base of every job family's reviewer: the detail panel of one job
// record, which the reviewer stage shows for the selected job of the last
// run. A reviewer is made by the class name in its entity's "reviewer" user
// information. Panels are made by the window from their names; a reviewer
// whose panel no one can make has no detail view.
#pragma once

#include "zk/app/ZKManagedObject.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>

namespace zk::app {

class ZKJobReviewer {
public:
    // Makes the panel of `owner` (a widget of the window), or nullptr.
    using PanelMaker = std::function<QObject*(ZKJobReviewer& owner)>;
    // Registers the maker of the panel `name` (main thread; the last one wins).
    static void registerPanel(const std::string& name, PanelMaker maker);

    ZKJobReviewer() = default;
    // A panel not yet placed in a detail area goes with its reviewer; a
    // placed one belongs to its area.
    virtual ~ZKJobReviewer();
    ZKJobReviewer(const ZKJobReviewer&) = delete;
    ZKJobReviewer& operator=(const ZKJobReviewer&) = delete;

    // Keeps the record (without owning it) and loads the panel.
    void initWithData(const ZKManagedObjectPtr& job);
    // Loads the panel "JobReviewPanel"; families load their own.
    virtual void loadNib() { loadPanel("JobReviewPanel"); }
    // The loaded panel, nullptr when it could not be made.
    QObject* detailView() const { return mDetailView.data(); }
    ZKManagedObjectPtr jobData() const { return mJobData.lock(); }

protected:
    void loadPanel(const std::string& name);

private:
    std::weak_ptr<ZKManagedObject> mJobData;
    QPointer<QObject> mDetailView;
};

} // namespace zk::app
