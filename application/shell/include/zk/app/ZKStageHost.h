// The stage host of the main window: the area under the category page where
// the running job's scene, the category's background scene or the reviewer
// scene is shown, one at a time. It follows the stagehand that the active job
// manager has on stage.
#pragma once

#include "zk/app/ZKStagehand.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QStackedLayout;
class QTableWidget;
class QProgressBar;

namespace zk::app {

class ZKJobManager;
class ZKRadarSweepView;
class ZKProcessorGaugeView;

class ZKStageHost : public QWidget, public ZKStageManager {
    Q_OBJECT
public:
    explicit ZKStageHost(QWidget* parent = nullptr);
    QWidget* mainStage() { return this; }
    // The job manager whose stage is shown (the selected category's).
    void setJobManagerProvider(std::function<ZKJobManager*()> provider) { mProvider = std::move(provider); }
    // Shows the scene of the manager's current stagehand now.
    void refresh();
    // Gives the scene the stage's size and puts it above the others.
    void fillOpening(QWidget* scene);
    void sendMessage(const std::string& text) override { mMessages += text; }
    void clearMessages() override { mMessages.clear(); }
    void replaceDetailView(QObject* panel) override;
    void beep() override;
    const std::string& messages() const { return mMessages; }
    // Which scene is up: "background", "job", "reviewer" or "".
    const QString& currentSceneKind() const { return mSceneKind; }
    QTableWidget* reviewerTable() const { return mReviewTable; }
    // The reviewer scene's area for the selected job's panel.
    QWidget* reviewerDetailArea() const { return mReviewDetail; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildBackgroundScene();
    QWidget* buildJobScene();
    QWidget* buildReviewerScene();
    void showBackground(const std::shared_ptr<ZKStagehand>& stagehand);
    void showJob(ZKJobManager* manager, const std::shared_ptr<ZKStagehand>& stagehand);
    void showReviewer(const std::shared_ptr<ZKReviewerStagehand>& reviewer);

    std::function<ZKJobManager*()> mProvider;
    QTimer mPoll;
    std::string mMessages;
    QString mSceneKind;
    std::weak_ptr<ZKStagehand> mShown;
    int mShownRows = -1;
    ZKJobManager* mLastManager = nullptr;

    QWidget* mBackgroundScene = nullptr;
    QLabel* mBackgroundTitle = nullptr;
    QLabel* mMachineFacts = nullptr;
    ZKProcessorGaugeView* mBackgroundGauges = nullptr;
    QWidget* mJobScene = nullptr;
    QLabel* mJobTitle = nullptr;
    QLabel* mJobStatus = nullptr;
    QProgressBar* mJobProgress = nullptr;
    ZKRadarSweepView* mRadar = nullptr;
    QWidget* mReviewerScene = nullptr;
    QTableWidget* mReviewTable = nullptr;
    QWidget* mReviewDetail = nullptr;
    std::weak_ptr<ZKReviewerStagehand> mReviewer;
};

} // namespace zk::app
