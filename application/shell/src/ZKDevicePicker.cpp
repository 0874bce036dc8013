// The device model comes first: its headers use a member named emit, which
// Qt defines as a keyword macro.
#include "zk/ZKSharedDevNodeTracker.h"

#include "zk/app/ZKDevicePicker.h"

#include "zk/app/ZKArtwork.h"
#include "zk/app/ZKLocalizedStrings.h"
#include "zk/app/ZKTextAttributes.h"
#include "zk/app/ZKNotificationCenter.h"

#include <QFileInfo>
#include <QLabel>
#include <QScrollArea>

namespace zk::app {

namespace {

// Shared by every picker. It starts true, so device notifications do not rebuild an active picker
// until one picker has handled startup completion.
bool gStartupInProgress = true;
constexpr int kRowHeight = 36;

// The last path component, or the whole path when that component is empty. For example, "/a/b/"
// stays "/a/b/".
std::string displayNameOf(const std::string& path) {
    std::string name = QFileInfo(QString::fromStdString(path)).fileName().toStdString();
    return name.empty() ? path : name;
}

} // namespace

// ---- the tracker's nodes ----------------------------------------------------

namespace {

// Adapts a tracker device to the picker's node interface. Apart from the two naming methods, each
// method passes straight to the wrapped device.
class ZKDevNodePickerNode : public ZKPickerNode {
public:
    explicit ZKDevNodePickerNode(std::shared_ptr<zk::ZKDevNodeDevice> node) : mNode(std::move(node)) {}
    // A device without a BSD name reports an empty string.
    std::string bsdName() const override { return mNode->getBSDName().value_or(""); }
    // The node's own name; without one (loop disks have no model text) the
    // volume name or the device name, with the size.
    std::string deviceName() const override {
        auto name = mNode->deviceName();
        // A placeholder name is treated as missing. For example, a disk image with BSD name
        // "disk3", no volume name and size "1 GB" becomes "Disk Image disk3 (1 GB)".
        if (name && !name->empty() && *name != "No Device Name") return *name;
        std::string bsd = bsdName();
        std::string base = mNode->volumeName().value_or(mNode->isDiskImage() ? "Disk Image " + bsd : "Disk " + bsd);
        std::string size = mNode->getSizeString();
        return size.empty() ? base : base + " (" + size + ")";
    }
    std::string serialNumber() const override { return mNode->serialNumber(); }
    std::string deviceLocation() const override { return mNode->getDeviceLocation(); }
    std::vector<std::string> volumeList() const override { return mNode->volumeList(); }
    bool isWholeMedia() const override { return mNode->isWholeMedia(); }
    bool isVolume() const override { return mNode->isVolume(); }
    bool isMounted() const override { return mNode->isMounted(); }
    bool isInternalMedia() const override { return mNode->isInternalMedia(); }
    bool isRootDevice() const override { return mNode->isRootDevice(); }
    bool isATAPIDevice() const override { return mNode->isATAPIDevice(); }
    bool isDiskImage() const override { return mNode->isDiskImage(); }
    bool isUSBDevice() const override { return mNode->isUSBDevice(); }
    bool isMagicJackDevice() const override { return mNode->isMagicJackDevice(); }
    bool isFileVaultDevice() const override { return mNode->isFileVaultDevice(); }
    bool isCoreStoragePhysicalDevicePartition() const override { return mNode->isCoreStoragePhysicalDevicePartition(); }
    bool isCoreStorageLogicalVolume() const override { return mNode->isCoreStorageLogicalVolume(); }
    bool isRAIDPartition() const override { return mNode->isRAIDPartition(); }
    bool isSASDevice() const override { return mNode->isSASDevice(); }
    bool isBasicDataPartition() const override { return mNode->isBasicDataPartition(); }
    bool isWritable() const override { return mNode->isWritable(); }
    bool isSMARTCapable() const override { return mNode->isSMARTCapable(); }

private:
    std::shared_ptr<zk::ZKDevNodeDevice> mNode;
};

} // namespace

// Tracking counts as started whenever the shared tracker exists.
bool ZKTrackerDeviceList::startTracking() { return zk::ZKSharedDevNodeTracker::devNodeTracker() != nullptr; }

std::vector<ZKPickerNodePtr> ZKTrackerDeviceList::deviceNodeList() {
    std::vector<ZKPickerNodePtr> out;
    auto tracker = zk::ZKSharedDevNodeTracker::devNodeTracker();
    if (!tracker) return out;
    // Fresh adapters are built on each call, and null tracker entries are skipped.
    for (const auto& node : tracker->deviceNodeList())
        if (node) out.push_back(std::make_shared<ZKDevNodePickerNode>(node));
    return out;
}

// ---- rows ------------------------------------------------------------------

std::shared_ptr<ZKDeviceViewController> ZKDeviceViewController::create(const ZKPickerNodePtr& node, bool indented) {
    std::shared_ptr<ZKDeviceViewController> row(new ZKDeviceViewController);
    row->mIndented = indented;
    row->mDevDevice = node;
    // The row's view is passed to setTrackedView before create returns, so configureView and
    // restyle can reach it.
    auto* view = new QWidget;
    view->setObjectName(indented ? "DeviceEntryViewIndent" : "DeviceEntryView");
    view->resize(300, kRowHeight);
    row->mBackground = new QLabel(view);
    row->mBackground->setScaledContents(true);
    row->mBackground->setGeometry(0, 0, 600, kRowHeight);
    // Indented rows are used for nodes that are not whole media while disks are shown. The icon
    // and the name move from x 8 to x 30.
    int x = indented ? 30 : 8;
    row->mDeviceIcon = new QLabel(view);
    row->mDeviceIcon->setGeometry(x, 4, 28, 28);
    row->mDeviceName = new QLabel(view);
    // The name label fills what is left of the 560 pixels after the indent.
    row->mDeviceName->setGeometry(x + 36, 2, 560 - x, kRowHeight - 4);
    row->mDeviceName->setTextFormat(Qt::PlainText);
    row->setTrackedView(view);
    return row;
}

void ZKDeviceViewController::configureView() {
    // A row without a node keeps its empty labels.
    if (!mDevDevice) return;
    std::string name = mDevDevice->deviceName();
    std::string tip;
    // The tooltip is built only for a named node, and the serial number is added only for whole
    // media that reports one.
    if (!name.empty()) {
        tip = name;
        if (mDevDevice->isWholeMedia() && !mDevDevice->serialNumber().empty())
            tip += "\n" + ZKLocalizedString("Serial Number") + ": " + mDevDevice->serialNumber();
        tip += "\n" + mDevDevice->bsdName();
        tip += "\n" + mDevDevice->deviceLocation();
        if (mDevDevice->isWholeMedia()) {
            std::vector<std::string> paths = mDevDevice->volumeList();
            std::string list;
            std::size_t count = 0;
            for (const std::string& path : paths) {
                // Paths ending in that nine-character suffix are left out of the list and of the
                // count.
                if (path.size() >= 9 && path.compare(path.size() - 9, 9, "Boot OS X") == 0) continue;
                ++count;
                list = ZKFormat(ZKLocalizedString("deviceToolTipFormat"),
                                {list, displayNameOf(path), count < paths.size() ? "\n" : ""});
            }
            // The singular or plural heading is chosen from the number of paths before any are
            // skipped.
            tip += ZKFormat(ZKLocalizedString(paths.size() < 2 ? "\nVolume: %@" : "\nVolumes:\n%@"), {list});
        }
    }
    mToolTip = QString::fromStdString(tip);
    mDeviceName->setText(QString::fromStdString(name));
    if (getView()) getView()->setToolTip(mToolTip);
    mDeviceIcon->setPixmap(ZKArtwork::imageNamed(mDevDevice->isWholeMedia() ? "deviceDisk" : "deviceVolume", QSize(28, 28)));
    restyle();
}

void ZKDeviceViewController::restyle() {
    bool mounted = mDevDevice && mDevDevice->isMounted();
    // Selected rows use white for mounted nodes and a pale gray-blue for unmounted ones.
    // Unselected rows use black for mounted and gray for unmounted.
    QColor color = mIsSelected ? (mounted ? QColor(Qt::white) : QColor(222, 226, 234))
                               : (mounted ? QColor(Qt::black) : QColor(Qt::gray));
    applyStyle(mDeviceName, ZKTextAttributes::settingsForDeviceFontSize(11.0, color, kZKAlignLeft, false));
    mBackground->setPixmap(ZKArtwork::imageNamed(mIsSelected ? "pickerDeviceSelection" : "pickerDeviceBackground",
                                                 QSize(600, kRowHeight)));
}

void ZKDeviceViewController::itemSelected(ZKTrackedViewController* selected) {
    // The base class updates the selection state first, and restyle then reads it.
    ZKTrackedViewController::itemSelected(selected);
    restyle();
}

// ---- picker ----------------------------------------------------------------

void ZKDevicePicker::setStartupInProgress(bool inProgress) { gStartupInProgress = inProgress; }
bool ZKDevicePicker::isStartupInProgress() { return gStartupInProgress; }

// Defaults for every filter key. Keys given by the caller override them one by one in the
// constructor.
zk::Value ZKDevicePicker::defaultConfiguration() {
    return zk::Value::dictionary({
        {"ZKDevicePickerShowsDevices", true},
        {"ZKDevicePickerShowsMountedVolumes", true},
        {"ZKDevicePickerShowsUnmountedVolumes", false},
        {"ZKDevicePickerShowsInternals", true},
        {"ZKDevicePickerShowsExternals", true},
        {"ZKDevicePickerShowsStartupVolume", true},
        {"ZKDevicePickerShowsOnlyStartupVolume", false},
        {"ZKDevicePickerShowsATAPIVolumes", false},
        {"ZKDevicePickerBerthletVolume", false},
        {"ZKDevicePickerShowsDiskImages", false},
        {"ZKDevicePickerShowsUSBDevices", true},
        {"ZKDevicePickerShowsFileVaultDevices", false},
        {"ZKDevicePickerShowsCoreStoragePhysicalDevices", false},
        {"ZKDevicePickerShowsCoreStorageLogicalDevices", true},
        {"ZKDevicePickerShowsRAIDPartitions", false},
        {"ZKDevicePickerShowsSASDevices", true},
        {"ZKDevicePickerShowsDOSPartitions", false},
        {"ZKDevicePickerNonVolumePartitions", false},
        {"ZKDevicePickerNonWritableDevice", true},
        {"DPShowsOnlySMARTCapableDevices", false},
    });
}

ZKDevicePicker::ZKDevicePicker(QScrollArea* view, const zk::Value& configuration, ZKDeviceListSource* source)
    : oPickerView(view), mTracker(source) {
    mPickerConfiguration = defaultConfiguration();
    for (const auto& [key, value] : configuration.asDictionary()) mPickerConfiguration[key] = value;
    // Without a scroll view no table is created. update, selection and devices then return early
    // or empty.
    if (!oPickerView) return;
    mDeviceViewTable = std::make_unique<ZKViewTableManager>();
    mDeviceViewTable->configureWithScrollView(oPickerView);
    update();
}

ZKDevicePicker::~ZKDevicePicker() {
    // Each observer is removed only if this picker registered it.
    if (mDeviceObserver) zk::ZKDeviceNotices::defaultCenter().removeObserver(mDeviceObserver);
    if (mObservesStartup) ZKNotificationCenter::defaultCenter().removeObserver(this);
    if (mDeviceViewTable) mDeviceViewTable->removeAllObjects();
}

void ZKDevicePicker::observeNotifications() {
    // Registers only once, and only for a picker with a view. The device observer listens to every
    // name and reacts to the three tracker events.
    if (mDeviceObserver || !oPickerView) return;
    mDeviceObserver = zk::ZKDeviceNotices::defaultCenter().addObserver(
        "", [this](const std::string& name, const std::shared_ptr<zk::ZKRegistryObject>&, const zk::Value&) {
            if (name == zk::kSharedDevNodeTrackerDeviceAppeared || name == zk::kSharedDevNodeTrackerDeviceRemoved ||
                name == zk::kSharedDevNodeTrackerDeviceUpdate)
                handleDeviceNotification();
        });
    mObservesStartup = true;
    ZKNotificationCenter::defaultCenter().addObserver(
        this, zk::kStartupCompleted, [this](const std::string&, const void*, const zk::Value&) {
            handleStartupCompletedNotification();
        });
}

// Most flags hide a category while they are false. The two "only" flags instead restrict the list
// while true. With the defaults, for example, an unmounted volume is rejected by
// ShowsUnmountedVolumes. One device kind is rejected whatever the configuration.
bool ZKDevicePicker::admits(const ZKPickerNode& n) const {
    auto flag = [this](const char* key) { return mPickerConfiguration[key].toBool(); };
    if (!flag("ZKDevicePickerShowsDevices") && n.isWholeMedia()) return false;
    if (!flag("ZKDevicePickerShowsMountedVolumes") && n.isVolume() && n.isMounted()) return false;
    if (!flag("ZKDevicePickerShowsUnmountedVolumes") && n.isVolume() && !n.isMounted()) return false;
    if (!flag("ZKDevicePickerShowsInternals") && n.isInternalMedia()) return false;
    if (!flag("ZKDevicePickerShowsExternals") && !n.isInternalMedia()) return false;
    if (!flag("ZKDevicePickerShowsStartupVolume") && n.isRootDevice()) return false;
    if (flag("ZKDevicePickerShowsOnlyStartupVolume") && !n.isRootDevice()) return false;
    if (!flag("ZKDevicePickerShowsATAPIVolumes") && n.isATAPIDevice()) return false;
    // A node that is not whole media and carries that exact name is hidden unless its flag is set.
    if (!flag("ZKDevicePickerBerthletVolume") && !n.isWholeMedia() && n.deviceName() == "vBerth") return false;
    if (!flag("ZKDevicePickerShowsDiskImages") && n.isDiskImage()) return false;
    if (n.isMagicJackDevice()) return false;
    if (!flag("ZKDevicePickerShowsUSBDevices") && n.isUSBDevice()) return false;
    if (!flag("ZKDevicePickerShowsFileVaultDevices") && n.isFileVaultDevice()) return false;
    if (!flag("ZKDevicePickerShowsCoreStoragePhysicalDevices") && n.isCoreStoragePhysicalDevicePartition()) return false;
    if (!flag("ZKDevicePickerShowsCoreStorageLogicalDevices") && n.isCoreStorageLogicalVolume()) return false;
    if (!flag("ZKDevicePickerShowsRAIDPartitions") && n.isRAIDPartition()) return false;
    if (!flag("ZKDevicePickerShowsSASDevices") && n.isSASDevice()) return false;
    if (!flag("ZKDevicePickerShowsDOSPartitions") && n.isBasicDataPartition()) return false;
    // Partitions that are neither whole media nor volumes.
    if (!flag("ZKDevicePickerNonVolumePartitions") && !n.isWholeMedia() && !n.isVolume()) return false;
    if (!flag("ZKDevicePickerNonWritableDevice") && !n.isWritable()) return false;
    if (flag("DPShowsOnlySMARTCapableDevices") && !n.isSMARTCapable()) return false;
    return true;
}

void ZKDevicePicker::update() {
    if (!mDeviceViewTable || !mTracker) return;
    // The chosen node is remembered by identity across the rebuild.
    std::string chosen;
    // The selection is remembered by BSD name because every row is rebuilt.
    if (auto current = selection()) chosen = current->bsdName();
    mDeviceViewTable->removeAllObjects();
    bool showsDevices = mPickerConfiguration["ZKDevicePickerShowsDevices"].toBool();
    for (const ZKPickerNodePtr& node : mTracker->deviceNodeList()) {
        if (!node || !admits(*node)) continue;
        // Nodes that are not whole media are indented under their disk only when disks are shown
        // at all.
        auto row = ZKDeviceViewController::create(node, showsDevices && !node->isWholeMedia());
        mDeviceViewTable->addObject(row, false);
    }
    // If the remembered node is no longer admitted, nothing is selected.
    if (!chosen.empty()) selectDeviceNamed(chosen);
    mIsPickerDirty = false;
}

// Selects the first row whose node has this BSD name and returns false when there is none.
bool ZKDevicePicker::selectDeviceNamed(const std::string& bsdName) {
    if (!mDeviceViewTable) return false;
    for (const auto& item : mDeviceViewTable->getObjectList()) {
        auto* row = static_cast<ZKDeviceViewController*>(item.get());
        if (row->device() && row->device()->bsdName() == bsdName) {
            mDeviceViewTable->selectItem(row);
            return true;
        }
    }
    return false;
}

void ZKDevicePicker::handleDeviceNotification() {
    // An inactive picker only marks itself dirty and rebuilds when it becomes active. An active
    // one ignores changes during startup and relies on the rebuild done at startup completion.
    if (!mIsActive) {
        mIsPickerDirty = true;
        return;
    }
    if (!gStartupInProgress) update();
}

void ZKDevicePicker::handleStartupCompletedNotification() {
    // Handled once per picker. This picker's startup observer is removed before the rebuild.
    if (mStartupHandled) return;
    mStartupHandled = true;
    if (mObservesStartup) {
        ZKNotificationCenter::defaultCenter().removeObserver(this);
        mObservesStartup = false;
    }
    update();
    ZKNotificationCenter::defaultCenter().postNotification(zk::kUpdateNeeded);
    // The shared flag is cleared only after the rebuild and the update notice, and the change
    // affects every picker.
    gStartupInProgress = false;
}

void ZKDevicePicker::becomeActive() {
    mIsActive = true;
    // Catches up on changes missed while inactive.
    if (mIsPickerDirty) update();
}

void ZKDevicePicker::becomeInactive() { mIsActive = false; }

ZKPickerNodePtr ZKDevicePicker::selection() const {
    if (!mDeviceViewTable) return nullptr;
    auto* row = static_cast<ZKDeviceViewController*>(mDeviceViewTable->selectedItem());
    // Null when there is no table or no row is selected.
    return row ? row->device() : nullptr;
}

std::vector<ZKPickerNodePtr> ZKDevicePicker::devices() const {
    std::vector<ZKPickerNodePtr> out;
    if (!mDeviceViewTable) return out;
    // Rows come back in table order, so only admitted nodes appear.
    for (const auto& item : mDeviceViewTable->getObjectList())
        out.push_back(static_cast<ZKDeviceViewController*>(item.get())->device());
    return out;
}

} // namespace zk::app
