// The device picker: the machine's storage nodes (whole devices, partitions,
// volumes) from the live device list as rows, filtered by the creating page's
// configuration, with one chosen node. The list is rebuilt on device changes;
// the chosen node is kept by its identity (its device name), so the target
// never silently becomes another disk: when the chosen node vanishes, nothing
// is chosen.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKViewTableManager.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;

namespace zk::app {

// One storage node as the picker sees it.
class ZKPickerNode {
public:
    virtual ~ZKPickerNode() = default;
    // The identity: the Linux device name ("sda", "sda2", "loop3p1").
    virtual std::string bsdName() const = 0;
    virtual std::string deviceName() const = 0;  // display name ("" when none)
    virtual std::string serialNumber() const { return ""; }
    virtual std::string deviceLocation() const { return ""; }
    virtual std::vector<std::string> volumeList() const { return {}; }
    virtual bool isWholeMedia() const = 0;
    virtual bool isVolume() const = 0;
    virtual bool isMounted() const = 0;
    virtual bool isInternalMedia() const { return true; }
    virtual bool isRootDevice() const { return false; }
    virtual bool isATAPIDevice() const { return false; }
    virtual bool isDiskImage() const { return false; }
    virtual bool isUSBDevice() const { return false; }
    virtual bool isMagicJackDevice() const { return false; }
    virtual bool isFileVaultDevice() const { return false; }
    virtual bool isCoreStoragePhysicalDevicePartition() const { return false; }
    virtual bool isCoreStorageLogicalVolume() const { return false; }
    virtual bool isRAIDPartition() const { return false; }
    virtual bool isSASDevice() const { return false; }
    virtual bool isBasicDataPartition() const { return false; }
    virtual bool isWritable() const { return true; }
    virtual bool isSMARTCapable() const { return false; }
};

using ZKPickerNodePtr = std::shared_ptr<ZKPickerNode>;

// The live node list the picker reads (the shared device tracker in the
// application, a fixed list in tests).
class ZKDeviceListSource {
public:
    virtual ~ZKDeviceListSource() = default;
    virtual std::vector<ZKPickerNodePtr> deviceNodeList() = 0;
};

// A plain list that tests and tools fill by hand.
class ZKStaticDeviceList : public ZKDeviceListSource {
public:
    std::vector<ZKPickerNodePtr> nodes;
    std::vector<ZKPickerNodePtr> deviceNodeList() override { return nodes; }
};

// The machine's live list: the shared device tracker's nodes.
class ZKTrackerDeviceList : public ZKDeviceListSource {
public:
    std::vector<ZKPickerNodePtr> deviceNodeList() override;
    // Creates the shared tracker; its first scan runs on the main thread's
    // event loop. False when the tracker cannot be made.
    static bool startTracking();
};

class ZKDeviceViewController : public ZKTrackedViewController {
public:
    static std::shared_ptr<ZKDeviceViewController> create(const ZKPickerNodePtr& node, bool indented);
    const ZKPickerNodePtr& device() const { return mDevDevice; }
    void configureView() override;
    void itemSelected(ZKTrackedViewController* selected) override;
    QString toolTipText() const { return mToolTip; }
    QLabel* nameLabel() const { return mDeviceName; }
    bool isIndented() const { return mIndented; }

private:
    ZKDeviceViewController() = default;
    void restyle();
    ZKPickerNodePtr mDevDevice;
    QLabel* mDeviceIcon = nullptr;
    QLabel* mDeviceName = nullptr;
    QLabel* mBackground = nullptr;
    QString mToolTip;
    bool mIndented = false;
};

class ZKDevicePicker {
public:
    // The configuration: the defaults with `configuration` laid over them key by key.
    ZKDevicePicker(QScrollArea* view, const zk::Value& configuration, ZKDeviceListSource* source);
    ~ZKDevicePicker();

    static zk::Value defaultConfiguration();
    const zk::Value& configuration() const { return mPickerConfiguration; }
    // Whether the configuration admits the node.
    bool admits(const ZKPickerNode& node) const;

    void update();
    // A device appeared, vanished or changed.
    void handleDeviceNotification();
    void handleStartupCompletedNotification();
    void becomeActive();
    void becomeInactive();
    bool isDirty() const { return mIsPickerDirty; }

    ZKPickerNodePtr selection() const;
    std::vector<ZKPickerNodePtr> devices() const;
    ZKViewTableManager& deviceViewTable() { return *mDeviceViewTable; }
    // Chooses the row of the node with this device name; false when there is none.
    bool selectDeviceNamed(const std::string& bsdName);

    // The application-wide start-up flag: set until the hardware stage's
    // start-up survey is complete; device changes do not rebuild before.
    static void setStartupInProgress(bool inProgress);
    static bool isStartupInProgress();
    // Follows the tracker's device notices and the start-up-completed notice.
    void observeNotifications();

private:
    QScrollArea* oPickerView;
    std::unique_ptr<ZKViewTableManager> mDeviceViewTable;
    ZKDeviceListSource* mTracker;
    zk::Value mPickerConfiguration;
    bool mIsActive = false;
    bool mIsPickerDirty = false;
    bool mStartupHandled = false;
    std::uint64_t mDeviceObserver = 0;
    bool mObservesStartup = false;
};

} // namespace zk::app
