/*
 * Shows pending job tickets as a horizontal strip of small cancelable items beside a Cancel All
 * button and an overflow marker. The controller hands each new ticket list to its view manager,
 * which discards the old items, builds one item per non-null ticket and remembers the job manager
 * of the first. An item's cancel button goes back through the view manager to the controller,
 * which asks that ticket's own job manager to cancel, and then the item leaves the strip.
 */
#include "zk/app/ZKQueueController.h"

#include "zk/app/ZKArtwork.h"
#include "zk/app/ZKJobManager.h"
#include "zk/app/ZKLocalizedStrings.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

namespace zk::app {

namespace {
constexpr int kItemWidth = 150;
constexpr int kItemHeight = 40;
} // namespace

std::shared_ptr<ZKQueueViewItem> ZKQueueViewItem::createQueueViewItemWithObject(const ZKJobTicketPtr& ticket,
                                                                                ZKQueueViewManager* delegate) {
    // A null ticket yields no item, and setContent skips it.
    if (!ticket) return nullptr;
    std::shared_ptr<ZKQueueViewItem> item(new ZKQueueViewItem);
    item->mDelegate = delegate;
    item->mJobData = ticket;
    auto* view = new QWidget;
    view->setObjectName("QueueViewItemPrototype");
    view->resize(kItemWidth, kItemHeight);
    view->setAttribute(Qt::WA_StyledBackground, true);
    view->setStyleSheet("#QueueViewItemPrototype { background: rgba(255,255,255,28); border: 1px solid rgba(255,255,255,50);"
                        " border-radius: 6px; }");
    item->oItemImage = new QLabel(view);
    item->oItemImage->setGeometry(6, 6, 28, 28);
    item->oTitle = new QLabel(view);
    // Text starts at 40, after the 6-pixel margin and 28-pixel image; its width of 150 - 66 = 84
    // ends before the cancel button at x 126.
    item->oTitle->setGeometry(40, 4, kItemWidth - 66, kItemHeight - 8);
    item->oTitle->setStyleSheet("color: white; font-weight: bold;");
    item->oTitle->setWordWrap(true);
    item->oCancelIcon = new QToolButton(view);
    item->oCancelIcon->setGeometry(kItemWidth - 24, 12, 16, 16);
    item->oCancelIcon->setText(QString::fromUtf8("\u2715"));
    item->oCancelIcon->setToolTip("Cancel");
    item->oCancelIcon->setStyleSheet("QToolButton { color: white; background: rgba(0,0,0,60); border: none; border-radius: 8px;"
                                     " font-size: 9px; } QToolButton:hover { background: rgba(200,60,60,200); }");
    // The click handler holds only a weak pointer, so the widget doesn't keep its item alive and a
    // click after the item is gone does nothing.
    std::weak_ptr<ZKQueueViewItem> weak = item;
    QObject::connect(item->oCancelIcon, &QToolButton::clicked, view, [weak] {
        if (auto self = weak.lock()) self->handleCancelClick();
    });
    item->setTrackedView(view);
    const zk::Value& values = ticket->values;
    std::string name = values["name"].toString();
    std::string image = values["image"].toString();
    std::string tip = values["toolTip"].toString();
    // Each setter takes a pointer so a value that isn't a string passes null and leaves that part
    // blank.
    item->setQueueItemName(values["name"].isString() ? &name : nullptr);
    item->setQueueItemIcon(values["image"].isString() ? &image : nullptr);
    item->setQueueItemToolTip(values["toolTip"].isString() ? &tip : nullptr);
    return item;
}

void ZKQueueViewItem::setQueueItemName(const std::string* name) {
    if (name) oTitle->setText(QString::fromStdString(ZKLocalizedString(*name)));
}

void ZKQueueViewItem::setQueueItemIcon(const std::string* imageName) {
    if (imageName) oItemImage->setPixmap(ZKArtwork::imageNamed(QString::fromStdString(*imageName), QSize(28, 28)));
}

void ZKQueueViewItem::setQueueItemToolTip(const std::string* toolTip) {
    // The tip goes on the image label, not on the whole item.
    if (toolTip) oItemImage->setToolTip(QString::fromStdString(*toolTip));
}

void ZKQueueViewItem::handleCancelClick() {
    if (!mDelegate) return;
    auto keep = shared_from_this();  // stays alive while the strip is rebuilt
    ZKQueueViewManager* delegate = mDelegate;
    // The job is cancelled before its item is taken out of the strip.
    delegate->cancelJob(this);
    delegate->removeObject(this);
}

void ZKQueueViewManager::setContent(const std::vector<ZKJobTicketPtr>& tickets) {
    removeAllObjects();
    // Reset before the loop so an empty or all-null list leaves no manager, and Cancel All then
    // does nothing.
    mActiveJobManager = nullptr;
    for (const auto& ticket : tickets) {
        auto item = ZKQueueViewItem::createQueueViewItemWithObject(ticket, this);
        if (!item) continue;
        addObject(item, false);
        if (!mActiveJobManager) mActiveJobManager = ticket->jobManager;
    }
}

void ZKQueueViewManager::cancelJob(ZKQueueViewItem* item) {
    if (item && mController) mController->cancelJob(item->jobData());
}

ZKQueueController::ZKQueueController(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    oQueueViewManager = new QScrollArea(this);
    oQueueViewManager->setFrameShape(QFrame::NoFrame);
    oQueueViewManager->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    oQueueViewManager->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    oQueueViewManager->setFixedHeight(kItemHeight + 10);
    oQueueViewManager->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
    auto* document = new QWidget;
    document->resize(kItemWidth, kItemHeight);
    oQueueViewManager->setWidget(document);
    layout->addWidget(oQueueViewManager, 1);
    oOverflowIndicator = new QToolButton(this);
    oOverflowIndicator->setText("+");
    oOverflowIndicator->setToolTip("More jobs are waiting");
    oOverflowIndicator->setStyleSheet("QToolButton { color: white; font-weight: bold; border: none; }");
    layout->addWidget(oOverflowIndicator);
    mCancelJobsButton = new QPushButton("Cancel All", this);
    mCancelJobsButton->setCursor(Qt::PointingHandCursor);
    layout->addWidget(mCancelJobsButton);
    connect(mCancelJobsButton, &QPushButton::clicked, this, [this] { handleCancelJobs(); });
    connect(oOverflowIndicator, &QToolButton::clicked, this, [this] { handleOverflowIndicator(); });
    mQueueViewManager = std::make_unique<ZKQueueViewManager>(this);
    mQueueViewManager->configureWithScrollView(oQueueViewManager);
    oOverflowIndicator->hide();
    // The default sound ignores the name it is given and just beeps.
    mSound = [](const char*) { QApplication::beep(); };
}

ZKQueueController::~ZKQueueController() = default;

void ZKQueueController::updateQueueWithJobList(const std::vector<ZKJobTicketPtr>& tickets) {
    mQueueViewManager->setContent(tickets);
    mQueueCount = static_cast<unsigned>(tickets.size());
    // Counts the tickets passed, so the marker appears once that number exceeds kOverflowLimit.
    oOverflowIndicator->setVisible(mQueueCount > kOverflowLimit);
}

// isHidden reflects this button's own hidden flag, so the answer doesn't depend on whether the
// controller itself is on screen.
bool ZKQueueController::isOverflowIndicatorShown() const { return !oOverflowIndicator->isHidden(); }

void ZKQueueController::cancelJob(const ZKJobTicketPtr& ticket) {
    if (!ticket || !ticket->jobManager) return;
    ticket->jobManager->cancelJob(ticket);
}

void ZKQueueController::handleCancelJobs() {
    // Uses the manager remembered from the first ticket of the last list.
    if (ZKJobManager* manager = mQueueViewManager->jobManager()) manager->cancelAllJobs();
}

void ZKQueueController::handleOverflowIndicator() {
    if (mSound) mSound("Tink");
}

void ZKQueueController::setHidden(bool hidden) {
    // Keeps the request apart from Qt's own visibility state.
    mIsHidden = hidden;
    setVisible(!hidden);
}

} // namespace zk::app
