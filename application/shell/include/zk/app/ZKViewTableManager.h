// A small view-table layer: a table stacks the views of its items inside a
// scroll area (top to bottom, or left to right for the queue strip) and keeps
// one item selected; an item owns one view and knows whether it is selected.
// The task list, the queue strip and the device picker are built on it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>


namespace zk::app {

class ZKViewTableManager;

class ZKTrackedViewController : public std::enable_shared_from_this<ZKTrackedViewController> {
public:
    ZKTrackedViewController();
    virtual ~ZKTrackedViewController();
    ZKTrackedViewController(const ZKTrackedViewController&) = delete;
    ZKTrackedViewController& operator=(const ZKTrackedViewController&) = delete;

    void setOwnerTableManager(ZKViewTableManager* table) { mOwnerTableManager = table; }
    ZKViewTableManager* ownerTableManager() const { return mOwnerTableManager; }
    virtual void itemSelected(ZKTrackedViewController* selected) { mIsSelected = (selected == this); }
    bool isSelected() const { return mIsSelected; }
    virtual void configureView() {}
    virtual void closeoutView() {}
    QWidget* getView() const { return mTrackedView; }

    // A left mouse press on the view: a single or a double click selects the item.
    void handeMouseDownEvent(int clickCount);
    virtual void handleSingleClick() { selectView(); }
    virtual void handleDoubleClick() { selectView(); }
    void selectView();

protected:
    // Makes `view` this item's view; mouse presses on it (and its children
    // that do not take them) reach handeMouseDownEvent.
    void setTrackedView(QWidget* view);

    QPointer<QWidget> mTrackedView;
    ZKViewTableManager* mOwnerTableManager = nullptr;
    bool mIsSelected = false;

private:
    QObject* mClickFilter = nullptr;
};

using ZKTrackedItemPtr = std::shared_ptr<ZKTrackedViewController>;

class ZKViewTableManager {
public:
    enum class Orientation { Vertical, Horizontal };
    explicit ZKViewTableManager(Orientation orientation = Orientation::Vertical);
    virtual ~ZKViewTableManager();
    ZKViewTableManager(const ZKViewTableManager&) = delete;
    ZKViewTableManager& operator=(const ZKViewTableManager&) = delete;

    // Keeps the scroll area and its document view (created when missing).
    bool configureWithScrollView(QScrollArea* scrollView);
    static std::unique_ptr<ZKViewTableManager> createViewTableWithScrollView(QScrollArea* scrollView);
    // Told after each selection change (not when the item was already selected).
    void setDelegate(std::function<void(ZKTrackedViewController*, ZKViewTableManager*)> delegate) {
        mDelegate = std::move(delegate);
    }

    void addObject(const ZKTrackedItemPtr& item, bool newItem);
    void addArrayOfObjects(const std::vector<ZKTrackedItemPtr>& items);
    void removeObject(ZKTrackedViewController* item);
    void removeAllObjects();
    void selectItem(ZKTrackedViewController* item);
    ZKTrackedViewController* selectedItem() const;
    ZKTrackedViewController* firstObject() const;
    const std::vector<ZKTrackedItemPtr>& getObjectList() const { return mObjList; }
    ZKTrackedViewController* getCascadedSelectionForObject(ZKTrackedViewController* item) const;
    QWidget* contentView() const { return mContentView; }
    // A vertical table's rows take the visible width (after a resize).
    void followViewportWidth();
    QScrollArea* scrollView() const { return mScrollView; }

protected:
    void addView(QWidget* view, bool newItem);
    void removeView(QWidget* view);
    // Places a view after the ones placed before it.
    virtual void tileView(QWidget* view);

    Orientation mOrientation;
    QPointer<QScrollArea> mScrollView;
    QPointer<QWidget> mContentView;
    std::vector<ZKTrackedItemPtr> mObjList;
    int mCurInsertLocation = 0;
    QRect mBaseFrame;
    std::function<void(ZKTrackedViewController*, ZKViewTableManager*)> mDelegate;
};

// The task list of a category page.
class ZKJobListing : public ZKViewTableManager {
public:
    ZKJobListing() : ZKViewTableManager(Orientation::Vertical) {}
};

} // namespace zk::app
