/*
 * Hosts three full-size scenes, a machine overview, a running-job view and a last-run results
 * list, and shows one at a time. A 200 ms timer calls refresh, which asks the provider for the
 * current job manager and picks a scene from its current stagehand: a reviewer stagehand gets the
 * results list, a running or pending job gets the job view, anything else the overview. mShown,
 * mLastManager and mSceneKind remember what the previous tick showed so unchanged states are not
 * rebuilt. The constructor also registers the job review panel that reviewers load into the
 * results scene's detail area.
 */
#include "zk/app/ZKStageHost.h"

#include "zk/SystemVersion.h"
#include "zk/app/ZKJobManager.h"
#include "zk/app/ZKJobReviewer.h"
#include "zk/app/ZKLocalizedStrings.h"
#include "zk/app/ZKProcessorGauges.h"
#include "zk/app/ZKRadarSweepView.h"

#include "ZKUProcessors.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSysInfo>
#include <QTableWidget>
#include <QVBoxLayout>

#include <fstream>

namespace zk::app {

namespace {

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // Reads at most 4000 lines; a line like "model name : X" yields the text two characters past
    // the colon, and no such line gives "Processor".
    for (int i = 0; i < 4000 && std::getline(in, line); ++i) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "Processor";
}

std::string memoryText() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long long kb = 0;
    // Only the first line is read and it must be MemTotal; e.g. 8388608 kB / 1024 / 1024 gives
    // "8.0 GB", anything else "unknown".
    if (in >> key >> kb && key == "MemTotal:") {
        double gb = kb / 1024.0 / 1024.0;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f GB", gb);
        return buf;
    }
    return "unknown";
}

QLabel* styled(const QString& text, int size, bool bold, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setPointSize(size);
    f.setBold(bold);
    l->setFont(f);
    QPalette p = l->palette();
    // Colour goes through the palette, not a style sheet.
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    return l;
}

QString dateText(const zk::Value& v) {
    if (!v.isDate()) return {};
    // Same fixed offset as the reports page, but shown to the second.
    double unix = v.date().seconds + 978307200.0;
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(unix)).toString("yyyy-MM-dd hh:mm:ss");
}

// The general job panel: the job's name, its status, its result and when it ran.
QObject* makeJobReviewPanel(ZKJobReviewer& reviewer) {
    ZKManagedObjectPtr job = reviewer.jobData();
    // No job data means no panel; loadPanel then keeps a null detail view.
    if (!job) return nullptr;
    // Made without a parent; replaceDetailView reparents it into the detail area.
    auto* panel = new QWidget;
    panel->setObjectName("JobReviewPanel");
    panel->setAttribute(Qt::WA_StyledBackground, true);
    panel->setStyleSheet("#JobReviewPanel { background: #eef1f5; border-radius: 6px; }");
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(14, 12, 14, 12);
    auto* title = styled(QString::fromStdString(ZKLocalizedString(job->stringForKey("name"))), 14, true,
                         QColor(30, 36, 46), panel);
    title->setObjectName("JobReviewTitle");
    auto* status = styled(QString::fromStdString(ZKLocalizedString(job->stringForKey("status"))), 12, true,
                          QColor(70, 80, 95), panel);
    status->setObjectName("JobReviewStatus");
    auto* result = styled(QString::fromStdString(job->stringForKey("resultText")), 11, false, QColor(50, 58, 70), panel);
    result->setWordWrap(true);
    auto* times = styled("Started " + dateText(job->valueForKey("timeStarted")) + "\nEnded " +
                             dateText(job->valueForKey("timeStopped")),
                         10, false, QColor(95, 105, 120), panel);
    for (QWidget* w : {static_cast<QWidget*>(title), static_cast<QWidget*>(status), static_cast<QWidget*>(result),
                       static_cast<QWidget*>(times)})
        column->addWidget(w);
    // The stretch keeps the labels at the top of the panel.
    column->addStretch(1);
    return panel;
}

} // namespace

ZKStageHost::ZKStageHost(QWidget* parent) : QWidget(parent) {
    // Registered here, before any reviewer can ask for it by name.
    ZKJobReviewer::registerPanel("JobReviewPanel", makeJobReviewPanel);
    setObjectName("StageHost");
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#StageHost { background: qlineargradient(x1:0,y1:0,x2:0,y2:1, stop:0 #1d2430, stop:1 #10151d); }");
    mBackgroundScene = buildBackgroundScene();
    mJobScene = buildJobScene();
    mReviewerScene = buildReviewerScene();
    // All scenes start hidden; the first timer tick shows one.
    for (QWidget* scene : {mBackgroundScene, mJobScene, mReviewerScene}) scene->hide();
    mPoll.setInterval(200);
    connect(&mPoll, &QTimer::timeout, this, [this] { refresh(); });
    mPoll.start();
}

QWidget* ZKStageHost::buildBackgroundScene() {
    auto* scene = new QWidget(this);
    auto* layout = new QHBoxLayout(scene);
    layout->setContentsMargins(28, 20, 28, 20);
    layout->setSpacing(28);
    auto* left = new QVBoxLayout;
    mBackgroundTitle = styled("Hardware Tests", 20, true, QColor(230, 236, 245), scene);
    left->addWidget(mBackgroundTitle);
    // Machine facts are read once here and never updated afterwards.
    std::string version = zk::SystemVersion::current().value_or("unknown");
    mMachineFacts = styled(QString::fromStdString(
                               "Computer: " + QSysInfo::machineHostName().toStdString() + "\nProcessor: " + cpuModel() +
                               "\nCores: " + std::to_string(zk::ZKUProcessors::physicalCPUCount()) + "\nMemory: " +
                               memoryText() + "\nSystem: " + version + "  (kernel " +
                               QSysInfo::kernelVersion().toStdString() + ")"),
                           11, false, QColor(190, 200, 215), scene);
    mMachineFacts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    left->addWidget(mMachineFacts);
    left->addStretch(1);
    layout->addLayout(left, 3);
    auto* right = new QVBoxLayout;
    right->addWidget(styled("Processor load", 11, true, QColor(200, 210, 225), scene));
    mBackgroundGauges = new ZKProcessorGaugeView(scene);
    mBackgroundGauges->setMinimumHeight(18);
    // Sized to the same physical CPU count shown in the facts text.
    mBackgroundGauges->model().configure(zk::ZKUProcessors::physicalCPUCount());
    right->addWidget(mBackgroundGauges);
    right->addStretch(1);
    layout->addLayout(right, 2);
    return scene;
}

QWidget* ZKStageHost::buildJobScene() {
    auto* scene = new QWidget(this);
    auto* layout = new QHBoxLayout(scene);
    layout->setContentsMargins(28, 16, 28, 16);
    layout->setSpacing(28);
    mRadar = new ZKRadarSweepView(scene);
    mRadar->setFixedSize(150, 150);
    layout->addWidget(mRadar);
    auto* column = new QVBoxLayout;
    mJobTitle = styled("", 20, true, QColor(235, 240, 248), scene);
    mJobStatus = styled("", 12, false, QColor(185, 196, 212), scene);
    mJobStatus->setWordWrap(true);
    mJobProgress = new QProgressBar(scene);
    // A 0..0 range makes Qt draw a busy bar with no progress value.
    mJobProgress->setRange(0, 0);
    mJobProgress->setTextVisible(false);
    mJobProgress->setFixedHeight(10);
    column->addStretch(1);
    column->addWidget(mJobTitle);
    column->addWidget(mJobStatus);
    column->addSpacing(8);
    column->addWidget(mJobProgress);
    column->addStretch(1);
    layout->addLayout(column, 1);
    return scene;
}

QWidget* ZKStageHost::buildReviewerScene() {
    auto* scene = new QWidget(this);
    auto* layout = new QVBoxLayout(scene);
    layout->setContentsMargins(24, 14, 24, 14);
    auto* top = new QHBoxLayout;
    top->addWidget(styled("Results of the last run", 16, true, QColor(235, 240, 248), scene));
    top->addStretch(1);
    auto* done = new QPushButton("Done", scene);
    done->setObjectName("ReviewerDone");
    done->setMinimumWidth(90);
    // Refreshes at once after the reviewer handles Done, instead of waiting for the next tick.
    connect(done, &QPushButton::clicked, this, [this] {
        if (auto reviewer = mReviewer.lock()) reviewer->handleCompletionButton();
        refresh();
    });
    top->addWidget(done);
    layout->addLayout(top);
    mReviewTable = new QTableWidget(0, 4, scene);
    mReviewTable->setHorizontalHeaderLabels({"Job", "Status", "Result", "Started"});
    mReviewTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    mReviewTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    mReviewTable->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    mReviewTable->horizontalHeader()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    mReviewTable->verticalHeader()->hide();
    mReviewTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mReviewTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    mReviewTable->setAlternatingRowColors(true);
    // Selecting a job shows its reviewer's panel beside the list.
    connect(mReviewTable, &QTableWidget::itemSelectionChanged, this, [this] {
        auto reviewer = mReviewer.lock();
        // Ignored while the reviewer is not on stage; an empty selection passes row -1.
        if (!reviewer || !reviewer->isOnStage()) return;
        QList<QTableWidgetItem*> selected = mReviewTable->selectedItems();
        reviewer->handleJobSelection(selected.isEmpty() ? -1 : selected.front()->row());
    });
    auto* body = new QHBoxLayout;
    body->addWidget(mReviewTable, 3);
    mReviewDetail = new QWidget(scene);
    mReviewDetail->setObjectName("JobReviewDetail");
    auto* detailLayout = new QVBoxLayout(mReviewDetail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    mReviewDetail->hide();  // the list takes the whole width while no panel is shown
    body->addWidget(mReviewDetail, 2);
    layout->addLayout(body, 1);
    return scene;
}

void ZKStageHost::replaceDetailView(QObject* panel) {
    QLayout* area = mReviewDetail->layout();
    // Empties the area from the end; takeAt(-1) on an empty layout returns null and ends the loop.
    while (QLayoutItem* item = area->takeAt(area->count() - 1)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            // Deleted later rather than at once, so the old panel is freed after the current event
            // finishes.
            old->deleteLater();
        }
        delete item;
    }
    auto* view = qobject_cast<QWidget*>(panel);
    if (view) {
        view->setParent(mReviewDetail);
        area->addWidget(view);
        view->show();
    }
    // A null or non-widget panel leaves the area empty and hidden.
    mReviewDetail->setVisible(view != nullptr);
}

void ZKStageHost::beep() { QApplication::beep(); }

void ZKStageHost::fillOpening(QWidget* scene) {
    for (QWidget* s : {mBackgroundScene, mJobScene, mReviewerScene})
        if (s != scene) s->hide();
    // Geometry is set on each showing because resizeEvent only resizes scenes that are not hidden.
    scene->setGeometry(0, 0, width(), height());
    scene->show();
    scene->raise();
}

void ZKStageHost::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (QWidget* s : {mBackgroundScene, mJobScene, mReviewerScene})
        if (!s->isHidden()) s->setGeometry(0, 0, width(), height());
}

void ZKStageHost::showBackground(const std::shared_ptr<ZKStagehand>& stagehand) {
    // refresh reads mSceneKind to tell whether the overview is already up.
    mSceneKind = "background";
    ZKJobManager* manager = mProvider ? mProvider() : nullptr;
    // The title becomes Computer Overview when the stagehand uses the ComputerStageProps nib or
    // the manager's category is Tool.
    bool tools = (stagehand && stagehand->nibName() == "ComputerStageProps") || (manager && manager->category() == "Tool");
    mBackgroundTitle->setText(tools ? "Computer Overview" : "Hardware Tests");
    mRadar->stopAnimation();
    std::vector<float> usage = [] {
        // Static, so one monitor persists across calls; a failed sample hands an empty list to the
        // gauges.
        static zk::ZKUProcessors monitor;
        auto sample = monitor.checkCPUUsage();
        return sample ? *sample : std::vector<float>{};
    }();
    mBackgroundGauges->model().updateProcessorUsage(&usage);
    mBackgroundGauges->refresh();
    fillOpening(mBackgroundScene);
}

void ZKStageHost::showJob(ZKJobManager* manager, const std::shared_ptr<ZKStagehand>&) {
    mSceneKind = "job";
    // manager must not be null; refresh only calls this with one.
    const auto& jobs = manager->activeJobs();
    QString name = jobs.empty() ? QString() : QString::fromStdString(ZKLocalizedString(jobs.front()->name()));
    mJobTitle->setText(name);
    QString status = "Running";
    if (!jobs.empty() && jobs.front()->values["toolTip"].isString())
        status += QString::fromStdString(" \u2014 " + jobs.front()->values["toolTip"].toString());
    // The first job is the one shown; e.g. 4 active jobs add "3 more jobs waiting", and 2 add the
    // singular line.
    if (jobs.size() == 2) status += "\n1 more job waiting";
    else if (jobs.size() > 2) status += QString("\n%1 more jobs waiting").arg(jobs.size() - 1);
    mJobStatus->setText(status);
    // Started only if idle, so the 200 ms ticks don't restart the sweep.
    if (!mRadar->isAnimating()) mRadar->startAnimation();
    fillOpening(mJobScene);
}

void ZKStageHost::showReviewer(const std::shared_ptr<ZKReviewerStagehand>& reviewer) {
    mSceneKind = "reviewer";
    mRadar->stopAnimation();
    mReviewer = reviewer;
    const auto& jobs = reviewer->lastRunJobs();
    // Rows are rebuilt only when the count changes or the reviewer differs from the stagehand the
    // last tick recorded, so polling doesn't reset the user's selection every time.
    if (static_cast<int>(jobs.size()) != mShownRows || mShown.lock() != reviewer) {
        // setItem below replaces each cell's item, and setRowCount drops rows beyond the new
        // count.
        mReviewTable->setRowCount(static_cast<int>(jobs.size()));
        for (int row = 0; row < static_cast<int>(jobs.size()); ++row) {
            const auto& job = jobs[static_cast<std::size_t>(row)];
            std::string status = job->stringForKey("status");
            QStringList cells{QString::fromStdString(ZKLocalizedString(job->stringForKey("name"))),
                              QString::fromStdString(ZKLocalizedString(status)),
                              QString::fromStdString(job->stringForKey("resultText")),
                              dateText(job->valueForKey("timeStarted"))};
            for (int c = 0; c < cells.size(); ++c) {
                auto* item = new QTableWidgetItem(cells[c]);
                if (c == 1) {
                    // Colour is chosen from the unlocalized status: Passed green, Failed red,
                    // anything else grey.
                    QColor color = status == "Passed" ? QColor(40, 150, 70)
                                   : status == "Failed" ? QColor(200, 50, 50)
                                                        : QColor(120, 120, 130);
                    item->setForeground(color);
                    QFont f = item->font();
                    f.setBold(true);
                    item->setFont(f);
                }
                mReviewTable->setItem(row, c, item);
            }
        }
        // The stage already shows the first job's panel.
        QSignalBlocker quiet(mReviewTable);
        // The blocker lasts to the end of this block, so selecting row 0 sends no
        // handleJobSelection call.
        if (!jobs.empty()) mReviewTable->selectRow(0);
        mShownRows = static_cast<int>(jobs.size());
    }
    fillOpening(mReviewerScene);
}

void ZKStageHost::refresh() {
    ZKJobManager* manager = mProvider ? mProvider() : nullptr;
    if (!manager) {
        showBackground(nullptr);
        return;
    }
    auto current = manager->currentStagehand();
    auto reviewer = std::dynamic_pointer_cast<ZKReviewerStagehand>(current);
    if (reviewer) showReviewer(reviewer);
    else if (manager->isJobRunning() || (!manager->activeJobs().empty() && current != manager->backgroundStagehand()))
        showJob(manager, current);
    else if (mShown.lock() != current || mSceneKind != "background" || mBackgroundScene->isHidden() ||
             mLastManager != manager)
        showBackground(current ? current : manager->backgroundStagehand());
    // Recorded after the scene is chosen, so showReviewer and the checks above compare against the
    // previous tick.
    mLastManager = manager;
    mShown = current;
}

} // namespace zk::app
