// One category page of the main window (Tests or Tools): its job manager, the
// task list of placards built from the category's catalogue, and the
// configuration panel of the selected placard with its Run button. The page
// is the job manager's window: it forwards queue, toolbar and notice calls to
// the window's services.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKJobManager.h"
#include "zk/app/ZKViewTableManager.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;

namespace zk::app {

class ZKJobPosting;

// A coordinator that has a configuration page of its own (a device picker,
// options) implements this too; the page shows that view in its panel.
class ZKConfigurationViewSource {
public:
    virtual ~ZKConfigurationViewSource() = default;
    // The page, created on first call and kept by the coordinator.
    virtual QWidget* configurationView() = 0;
};

// What the window offers a page's job manager.
class ZKWindowServices {
public:
    virtual ~ZKWindowServices() = default;
    virtual void updateQueueWithJobList(const std::vector<ZKJobTicketPtr>&) {}
    virtual void setQueueHidden(bool) {}
    virtual void showToolbar(bool) {}
    virtual void postTaskFinished(const std::string& /*jobName*/, const std::string& /*status*/) {}
    virtual void beep() {}
    virtual void stageChanged() {}
};

class ZKCategoryPage : public QWidget, public ZKJobManagerUI {
    Q_OBJECT
public:
    enum class Kind { Tests, Tools };
    // Builds the catalogue of the kind (the Tools one from "ZKTools" of the
    // information dictionary) and leaves out entries whose classes are not built.
    ZKCategoryPage(Kind kind, ZKWindowServices* services, ZKStageManager* stage, QWidget* parent = nullptr);
    ~ZKCategoryPage() override;

    ZKJobManager& jobManager() { return *mJobManager; }
    ZKJobListing& taskList() { return mTaskList; }
    const zk::Value& catalogue() const { return mCatalogue; }
    std::vector<ZKJobPosting*> postings() const;
    ZKJobPosting* postingNamed(const std::string& name) const;
    QPushButton* runButton() const { return mRunButton; }
    // Tools page: the task list slides out while a job runs, widening the
    // configuration panel, and back at each completion (and on Return).
    void slideTaskSelectionsOffstage();
    void slideTaskSelectionsOnstage();
    bool isTaskSelectionHidden() const { return mIsTaskSelectionHidden; }
    bool isSliding() const;
    QLabel* configurationTitle() const { return mConfigTitle; }
    // The coordinator's own configuration view when it has one, else nullptr.
    QWidget* shownConfigurationView() const { return mShownConfiguration; }
    // The Run button: the selected coordinator's run().
    void run();
    void handleReturnButton();

    // ZKJobManagerUI
    void beep() override;
    void setReturnButtonHidden(bool hidden) override;
    void setQueueHidden(bool hidden) override;
    void updateQueueWithJobList(const std::vector<ZKJobTicketPtr>& tickets) override;
    void showToolbar(bool flag) override;
    void postTaskFinished(const std::string& jobName, const std::string& status) override;

private:
    void objectWasSelected(ZKTrackedViewController* item);
    void updateRunButton();

    Kind mKind;
    ZKWindowServices* mServices;
    std::unique_ptr<ZKJobManager> mJobManager;
    ZKJobListing mTaskList;
    zk::Value mCatalogue;
    QScrollArea* mTaskScroll = nullptr;
    QLabel* mConfigTitle = nullptr;
    QLabel* mConfigDescription = nullptr;
    QLabel* mConfigIcon = nullptr;
    QPushButton* mRunButton = nullptr;
    QPushButton* mReturnButton = nullptr;
    QLabel* mEmptyNote = nullptr;
    QWidget* mConfigArea = nullptr;
    QWidget* mShownConfiguration = nullptr;
    QPropertyAnimation* mTaskSelectionAnimation = nullptr;
    bool mIsTaskSelectionHidden = false;
};

} // namespace zk::app
