// The placard of one catalogue entry in a category's task list: icon, title
// and description over a background that shows the selection. Selecting it
// creates, once, the entry's coordinator and stagehand by class name and
// hands the stagehand to the job manager.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKViewTableManager.h"

#include <memory>

class QLabel;

namespace zk::app {

class ZKJobCoordinator;
class ZKJobManager;
class ZKStagehand;

class ZKJobPosting : public ZKTrackedViewController {
public:
    // nullptr when the entry or the manager is missing or the entry has no "placardNibName".
    static std::shared_ptr<ZKJobPosting> createJobPostingWithDescription(const zk::Value& entry, ZKJobManager* delegate);

    void refresh();
    void itemSelected(ZKTrackedViewController* selected) override;

    const std::shared_ptr<ZKJobCoordinator>& coordinator() const { return mJobCoordinator; }
    // Created on first call when the entry names a stagehand class.
    std::shared_ptr<ZKStagehand> stagehand();
    const zk::Value& jobDescription() const { return mJobDescription; }
    std::string name() const;

    static constexpr int kPlacardWidth = 300;
    static constexpr int kPlacardHeight = 66;
    // Title and description sizes: the selected placard keeps the same sizes
    // (only colours change) so that no text moves or clips on selection.
    static constexpr double kTitleSize = 12.0;
    static constexpr double kDescriptionSize = 9.0;

private:
    ZKJobPosting(const zk::Value& entry, ZKJobManager* delegate);
    void build();
    void setIcon(const std::string& imageName);

    zk::Value mJobDescription;
    ZKJobManager* mDelegate;
    std::shared_ptr<ZKJobCoordinator> mJobCoordinator;
    std::shared_ptr<ZKStagehand> mStagehand;
    bool mStagehandTried = false;
    QLabel* oIcon = nullptr;
    QLabel* oTitle = nullptr;
    QLabel* oDescription = nullptr;
    QLabel* mBackground = nullptr;
};

} // namespace zk::app
