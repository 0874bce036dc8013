/*
 * Lays out item views end to end, top to bottom or left to right, inside a scroll area's content
 * widget. Each item owns one view. A click filter on that view forwards presses to the item, and a
 * resize filter keeps vertical rows as wide as the viewport. mCurInsertLocation is the next free
 * offset: adding an item tiles its view there, and removing one retiles the remaining views from
 * zero. Selection is broadcast to every item through itemSelected and then to the delegate. After
 * a removal, the next item is selected, or the previous one when the last was removed.
 */
#include "zk/app/ZKViewTableManager.h"

#include <QEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>

namespace zk::app {

namespace {

// Forwards mouse presses on an item's view to the item.
class ZKClickFilter : public QObject {
public:
    ZKClickFilter(QObject* parent, std::weak_ptr<ZKTrackedViewController> item) : QObject(parent), mItem(std::move(item)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Single presses map to a click count of 1 and double clicks to 2; only the left button is
        // forwarded.
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                if (auto item = mItem.lock())
                    item->handeMouseDownEvent(event->type() == QEvent::MouseButtonDblClick ? 2 : 1);
            }
        }
        // Passes the event on, so the view still handles the press itself.
        return QObject::eventFilter(watched, event);
    }

private:
    // Weak, so the filter, which is owned by the view, never keeps its item alive.
    std::weak_ptr<ZKTrackedViewController> mItem;
};

// Keeps a vertical table's rows as wide as the visible area.
class ZKWidthFollower : public QObject {
public:
    ZKWidthFollower(QObject* parent, ZKViewTableManager* table) : QObject(parent), mTable(table) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Installed on the viewport, so each viewport resize re-fits the rows.
        if (event->type() == QEvent::Resize) mTable->followViewportWidth();
        return QObject::eventFilter(watched, event);
    }

private:
    ZKViewTableManager* mTable;
};

} // namespace

ZKTrackedViewController::ZKTrackedViewController() = default;

ZKTrackedViewController::~ZKTrackedViewController() {
    // Hidden at once and deleted later through the event loop, so destroying the controller never
    // deletes a widget in the middle of its own event.
    if (mTrackedView) {
        mTrackedView->hide();
        mTrackedView->deleteLater();
    }
}

void ZKTrackedViewController::setTrackedView(QWidget* view) {
    mTrackedView = view;
    // The filter is installed lazily on first handling (see handeMouseDownEvent's callers).
    if (view) {
        // weak_from_this is empty unless the item is owned by a shared_ptr; for such an item,
        // clicks are never forwarded.
        auto* filter = new ZKClickFilter(view, weak_from_this());
        view->installEventFilter(filter);
        mClickFilter = filter;
    }
}

void ZKTrackedViewController::handeMouseDownEvent(int clickCount) {
    if (clickCount < 2) handleSingleClick();
    else handleDoubleClick();
}

void ZKTrackedViewController::selectView() {
    // Items that are not in a table, or are already selected, do nothing.
    if (mOwnerTableManager && !mIsSelected) mOwnerTableManager->selectItem(this);
}

ZKViewTableManager::ZKViewTableManager(Orientation orientation) : mOrientation(orientation) {}
ZKViewTableManager::~ZKViewTableManager() = default;

std::unique_ptr<ZKViewTableManager> ZKViewTableManager::createViewTableWithScrollView(QScrollArea* scrollView) {
    auto table = std::make_unique<ZKViewTableManager>();
    if (!table->configureWithScrollView(scrollView)) return nullptr;
    return table;
}

bool ZKViewTableManager::configureWithScrollView(QScrollArea* scrollView) {
    if (!scrollView) return false;
    mScrollView = scrollView;
    // A scroll area without a content widget gets an empty one sized to its viewport.
    if (!scrollView->widget()) {
        auto* document = new QWidget;
        document->setAutoFillBackground(false);
        document->resize(scrollView->viewport()->size());
        scrollView->setWidget(document);
    }
    // The manager sizes the content itself in tileView and removeAllObjects.
    scrollView->setWidgetResizable(false);
    mContentView = scrollView->widget();
    // Remembered so removeAllObjects can shrink the content back to its starting size.
    mBaseFrame = mContentView->geometry();
    if (mOrientation == Orientation::Vertical)
        scrollView->viewport()->installEventFilter(new ZKWidthFollower(mContentView, this));
    mCurInsertLocation = 0;
    mObjList.clear();
    return mContentView && mScrollView;
}

void ZKViewTableManager::tileView(QWidget* view) {
    if (!mContentView || !view) return;
    QSize size = view->size();
    // Vertical example: with the insert offset at 0, a 40 px view goes at y 0 and the next at y
    // 40. The content grows to at least the bottom edge of the view but never shrinks here.
    if (mOrientation == Orientation::Vertical) {
        int y = mCurInsertLocation;
        // Rows fill the wider of the content and the viewport.
        int width = std::max(mContentView->width(), mScrollView ? mScrollView->viewport()->width() : 0);
        mContentView->resize(width, std::max(y + size.height(), mContentView->height()));
        view->setGeometry(0, y, std::max(size.width(), width), size.height());
        mCurInsertLocation += size.height();
    } else {
        int x = mCurInsertLocation;
        // Horizontal: each view goes at the current x, and the content widens to fit it.
        mContentView->resize(std::max(x + size.width(), mContentView->width()), mContentView->height());
        view->setGeometry(x, 0, size.width(), size.height());
        mCurInsertLocation += size.width();
    }
}

void ZKViewTableManager::followViewportWidth() {
    if (!mContentView || !mScrollView || mOrientation != Orientation::Vertical) return;
    int width = mScrollView->viewport()->width();
    mContentView->resize(width, mContentView->height());
    for (const auto& item : mObjList)
        if (QWidget* v = item->getView()) v->resize(width, v->height());
}

void ZKViewTableManager::addView(QWidget* view, bool newItem) {
    if (!mContentView || !view) return;
    // Reparented before tiling, so the geometry is set in content coordinates.
    view->setParent(mContentView);
    tileView(view);
    view->show();
    // Only new items scroll into view.
    if (newItem && mScrollView) mScrollView->ensureWidgetVisible(view);
    mContentView->update();
}

void ZKViewTableManager::addObject(const ZKTrackedItemPtr& item, bool newItem) {
    if (!item) return;
    item->setOwnerTableManager(this);
    mObjList.push_back(item);
    addView(item->getView(), newItem);
    // Configured after its view is placed in the table.
    item->configureView();
}

void ZKViewTableManager::addArrayOfObjects(const std::vector<ZKTrackedItemPtr>& items) {
    // Items are added as not new, so the list does not scroll for each one.
    for (const auto& item : items) addObject(item, false);
    if (mContentView) mContentView->update();
}

void ZKViewTableManager::removeView(QWidget* view) {
    if (!view || !mContentView) return;
    view->hide();
    view->setParent(nullptr);
    // Remaining views are re-tiled from offset 0, which closes the gap left by the removed view;
    // the content size is not reduced.
    mCurInsertLocation = 0;
    QWidget* last = nullptr;
    for (const auto& item : mObjList) {
        QWidget* v = item->getView();
        // Views already detached from the content, including the one being removed, are skipped.
        if (!v || v == view || v->parent() != mContentView) continue;
        tileView(v);
        last = v;
    }
    // Scrolls to the last view that is still shown.
    if (last && mScrollView) mScrollView->ensureWidgetVisible(last);
    mContentView->update();
}

void ZKViewTableManager::removeObject(ZKTrackedViewController* item) {
    if (!item) return;
    auto it = std::find_if(mObjList.begin(), mObjList.end(), [&](const ZKTrackedItemPtr& p) { return p.get() == item; });
    if (it == mObjList.end()) return;  // already gone (the strip was rebuilt)
    // Holds the item so it survives being erased from the list until this call ends.
    ZKTrackedItemPtr keep = *it;  // alive until the end of this call
    bool wasSelected = item->isSelected();
    // Found before the erase, because the successor depends on the item's position.
    ZKTrackedViewController* next = getCascadedSelectionForObject(item);
    QWidget* view = item->getView();
    mObjList.erase(it);
    removeView(view);
    item->closeoutView();
    item->setOwnerTableManager(nullptr);
    (void)wasSelected;
    // With no successor the call returns early and nothing is selected.
    selectItem(next);
}

void ZKViewTableManager::removeAllObjects() {
    for (const auto& item : mObjList) {
        if (QWidget* v = item->getView()) {
            v->hide();
            v->setParent(nullptr);
        }
        item->setOwnerTableManager(nullptr);
    }
    mObjList.clear();
    mCurInsertLocation = 0;
    if (mContentView && mScrollView) {
        // Content goes back to its base size, but never smaller than the viewport along the
        // direction rows fill.
        if (mOrientation == Orientation::Vertical)
            mContentView->resize(std::max(mBaseFrame.width(), mScrollView->viewport()->width()), mScrollView->viewport()->height());
        else
            mContentView->resize(mScrollView->viewport()->width(), std::max(mBaseFrame.height(), mScrollView->viewport()->height()));
        mScrollView->verticalScrollBar()->setValue(0);
        mScrollView->horizontalScrollBar()->setValue(0);
        mContentView->update();
    }
}

ZKTrackedViewController* ZKViewTableManager::getCascadedSelectionForObject(ZKTrackedViewController* item) const {
    for (std::size_t i = 0; i < mObjList.size(); ++i) {
        if (mObjList[i].get() != item) continue;
        // Next item first, else the previous one: from [A, B, C], removing C gives B; a sole item
        // gives null.
        if (i + 1 < mObjList.size()) return mObjList[i + 1].get();
        if (i > 0) return mObjList[i - 1].get();
        return nullptr;
    }
    return nullptr;
}

void ZKViewTableManager::selectItem(ZKTrackedViewController* item) {
    if (!item) return;
    // Keep the list alive while items react (they may change the table).
    auto items = mObjList;
    // Every item is told which item was chosen and updates its own selected state.
    for (const auto& each : items) each->itemSelected(item);
    // The delegate hears after all items have updated.
    if (mDelegate) mDelegate(item, this);
}

ZKTrackedViewController* ZKViewTableManager::selectedItem() const {
    for (const auto& item : mObjList)
        if (item->isSelected()) return item.get();
    return nullptr;
}

ZKTrackedViewController* ZKViewTableManager::firstObject() const { return mObjList.empty() ? nullptr : mObjList.front().get(); }

} // namespace zk::app
