/*
 * Builds the page for one job category: a task list of job postings on the left, and on the right
 * a panel with the selected job's title, icon, notes, optional configuration view and Run/Return
 * buttons. The constructor picks a test or tool job manager, gives it the catalogue of available
 * entries, and adds a posting for each entry that yields one. Selecting a posting makes its
 * coordinator current in the manager and refills the panel. The manager calls back into the page
 * to slide the list, show the Return button, update the queue and report results, and most of
 * those calls are passed on to the window services when they exist.
 */
#include "zk/app/ZKCategoryPage.h"

#include "zk/app/ZKArtwork.h"
#include "zk/app/ZKBlingBox.h"
#include "zk/app/ZKCatalogues.h"
#include "zk/app/ZKInfoDictionary.h"
#include "zk/app/ZKJobCoordinator.h"
#include "zk/app/ZKJobPosting.h"
#include "zk/app/ZKLocalizedStrings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zk::app {

namespace {

// The Tools manager of the window: its task list slides with the jobs.
class ZKWindowToolManager : public ZKToolManager {
public:
    // The page owns this manager through mJobManager, so mPage is set once here and is never
    // checked for null.
    explicit ZKWindowToolManager(ZKCategoryPage* page) : mPage(page) {}
    void slideTaskSelectionsOffstage() override { mPage->slideTaskSelectionsOffstage(); }
    void slideTaskSelectionsOnstage() override { mPage->slideTaskSelectionsOnstage(); }
    // Brings the task list back on stage before the base handling runs, so the user can pick
    // another job once one completes.
    void completionHandler(const ZKJobTicketPtr& ticket) override {
        slideTaskSelectionsOnstage();
        ZKToolManager::completionHandler(ticket);
    }

private:
    ZKCategoryPage* mPage;
};

} // namespace

ZKCategoryPage::ZKCategoryPage(Kind kind, ZKWindowServices* services, ZKStageManager* stage, QWidget* parent)
    : QWidget(parent), mKind(kind), mServices(services) {
    // Tests get the plain test manager. Every other kind gets the window tool manager, which
    // passes slide requests to this page.
    if (kind == Kind::Tests) mJobManager = std::make_unique<ZKTestManager>();
    else mJobManager = std::make_unique<ZKWindowToolManager>(this);
    // The page is registered as the manager's UI before any catalogue data reaches the manager.
    mJobManager->setUI(this);
    mJobManager->setStageManager(stage);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(14);

    mTaskScroll = new QScrollArea(this);
    mTaskScroll->setObjectName("TaskList");
    // The extra 2 pixels leave room for the 1px border on each side set by the style sheet below.
    mTaskScroll->setFixedWidth(ZKJobPosting::kPlacardWidth + 2);
    mTaskScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mTaskScroll->setFrameShape(QFrame::StyledPanel);
    mTaskScroll->setStyleSheet("#TaskList { border: 1px solid #b8c0cc; border-radius: 6px; background: #eef1f5; }");
    // setWidget hands this content widget to the scroll area, which then owns it. The task list
    // lays the postings into it.
    auto* document = new QWidget;
    document->resize(ZKJobPosting::kPlacardWidth, 10);
    mTaskScroll->setWidget(document);
    layout->addWidget(mTaskScroll);
    mTaskList.configureWithScrollView(mTaskScroll);
    // The animation drives maximumWidth. Because setFixedWidth pins both the minimum and the
    // maximum, sliding offstage clears the minimum first.
    mTaskSelectionAnimation = new QPropertyAnimation(mTaskScroll, "maximumWidth", this);
    // Once a slide back on stage ends, the width is pinned again, which restores the minimum that
    // sliding offstage cleared.
    connect(mTaskSelectionAnimation, &QPropertyAnimation::finished, this, [this] {
        if (!mIsTaskSelectionHidden) mTaskScroll->setFixedWidth(ZKJobPosting::kPlacardWidth + 2);
    });
    // The delegate is set before any posting is added or selected, so the first selection below
    // already reaches objectWasSelected.
    mTaskList.setDelegate([this](ZKTrackedViewController* item, ZKViewTableManager*) { objectWasSelected(item); });

    auto* panel = new ZKBlingBox(this);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(24, 20, 24, 20);
    auto* head = new QHBoxLayout;
    mConfigIcon = new QLabel(panel);
    mConfigIcon->setFixedSize(64, 64);
    head->addWidget(mConfigIcon);
    auto* titles = new QVBoxLayout;
    mConfigTitle = new QLabel(panel);
    QFont tf = mConfigTitle->font();
    tf.setPointSize(20);
    tf.setBold(true);
    mConfigTitle->setFont(tf);
    mConfigTitle->setStyleSheet("color: #3f4a5c;");
    mConfigDescription = new QLabel(panel);
    mConfigDescription->setWordWrap(true);
    mConfigDescription->setStyleSheet("color: #4b5566;");
    titles->addWidget(mConfigTitle);
    titles->addWidget(mConfigDescription);
    head->addLayout(titles, 1);
    panelLayout->addLayout(head);
    mEmptyNote = new QLabel(panel);
    mEmptyNote->setWordWrap(true);
    mEmptyNote->setStyleSheet("color: #5d6778;");
    panelLayout->addWidget(mEmptyNote);
    mConfigArea = new QWidget(panel);
    auto* areaLayout = new QVBoxLayout(mConfigArea);
    areaLayout->setContentsMargins(0, 8, 0, 0);
    panelLayout->addWidget(mConfigArea, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // Hidden until the job manager asks for it through setReturnButtonHidden.
    mReturnButton = new QPushButton("Return", panel);
    mReturnButton->hide();
    connect(mReturnButton, &QPushButton::clicked, this, [this] { handleReturnButton(); });
    buttons->addWidget(mReturnButton);
    mRunButton = new QPushButton("Run", panel);
    mRunButton->setObjectName("RunButton");
    mRunButton->setMinimumWidth(110);
    // As the default button, Run is the one that answers the Enter key inside the panel.
    mRunButton->setDefault(true);
    connect(mRunButton, &QPushButton::clicked, this, [this] { run(); });
    buttons->addWidget(mRunButton);
    panelLayout->addLayout(buttons);
    layout->addWidget(panel, 1);

    // The catalogue, then the postings of the entries this build can run.
    zk::Value all = kind == Kind::Tests ? ZKCatalogues::testCatalogue()
                                        : ZKCatalogues::toolCatalogue(ZKInfoDictionary::main()["ZKTools"]);
    mCatalogue = ZKCatalogues::availableEntries(all);
    mJobManager->configureWithData(mCatalogue);
    // The background entry goes to the manager separately from the catalogue entries.
    mJobManager->setBackgroundJobConfiguration(kind == Kind::Tests ? ZKCatalogues::testBackgroundEntry()
                                                                   : ZKCatalogues::toolBackgroundEntry());
    for (const zk::Value& entry : mCatalogue.asArray()) {
        // Entries for which no posting can be created are skipped, so the list can be shorter than
        // the catalogue.
        if (auto posting = ZKJobPosting::createJobPostingWithDescription(entry, mJobManager.get()))
            mTaskList.addObject(posting, false);
    }
    // With no postings, the panel shows a fixed title, a note and a placeholder icon. Run stays
    // disabled because updateRunButton finds nothing selected.
    if (mTaskList.getObjectList().empty()) {
        mConfigTitle->setText(kind == Kind::Tests ? "Hardware Tests" : "Computer Overview");
        mConfigDescription->setText("No jobs of this category are installed.");
        mConfigIcon->setPixmap(ZKArtwork::imageNamed(kind == Kind::Tests ? "selectedComputerCheckPlacard"
                                                                         : "selectedVolumeRebuildPlacard",
                                                     QSize(64, 64)));
    } else {
        mTaskList.selectItem(mTaskList.firstObject());
    }
    updateRunButton();
}

// Postings were given the raw job manager pointer. They are cleared here in the destructor body,
// while mJobManager is still alive.
ZKCategoryPage::~ZKCategoryPage() {
    mTaskList.removeAllObjects();
}

std::vector<ZKJobPosting*> ZKCategoryPage::postings() const {
    std::vector<ZKJobPosting*> out;
    // Only postings are ever added to this list, which is why each item can be downcast.
    for (const auto& item : const_cast<ZKJobListing&>(mTaskList).getObjectList())
        out.push_back(static_cast<ZKJobPosting*>(item.get()));
    return out;
}

// Linear search on each posting's "name" field. With duplicate names the first posting wins, and
// nullptr means there is no match.
ZKJobPosting* ZKCategoryPage::postingNamed(const std::string& name) const {
    for (ZKJobPosting* p : postings())
        if (p->jobDescription()["name"].toString() == name) return p;
    return nullptr;
}

void ZKCategoryPage::objectWasSelected(ZKTrackedViewController* item) {
    auto* posting = static_cast<ZKJobPosting*>(item);
    // A null item leaves the panel as it was.
    if (!posting) return;
    const zk::Value& entry = posting->jobDescription();
    // The coordinator may be null. The manager then gets null as its current coordinator, and the
    // title falls back to the localized entry name.
    mJobManager->setCurrentJobCoordinator(posting->coordinator());
    if (posting->coordinator()) posting->coordinator()->willBecomeActive();
    QString title = QString::fromStdString(posting->coordinator() ? posting->coordinator()->title()
                                                                  : ZKLocalizedString(entry["name"].toString()));
    mConfigTitle->setText(title);
    mConfigDescription->setText(QString::fromStdString(ZKLocalizedString(entry["description"].toString())));
    mConfigIcon->setPixmap(ZKArtwork::imageNamed(QString::fromStdString(entry["selectedIcon"].toString()), QSize(64, 64)));
    // Extra text is looked up under the entry's name with the "Description" table and may come
    // back empty.
    std::string details = ZKLocalizedStringOrEmpty(entry["name"].toString(), "Description");
    // A coordinator that provides its own configuration view gets only the extra text. Any other
    // coordinator also gets the Run hint, and a missing coordinator gets the cannot-be-set-up
    // note. For example, empty details with a coordinator present give just the Run hint, without
    // the leading blank lines.
    bool ownView = dynamic_cast<ZKConfigurationViewSource*>(posting->coordinator().get()) != nullptr;
    std::string note = details;
    if (!ownView) {
        if (!note.empty()) note += "\n\n";
        note += posting->coordinator() ? "Press Run to add this job to the queue. Jobs run one at a time; the stage below "
                                         "shows the running job, and the results appear when the queue is done."
                                       : "This job cannot be set up in this build.";
    }
    mEmptyNote->setText(QString::fromStdString(note));
    // The coordinator's own page, when it has one, takes the panel's free area.
    if (mShownConfiguration) {
        mShownConfiguration->hide();
        mConfigArea->layout()->removeWidget(mShownConfiguration);
        mShownConfiguration = nullptr;
    }
    if (auto* source = dynamic_cast<ZKConfigurationViewSource*>(posting->coordinator().get())) {
        if (QWidget* view = source->configurationView()) {
            // The view is reparented into the free area before it is added to that area's layout
            // and shown.
            view->setParent(mConfigArea);
            mConfigArea->layout()->addWidget(view);
            view->show();
            mShownConfiguration = view;
        }
    }
    updateRunButton();
}

// Run is enabled only when a posting is selected, it has a coordinator, and that coordinator
// reports Run as enabled.
void ZKCategoryPage::updateRunButton() {
    auto* posting = static_cast<ZKJobPosting*>(mTaskList.selectedItem());
    bool enabled = posting && posting->coordinator() && posting->coordinator()->isRunButtonEnabled();
    mRunButton->setEnabled(enabled);
}

bool ZKCategoryPage::isSliding() const {
    return mTaskSelectionAnimation && mTaskSelectionAnimation->state() == QAbstractAnimation::Running;
}

// Any running slide is stopped first, so a reversed slide starts from the current width. A second
// request while already hidden does nothing. The minimum width is dropped so that the maximumWidth
// animation can shrink the list to 0 over 500 ms.
void ZKCategoryPage::slideTaskSelectionsOffstage() {
    if (isSliding()) mTaskSelectionAnimation->stop();
    if (mIsTaskSelectionHidden) return;
    mIsTaskSelectionHidden = true;
    mTaskScroll->setMinimumWidth(0);
    mTaskSelectionAnimation->setStartValue(mTaskScroll->width());
    mTaskSelectionAnimation->setEndValue(0);
    mTaskSelectionAnimation->setDuration(500);
    mTaskSelectionAnimation->start();
}

// Starts from the current width, so a slide cut short by slideTaskSelectionsOffstage continues
// from where it stopped. The fixed width is restored by the animation's finished handler.
void ZKCategoryPage::slideTaskSelectionsOnstage() {
    if (isSliding()) mTaskSelectionAnimation->stop();
    if (!mIsTaskSelectionHidden) return;
    mIsTaskSelectionHidden = false;
    mTaskSelectionAnimation->setStartValue(mTaskScroll->width());
    mTaskSelectionAnimation->setEndValue(ZKJobPosting::kPlacardWidth + 2);
    mTaskSelectionAnimation->setDuration(500);
    mTaskSelectionAnimation->start();
}

// Does nothing without a selected posting or coordinator. After the coordinator runs, the window
// is told that the stage changed.
void ZKCategoryPage::run() {
    auto* posting = static_cast<ZKJobPosting*>(mTaskList.selectedItem());
    if (!posting || !posting->coordinator()) return;
    posting->coordinator()->run();
    if (mServices) mServices->stageChanged();
}

void ZKCategoryPage::handleReturnButton() {
    // The manager decides what Return does. The page only tells the window afterwards that the
    // stage changed.
    mJobManager->handleReturnButton();
    if (mServices) mServices->stageChanged();
}

// Without window services, this and the other forwarding methods below do nothing.
void ZKCategoryPage::beep() {
    if (mServices) mServices->beep();
}

void ZKCategoryPage::setReturnButtonHidden(bool hidden) { mReturnButton->setHidden(hidden); }

void ZKCategoryPage::setQueueHidden(bool hidden) {
    if (mServices) mServices->setQueueHidden(hidden);
}

void ZKCategoryPage::updateQueueWithJobList(const std::vector<ZKJobTicketPtr>& tickets) {
    if (mServices) mServices->updateQueueWithJobList(tickets);
    // Run is re-evaluated after every queue change, even when there are no window services to
    // forward the update to.
    updateRunButton();
}

void ZKCategoryPage::showToolbar(bool flag) {
    if (mServices) mServices->showToolbar(flag);
}

void ZKCategoryPage::postTaskFinished(const std::string& jobName, const std::string& status) {
    if (mServices) mServices->postTaskFinished(jobName, status);
    // Run is re-evaluated after each finished task as well.
    updateRunButton();
}

} // namespace zk::app
