// The queue strip of the toolbar: one item per ticket of the running
// category's queue (the running job first) with its name, image, tool tip and
// a cancel button; a cancel-all button; an overflow indicator while more than
// nine tickets wait. The job manager hands it the whole ticket list after
// every change; cancels go back to the manager that owns the ticket.
#pragma once

#include "zk/app/ZKJobTicket.h"
#include "zk/app/ZKViewTableManager.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace zk::app {

class ZKJobManager;
class ZKQueueViewManager;

class ZKQueueViewItem : public ZKTrackedViewController {
public:
    static std::shared_ptr<ZKQueueViewItem> createQueueViewItemWithObject(const ZKJobTicketPtr& ticket,
                                                                          ZKQueueViewManager* delegate);
    void setQueueItemName(const std::string* name);
    void setQueueItemIcon(const std::string* imageName);
    void setQueueItemToolTip(const std::string* toolTip);
    const ZKJobTicketPtr& jobData() const { return mJobData; }
    void handleCancelClick();
    QToolButton* cancelButton() const { return oCancelIcon; }
    QLabel* titleLabel() const { return oTitle; }
    QLabel* imageLabel() const { return oItemImage; }

private:
    ZKQueueViewItem() = default;
    QLabel* oTitle = nullptr;
    QLabel* oItemImage = nullptr;
    QToolButton* oCancelIcon = nullptr;
    ZKQueueViewManager* mDelegate = nullptr;
    ZKJobTicketPtr mJobData;
};

class ZKQueueController;

class ZKQueueViewManager : public ZKViewTableManager {
public:
    explicit ZKQueueViewManager(ZKQueueController* controller)
        : ZKViewTableManager(Orientation::Horizontal), mController(controller) {}
    void setContent(const std::vector<ZKJobTicketPtr>& tickets);
    void cancelJob(ZKQueueViewItem* item);
    ZKJobManager* jobManager() const { return mActiveJobManager; }

private:
    ZKQueueController* mController;
    ZKJobManager* mActiveJobManager = nullptr;
};

class ZKQueueController : public QWidget {
    Q_OBJECT
public:
    explicit ZKQueueController(QWidget* parent = nullptr);
    ~ZKQueueController() override;

    ZKQueueViewManager* queueManager() const { return mQueueViewManager.get(); }
    void updateQueueWithJobList(const std::vector<ZKJobTicketPtr>& tickets);
    void cancelJob(const ZKJobTicketPtr& ticket);
    void handleCancelJobs();
    void handleOverflowIndicator();
    bool hidden() const { return mIsHidden; }
    void setHidden(bool hidden);
    unsigned queueCount() const { return mQueueCount; }
    bool isOverflowIndicatorShown() const;
    QPushButton* cancelAllButton() const { return mCancelJobsButton; }
    // The system sound of the overflow indicator (a beep by default).
    void setSoundPlayer(std::function<void(const char*)> player) { mSound = std::move(player); }

    static constexpr unsigned kOverflowLimit = 9;

private:
    QPushButton* mCancelJobsButton = nullptr;
    QScrollArea* oQueueViewManager = nullptr;
    QToolButton* oOverflowIndicator = nullptr;
    bool mIsHidden = false;
    unsigned mQueueCount = 0;
    std::unique_ptr<ZKQueueViewManager> mQueueViewManager;
    std::function<void(const char*)> mSound;
};

} // namespace zk::app
