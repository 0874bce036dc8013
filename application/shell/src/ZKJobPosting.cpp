/*
 * Builds and drives one selectable placard for a job described by a value dictionary. The factory
 * checks the description, build creates a fixed-size widget with a background image, an icon, a
 * title and a wrapped description, and refresh fills them from the name, description and
 * standardIcon entries. When the tracked-view selection changes, itemSelected swaps between
 * selected and plain looks; on selection it also creates the job coordinator named in the
 * description and gives it the manager delegate, and registers the stagehand with that manager.
 */
#include "zk/app/ZKJobPosting.h"

#include "zk/app/ZKArtwork.h"
#include "zk/app/ZKCreateByName.h"
#include "zk/app/ZKJobCoordinator.h"
#include "zk/app/ZKJobManager.h"
#include "zk/app/ZKLocalizedStrings.h"
#include "zk/app/ZKStagehand.h"
#include "zk/app/ZKTextAttributes.h"

#include <QLabel>
#include <QWidget>

namespace zk::app {

ZKJobPosting::ZKJobPosting(const zk::Value& entry, ZKJobManager* delegate) : mJobDescription(entry), mDelegate(delegate) {}

std::shared_ptr<ZKJobPosting> ZKJobPosting::createJobPostingWithDescription(const zk::Value& entry, ZKJobManager* delegate) {
    // Returns nullptr without a delegate, when the entry isn't a dictionary, or when
    // placardNibName isn't a string; the nib name is not read further here.
    if (!delegate || !entry.isDictionary() || !entry["placardNibName"].isString()) return nullptr;
    std::shared_ptr<ZKJobPosting> posting(new ZKJobPosting(entry, delegate));
    posting->build();
    posting->refresh();
    return posting;
}

void ZKJobPosting::build() {
    auto* view = new QWidget;
    view->setObjectName(QString::fromStdString(mJobDescription["name"].toString()));
    view->resize(kPlacardWidth, kPlacardHeight);
    view->setCursor(Qt::PointingHandCursor);
    mBackground = new QLabel(view);
    mBackground->setScaledContents(true);
    mBackground->setGeometry(0, 0, kPlacardWidth, kPlacardHeight);
    oIcon = new QLabel(view);
    // Centres the 44-pixel icon vertically, 12 pixels from the left; the text column starts at 66,
    // a 10-pixel gap after the icon, and is kPlacardWidth - 74 wide so 8 pixels stay free on the
    // right.
    oIcon->setGeometry(12, (kPlacardHeight - 44) / 2, 44, 44);
    oTitle = new QLabel(view);
    oTitle->setGeometry(66, 8, kPlacardWidth - 74, 24);
    oDescription = new QLabel(view);
    oDescription->setGeometry(66, 32, kPlacardWidth - 74, kPlacardHeight - 36);
    oDescription->setWordWrap(true);
    oDescription->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Plain text format makes Qt show title and description literally instead of guessing rich
    // text from their content.
    for (QLabel* l : {oTitle, oDescription}) l->setTextFormat(Qt::PlainText);
    mBackground->setPixmap(ZKArtwork::imageNamed("taskTrayBackground", QSize(kPlacardWidth, kPlacardHeight)));
    setTrackedView(view);
}

void ZKJobPosting::setIcon(const std::string& imageName) {
    oIcon->setPixmap(ZKArtwork::imageNamed(QString::fromStdString(imageName), QSize(44, 44)));
}

void ZKJobPosting::refresh() {
    setIcon(mJobDescription["standardIcon"].toString());
    oTitle->setText(QString::fromStdString(ZKLocalizedString(mJobDescription["name"].toString())));
    applyStyle(oTitle, ZKTextAttributes::settingsForJobPostingFontSize(kTitleSize, false));
    oDescription->setText(QString::fromStdString(ZKLocalizedString(mJobDescription["description"].toString())));
    applyStyle(oDescription, ZKTextAttributes::settingsForJobPostingFontSize(kDescriptionSize, false));
    oDescription->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    oDescription->setToolTip(oDescription->text());
}

// Reports the shown, localized title rather than the raw name key, and an empty string before
// build has made the label.
std::string ZKJobPosting::name() const { return oTitle ? oTitle->text().toStdString() : std::string(); }

std::shared_ptr<ZKStagehand> ZKJobPosting::stagehand() {
    // The flag makes creation a one-time attempt: a missing class name or a failed creation is not
    // retried, and later calls return the same pointer, possibly null.
    if (!mStagehandTried) {
        mStagehandTried = true;
        std::string className = mJobDescription["stagehandClassName"].toString();
        if (!className.empty()) {
            mStagehand = zkCreateShared<ZKStagehand>(className);
            if (mStagehand) {
                mStagehand->initWithNib(mJobDescription["stagePropsNibName"].toString());
                if (mDelegate) mDelegate->setStagehandForName(className, mStagehand);
            }
        }
    }
    return mStagehand;
}

void ZKJobPosting::itemSelected(ZKTrackedViewController* selected) {
    bool me = selected == this;
    if (me) {
        // Unlike the stagehand, the coordinator is tried again on each selection until creation
        // succeeds; once made it is reused.
        if (!mJobCoordinator) {
            mJobCoordinator = zkCreateShared<ZKJobCoordinator>(mJobDescription["jobCoordinatorClassName"].toString());
            if (mJobCoordinator) {
                mJobCoordinator->initWithNibData(mJobDescription);
                mJobCoordinator->setDelegate(mDelegate);
            }
        }
        stagehand();
        setIcon(mJobDescription["selectedIcon"].toString());
    } else {
        setIcon(mJobDescription["standardIcon"].toString());
    }
    // me picks the highlighted font settings, so deselecting restores the same style refresh
    // applied.
    applyStyle(oTitle, ZKTextAttributes::settingsForJobPostingFontSize(kTitleSize, me));
    applyStyle(oDescription, ZKTextAttributes::settingsForJobPostingFontSize(kDescriptionSize, me));
    oDescription->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Placard text keeps one weight for the description so it never clips.
    QFont f = oDescription->font();
    f.setBold(false);
    f.setStretch(QFont::Unstretched);
    oDescription->setFont(f);
    mBackground->setPixmap(ZKArtwork::imageNamed(me ? "taskTraySelection" : "taskTrayBackground", QSize(kPlacardWidth, kPlacardHeight)));
    ZKTrackedViewController::itemSelected(selected);
}

} // namespace zk::app
