// Desktop notices of the application. ZKGrowl loads the registration list
// (the resource "Growl.plist": "AllNotifications", "HumanReadableNames"),
// localizes it through the strings table "Growl", filters notices against the
// registered names and builds the notice dictionaries; a backend shows them.
// The desktop backend calls org.freedesktop.Notifications over the session
// bus without waiting and stays silent when there is no bus or no service.
// ZKPro5Growl adds the application's notices "Task Finished", "Device Mount"
// and "Device Unmount".
#pragma once

#include "zk/Value.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zk::app {

// Shows one notice dictionary; answers whether it was handed on.
class ZKNotificationBackend {
public:
    virtual ~ZKNotificationBackend() = default;
    virtual bool notify(const zk::Value& notice) = 0;
};

// org.freedesktop.Notifications "Notify" on the session bus, fire and forget.
class ZKDesktopNotificationBackend : public QObject, public ZKNotificationBackend {
    Q_OBJECT
public:
    explicit ZKDesktopNotificationBackend(std::string appName);
    bool notify(const zk::Value& notice) override;
    // Called with the notice's click context when the user clicks a notice.
    void setClickHandler(std::function<void(const zk::Value&)> handler) { mClickHandler = std::move(handler); }

private slots:
    void actionInvoked(uint id, const QString& action);

private:
    std::string mAppName;
    bool mConnected = false;
    std::function<void(const zk::Value&)> mClickHandler;
    std::map<uint, zk::Value> mContexts;
    std::map<quint64, zk::Value> mPending;
    quint64 mNextSerial = 1;
};

inline constexpr const char* kZKGrowlUserInfoKey = "com.orvantis.GrowlUserInfo";

class ZKGrowl {
public:
    // `registrationPath`: the "Growl.plist" to load; `backend` shows the notices.
    ZKGrowl(std::string registrationPath, std::shared_ptr<ZKNotificationBackend> backend);
    virtual ~ZKGrowl() = default;
    ZKGrowl(const ZKGrowl&) = delete;
    ZKGrowl& operator=(const ZKGrowl&) = delete;

    // Loads and localizes the list and registers; without the list nothing is
    // ever shown. Answers whether the notices are registered.
    bool registerWithNotifications();
    bool isRegistered() const { return mRegistered; }

    const zk::Value& registrationDictionaryForGrowl() const { return mBundleGrowlDict; }

    bool postNotification(const std::string& name, const std::optional<std::string>& description, int priority,
                          bool isSticky, const zk::Value& userInfo = {},
                          const std::optional<std::string>& identifier = std::nullopt);
    bool postNotification(const std::string& name) { return postNotification(name, std::nullopt, 0, false); }

    // The notice dictionary last handed to the backend (for tests).
    const zk::Value& lastNotice() const { return mLastNotice; }
    // A click on a notice: brings the application to the front.
    virtual void growlNotificationWasClicked(const zk::Value& clickContext);
    void setActivateHandler(std::function<void()> handler) { mActivate = std::move(handler); }

protected:
    bool setupLocalizedRegistrationDictionary();
    bool notificationAllowed(const std::string& localizedName) const;
    bool postNotificationWithDictionary(const zk::Value& notice);

    std::string mRegistrationPath;
    std::shared_ptr<ZKNotificationBackend> mBackend;
    zk::Value mBundleGrowlDict;
    zk::Value mLastNotice;
    bool mRegistered = false;
    std::function<void()> mActivate;
};

class ZKPro5Growl : public ZKGrowl {
public:
    // Follows the registry tracker's mount and unmount notices for as long as
    // it lives: each becomes a "Device Mount" or "Device Unmount" notice.
    ZKPro5Growl(std::string registrationPath, std::shared_ptr<ZKNotificationBackend> backend);
    ~ZKPro5Growl() override;

    // The one instance of the application (created and registered on first
    // call, with the resource "Growl.plist" and the desktop backend).
    static ZKPro5Growl& growlDelegate();

    bool postTaskFinishedWithDescription(const std::string& text);
    bool postDeviceAppearedWithDescription(const std::string& text);
    bool postDeviceDisappearedWithDescription(const std::string& text);
    // Device notices from the registry tracker's disk description ("DAVolumeName").
    bool deviceAppearedNotification(const zk::Value& userInfo);
    bool deviceDisappearedNotification(const zk::Value& userInfo);

private:
    std::uint64_t mDeviceObserver = 0;
};

} // namespace zk::app
