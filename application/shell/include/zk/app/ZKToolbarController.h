// The category toolbar of the main window: the Tests, Tools and Reports
// buttons with their titles, the tray that holds the queue strip, and the
// slide that moves the category buttons out while jobs run. Selecting a
// category builds its page on first selection and posts
// "ZKToolbarDidChangeSelectionNotification".
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

class QButtonGroup;
class QLabel;
class QParallelAnimationGroup;
class QToolButton;

namespace zk::app {

class ZKJobManager;
class ZKQueueController;

inline constexpr const char* kZKToolbarDidChangeSelectionNotification = "ZKToolbarDidChangeSelectionNotification";
// The key is spelt so by the system.
inline constexpr const char* kZKToolbarCatgegorySelectedID = "ZKToolbarCatgegorySelectedID";

class ZKToolbarController : public QWidget {
    Q_OBJECT
public:
    explicit ZKToolbarController(QWidget* parent = nullptr);
    ~ZKToolbarController() override;

    // Called with n when category n is first needed; answers its page.
    void setCategoryViewLoader(std::function<QWidget*(int)> loader) { mLoader = std::move(loader); }
    // Shows a category page (the window's category container).
    void setCategoryViewSwitcher(std::function<void(QWidget*)> switcher) { mSwitcher = std::move(switcher); }
    // The job manager of the running category (for the refusal while jobs run).
    void setRunningJobManagerProvider(std::function<ZKJobManager*()> provider) { mRunning = std::move(provider); }

    void selectCategory(int n);
    // The buttons: ignored while a job runs.
    void handleToolbarSelection(int n);
    int currentCategory() const { return mPreviousCategoryID; }
    QWidget* categoryView(int n) const { return n >= 0 && n < 3 ? mViews[n] : nullptr; }
    QToolButton* categoryButton(int n) const { return n >= 0 && n < 3 ? mButtons[n] : nullptr; }

    ZKQueueController* queueController() const { return oQueueController; }
    void showToolbar(bool flag);
    void toggleToolbarState();
    bool isExpanded() const { return mIsExpanded; }
    bool isAnimating() const { return mIsAnimating; }
    // The category buttons' slide offset.
    static constexpr int kToolbarItemSlideOffset = 72;
    static constexpr int kToolbarContainerSlideOffset = 236;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateToolbarState();
    void layoutTray();
    void styleTitles();

    QWidget* oToolbarContainer = nullptr;
    QToolButton* mButtons[3] = {nullptr, nullptr, nullptr};
    QWidget* mViews[3] = {nullptr, nullptr, nullptr};
    ZKQueueController* oQueueController = nullptr;
    QLabel* mQueueTitle = nullptr;
    std::unique_ptr<QParallelAnimationGroup> mToolbarAnimation;
    int mPreviousCategoryID = -1;
    bool mIsExpanded = true;
    bool mIsAnimating = false;
    std::function<QWidget*(int)> mLoader;
    std::function<void(QWidget*)> mSwitcher;
    std::function<ZKJobManager*()> mRunning;
};

} // namespace zk::app
