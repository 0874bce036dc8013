/*
 * Builds the dark category toolbar: three exclusive buttons with painted icons, a sliding button
 * container and a job-queue tray placed after it. A click goes through handleToolbarSelection,
 * which refuses changes while the job manager reports a running job. It then reaches
 * selectCategory, which lazily loads and caches each category's view through mLoader, hands it to
 * mSwitcher and posts a selection notification. showToolbar and toggleToolbarState start a slide
 * animation before flipping mIsExpanded, and layoutTray repositions the tray for the new state.
 */
#include "zk/app/ZKToolbarController.h"

#include "zk/app/ZKJobManager.h"
#include "zk/app/ZKNotificationCenter.h"
#include "zk/app/ZKQueueController.h"

#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QToolButton>

namespace zk::app {

namespace {
// Indexed 0 to 2 in the same order as the buttons, icons and cached views.
const char* kNames[3] = {"Tests", "Tools", "Reports"};
constexpr int kButtonWidth = 84;
constexpr int kToolbarHeight = 78;

// Drawn in code: category 0 is a circled check, 1 a wrench, anything else a report page. Active
// icons are opaque white; inactive ones use alpha 180.
QIcon categoryIcon(int n, bool active) {
    QPixmap pm(34, 34);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = active ? QColor(255, 255, 255) : QColor(255, 255, 255, 180);
    p.setPen(QPen(c, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (n == 0) {  // stethoscope-like check mark in a circle
        p.drawEllipse(QRectF(4, 4, 26, 26));
        p.drawPolyline(QPolygonF({QPointF(10, 18), QPointF(15, 23), QPointF(24, 11)}));
    } else if (n == 1) {  // wrench
        p.drawLine(QPointF(9, 25), QPointF(21, 13));
        // Qt arc angles are in sixteenths of a degree: a 250° arc starting at 200°.
        p.drawArc(QRectF(17, 5, 12, 12), 200 * 16, 250 * 16);
    } else {  // report page
        p.drawRoundedRect(QRectF(8, 4, 18, 26), 2, 2);
        for (int i = 0; i < 3; ++i) p.drawLine(QPointF(12, 12 + i * 5), QPointF(22, 12 + i * 5));
    }
    return QIcon(pm);
}
} // namespace

ZKToolbarController::ZKToolbarController(QWidget* parent) : QWidget(parent) {
    setObjectName("CategoryToolbar");
    setFixedHeight(kToolbarHeight);
    oToolbarContainer = new QWidget(this);
    for (int n = 0; n < 3; ++n) {
        auto* b = new QToolButton(oToolbarContainer);
        b->setObjectName(QString("Category%1").arg(kNames[n]));
        b->setText(kNames[n]);
        b->setCheckable(true);
        // Sibling checkable buttons with autoExclusive behave as a radio group, so checking one
        // unchecks the others.
        b->setAutoExclusive(true);
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setIconSize(QSize(34, 34));
        b->setIcon(categoryIcon(n, false));
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        // Buttons sit 90 px apart; e.g. n = 2 is placed at x 180, y 4, 84 wide and 70 high.
        b->setGeometry(n * (kButtonWidth + 6), 4, kButtonWidth, kToolbarHeight - 8);
        b->setStyleSheet("QToolButton { color: rgba(255,255,255,180); font-weight: bold; font-size: 12px; border: none;"
                         " border-radius: 8px; padding-top: 4px; }"
                         "QToolButton:checked { color: white; background: rgba(255,255,255,38); }"
                         "QToolButton:hover:!checked { background: rgba(255,255,255,16); }");
        connect(b, &QToolButton::clicked, this, [this, n] { handleToolbarSelection(n); });
        mButtons[n] = b;
    }
    // Wide enough for the three buttons (270 px), offset 12 px from the left.
    oToolbarContainer->setGeometry(12, 0, 3 * (kButtonWidth + 6), kToolbarHeight);
    mQueueTitle = new QLabel("Job Queue", this);
    mQueueTitle->setStyleSheet("color: rgba(255,255,255,200); font-weight: bold;");
    oQueueController = new ZKQueueController(this);
    // The queue and its title start hidden; showToolbar decides the title's visibility later.
    oQueueController->setHidden(true);
    mQueueTitle->hide();
    layoutTray();
}

ZKToolbarController::~ZKToolbarController() = default;

void ZKToolbarController::layoutTray() {
    // Expanded: the tray starts 24 px past the container's right edge, e.g. 12 + 270 - 1 + 24 =
    // 305. Collapsed: at x 24.
    int left = oToolbarContainer->geometry().right() + 24;
    if (!mIsExpanded) left = 24;
    mQueueTitle->setGeometry(left, 6, 200, 18);
    // The queue is at least 200 px wide even when the widget is narrower.
    oQueueController->setGeometry(left, 24, std::max(200, width() - left - 16), kToolbarHeight - 28);
}

void ZKToolbarController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutTray();
}

void ZKToolbarController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor(70, 86, 110));
    g.setColorAt(1, QColor(40, 50, 66));
    p.fillRect(rect(), g);
    p.setPen(QColor(255, 255, 255, 40));
    p.drawLine(0, 0, width(), 0);
    p.setPen(QColor(0, 0, 0, 120));
    p.drawLine(0, height() - 1, width(), height() - 1);
}

void ZKToolbarController::styleTitles() {
    // Only the current category's icon is drawn active; with an ID outside 0..2, none is.
    for (int n = 0; n < 3; ++n) mButtons[n]->setIcon(categoryIcon(n, n == mPreviousCategoryID));
}

void ZKToolbarController::selectCategory(int n) {
    if (n != mPreviousCategoryID) {
        QWidget* view = nullptr;
        if (n >= 0 && n < 3) {
            // Each view is created once through mLoader and reused afterwards; out-of-range IDs
            // pass a null view to the switcher.
            if (!mViews[n] && mLoader) mViews[n] = mLoader(n);
            view = mViews[n];
        }
        // An out-of-range ID checks no button but still becomes the current ID.
        if (n >= 0 && n < 3) mButtons[n]->setChecked(true);
        mPreviousCategoryID = n;
        styleTitles();
        if (mSwitcher) mSwitcher(view);
    }
    // Posted even when the category did not change; a negative current ID is reported as 0.
    ZKNotificationCenter::defaultCenter().postNotification(
        kZKToolbarDidChangeSelectionNotification, this,
        zk::Value::dictionary({{kZKToolbarCatgegorySelectedID, zk::Value(static_cast<unsigned long>(mPreviousCategoryID < 0 ? 0 : mPreviousCategoryID))}}));
}

void ZKToolbarController::handleToolbarSelection(int n) {
    ZKJobManager* running = mRunning ? mRunning() : nullptr;
    // The click has already moved the exclusive check to the clicked button, so the current one is
    // re-checked to undo it.
    if (running && running->isJobRunning()) {
        // Keep the current category's button pressed.
        if (mPreviousCategoryID >= 0) mButtons[mPreviousCategoryID]->setChecked(true);
        return;
    }
    selectCategory(n);
}

void ZKToolbarController::updateToolbarState() {
    // Replacing the unique_ptr below destroys the old group, so the old animation is stopped
    // first.
    if (mToolbarAnimation) mToolbarAnimation->stop();
    // Read before the caller flips mIsExpanded: an expanded bar slides left by its width plus 12,
    // e.g. 282 px, and a collapsed one slides back right.
    int direction = mIsExpanded ? -1 : 1;
    mToolbarAnimation = std::make_unique<QParallelAnimationGroup>();
    // addAnimation hands the slide to the group, so it is freed with the group.
    auto* slide = new QPropertyAnimation(oToolbarContainer, "pos");
    slide->setStartValue(oToolbarContainer->pos());
    slide->setEndValue(oToolbarContainer->pos() + QPoint(direction * (oToolbarContainer->width() + 12), 0));
    slide->setDuration(250);
    mToolbarAnimation->addAnimation(slide);
    mIsAnimating = true;
    // The tray layout is redone once the slide ends, since the container's position has changed.
    connect(mToolbarAnimation.get(), &QParallelAnimationGroup::finished, this, [this] {
        mIsAnimating = false;
        layoutTray();
        update();
    });
    mToolbarAnimation->start();
}

void ZKToolbarController::toggleToolbarState() {
    // Must run before the flip, because updateToolbarState picks its direction from the current
    // mIsExpanded.
    updateToolbarState();
    mIsExpanded = !mIsExpanded;
    layoutTray();
}

void ZKToolbarController::showToolbar(bool flag) {
    if (mIsExpanded != flag) {
        updateToolbarState();
        mIsExpanded = flag;
        layoutTray();
    }
    // The title shows when the bar is collapsed or when the queue itself is visible.
    mQueueTitle->setVisible(!flag || !oQueueController->hidden());
}

} // namespace zk::app
