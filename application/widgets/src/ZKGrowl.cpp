// The device model's headers come before Qt's, whose `emit` keyword would
// otherwise rename a member of the device event sources.
#include "zk/ZKRegistryTracker.h"

#include "zk/app/ZKGrowl.h"

#include "zk/PropertyList.h"
#include "zk/app/ZKLocalizedStrings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zk::app {

namespace {

// Bus names of the freedesktop notification service on the session bus; both the Notify call and
// the ActionInvoked signal use them.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The posting time as text, different for every call.
std::string dateDescription() {
    // Keeps the previous timestamp in microseconds, so two calls within the same microsecond, or a
    // clock that steps back, still give increasing values: if now is 1000 and last is 1000, now
    // becomes 1001.
    static long long last = 0;
    long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    if (now <= last) now = last + 1;
    last = now;
    // Microseconds are split into whole seconds for gmtime_r (UTC) and a remainder printed as the
    // six-digit fraction: now 5000123 gives 5 seconds and ".000123".
    std::time_t seconds = static_cast<std::time_t>(now / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld +0000", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, now % 1000000);
    return buf;
}

} // namespace

// ---- desktop backend -------------------------------------------------------

ZKDesktopNotificationBackend::ZKDesktopNotificationBackend(std::string appName) : mAppName(std::move(appName)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The connection state is read only once; without a session bus, notify returns false for
    // every notice.
    mConnected = bus.isConnected();
    if (mConnected) {
        // A click on the "default" action arrives as ActionInvoked carrying the service's
        // notification id, which actionInvoked maps back to a click context.
        bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    }
}

bool ZKDesktopNotificationBackend::notify(const zk::Value& notice) {
    if (!mConnected) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    QVariantMap hints;
    int priority = static_cast<int>(notice["NotificationPriority"].toInt());
    // Priority becomes the freedesktop urgency byte: positive gives 2, negative gives 0 and zero
    // gives 1, so priorities -2 and -1 both become 0.
    hints.insert("urgency", QVariant::fromValue<uchar>(priority > 0 ? 2 : (priority < 0 ? 0 : 1)));
    bool sticky = notice["NotificationSticky"].toBool();
    // Arguments follow the Notify signature: app name, replaces-id 0 for a new notification, icon,
    // summary, body, actions as id/label pairs, hints, and expire timeout, where 0 means the
    // notice never expires and -1 leaves the choice to the server.
    call << QString::fromStdString(mAppName) << uint(0) << QString("dialog-information")
         << QString::fromStdString(notice["NotificationTitle"].toString())
         << QString::fromStdString(notice["NotificationDescription"].toString())
         << QStringList{"default", "Show"} << hints << int(sticky ? 0 : -1);
    // No reply is awaited on the caller's side: without a notification
    // service the bus answers an error that is dropped.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call);
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    // The service's id is unknown until the reply comes back, so the click context is parked under
    // a local serial and moved into mContexts under the returned id when the call finishes.
    quint64 serial = mNextSerial++;
    mPending[serial] = notice["NotificationClickContext"];
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, serial](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<uint> reply = *w;
        // On an error reply the context is discarded, so a click on that notice cannot be mapped.
        if (!reply.isError()) mContexts[reply.value()] = mPending[serial];
        mPending.erase(serial);
        w->deleteLater();
    });
    return true;
}

void ZKDesktopNotificationBackend::actionInvoked(uint id, const QString&) {
    auto it = mContexts.find(id);
    // An id that this backend did not post, or whose reply failed, is ignored.
    if (it == mContexts.end()) return;
    if (mClickHandler) mClickHandler(it->second);
}

// ---- ZKGrowl ---------------------------------------------------------------

ZKGrowl::ZKGrowl(std::string registrationPath, std::shared_ptr<ZKNotificationBackend> backend)
    : mRegistrationPath(std::move(registrationPath)), mBackend(std::move(backend)) {}

bool ZKGrowl::registerWithNotifications() {
    // Registration runs only once; later calls return true without rereading the file.
    if (mRegistered) return true;
    auto loaded = zk::plist::readFile(mRegistrationPath);
    // If the file is missing, unreadable or not a dictionary, mRegistered stays false, and
    // postNotificationWithDictionary then refuses every notice.
    if (!loaded || !loaded.value->isDictionary()) {
        std::fprintf(stderr, "Failure opening Growl registration dictionary: Growl will be disabled.\n");
        return false;
    }
    mBundleGrowlDict = *loaded.value;
    // A localization failure is only logged; registration still succeeds with the unlocalized
    // names.
    if (!setupLocalizedRegistrationDictionary()) {
        std::fprintf(stderr, "Unable to localize Growl registration dictionary: may or may not be a problem.\n");
    }
    mRegistered = true;
    return true;
}

bool ZKGrowl::setupLocalizedRegistrationDictionary() {
    const zk::Value& all = mBundleGrowlDict["AllNotifications"];
    const zk::Value& human = mBundleGrowlDict["HumanReadableNames"];
    // AllNotifications must be an array and HumanReadableNames a dictionary of the same size;
    // otherwise the dictionary is left unchanged.
    if (!all.isArray() || !human.isDictionary() || all.size() != human.size()) {
        std::fprintf(stderr, "Can localize growl: %d && %d && %zu == %zu\n", int(all.isArray()), int(human.isDictionary()),
                     all.size(), human.size());
        return false;
    }
    zk::Value localizedHuman = zk::Value::dictionary();
    for (const auto& [key, text] : human.asDictionary()) {
        (void)text;
        // Each human-readable key is replaced by its localized form, and its value by the
        // localized text of the key with " DESC" appended; the stored values are not used. Lookups
        // use the "Growl" table and fall back to the key itself.
        localizedHuman[ZKLocalizedString(key, "Growl")] = ZKLocalizedString(key + " DESC", "Growl");
    }
    zk::Value localizedAll = zk::Value::array();
    // Names are stored in localized form because notificationAllowed compares them against the
    // localized NotificationName that postNotification sets.
    for (const zk::Value& name : all.asArray()) localizedAll.append(ZKLocalizedString(name.toString(), "Growl"));
    mBundleGrowlDict["HumanReadableNames"] = std::move(localizedHuman);
    mBundleGrowlDict["AllNotifications"] = std::move(localizedAll);
    return true;
}

// Linear search for an exact match; it returns false when AllNotifications is not an array.
bool ZKGrowl::notificationAllowed(const std::string& localizedName) const {
    const zk::Value& all = mBundleGrowlDict["AllNotifications"];
    if (!all.isArray()) return false;
    for (const zk::Value& name : all.asArray())
        if (name.toString() == localizedName) return true;
    return false;
}

bool ZKGrowl::postNotification(const std::string& name, const std::optional<std::string>& description, int priority,
                               bool isSticky, const zk::Value& userInfo, const std::optional<std::string>& identifier) {
    // A priority outside -2 to 2, or an empty name, is refused before any lookup.
    if (priority < -2 || priority > 2 || name.empty()) return false;
    std::string localized = ZKLocalizedString(name, "Growl");
    std::optional<std::string> text = description;
    // Without a description, the text comes from HumanReadableNames, looked up first by the raw
    // name and then by the localized name, since localization rewrote the keys; if neither lookup
    // gives a string, the post is refused.
    if (!text) {
        const zk::Value& human = mBundleGrowlDict["HumanReadableNames"][name];
        if (human.isString()) text = human.toString();
        else {
            const zk::Value& localizedHuman = mBundleGrowlDict["HumanReadableNames"][localized];
            if (localizedHuman.isString()) text = localizedHuman.toString();
        }
    }
    if (!text) return false;
    zk::Value notice = zk::Value::dictionary();
    notice["NotificationName"] = localized;
    notice["NotificationTitle"] = localized;
    notice["NotificationDescription"] = *text;
    notice["NotificationPriority"] = priority;
    notice["NotificationSticky"] = isSticky;
    // A given identifier is kept; otherwise the timestamp from dateDescription is used, which
    // differs on each call.
    notice["GrowlNotificationIdentifier"] = identifier ? *identifier : dateDescription();
    // The click context is a copy of the notice taken before NotificationClickContext is added,
    // plus userInfo under kZKGrowlUserInfoKey when userInfo is not null.
    zk::Value context = notice;
    if (!userInfo.isNull()) context[kZKGrowlUserInfoKey] = userInfo;
    notice["NotificationClickContext"] = std::move(context);
    return postNotificationWithDictionary(notice);
}

bool ZKGrowl::postNotificationWithDictionary(const zk::Value& notice) {
    // Refused before registration, or when the localized name is not listed in AllNotifications.
    if (!mRegistered || !notificationAllowed(notice["NotificationName"].toString())) return false;
    // mLastNotice is recorded even when there is no backend or the backend fails.
    mLastNotice = notice;
    return mBackend ? mBackend->notify(notice) : false;
}

// The click context is ignored; the only effect is to call mActivate when one is set.
void ZKGrowl::growlNotificationWasClicked(const zk::Value&) {
    if (mActivate) mActivate();
}

// ---- ZKPro5Growl -----------------------------------------------------------

ZKPro5Growl::ZKPro5Growl(std::string registrationPath, std::shared_ptr<ZKNotificationBackend> backend)
    : ZKGrowl(std::move(registrationPath), std::move(backend)) {
    // The tracker posts on the main thread, where the notices belong.
    mDeviceObserver = zk::ZKDeviceNotices::defaultCenter().addObserver(
        "", [this](const std::string& name, const std::shared_ptr<zk::ZKRegistryObject>&, const zk::Value& userInfo) {
            // The observer was registered with an empty name and receives every notice; only mount
            // and unmount are handled.
            if (name == zk::kZKRegistryTrackerDeviceMountNotification) deviceAppearedNotification(userInfo);
            else if (name == zk::kZKRegistryTrackerDeviceUnmountNotification) deviceDisappearedNotification(userInfo);
        });
}

// Removing the observer keeps the tracker's callback from reaching a destroyed object.
ZKPro5Growl::~ZKPro5Growl() { zk::ZKDeviceNotices::defaultCenter().removeObserver(mDeviceObserver); }

ZKPro5Growl& ZKPro5Growl::growlDelegate() {
    // Built on the first call and never deleted, which keeps the raw pointer captured by the click
    // handler valid. Registration is attempted only here; if it fails, later posts are refused.
    static ZKPro5Growl* instance = [] {
        auto backend = std::make_shared<ZKDesktopNotificationBackend>("Corvane Pro 6");
        auto* growl = new ZKPro5Growl(ZKAppResourcesDir() + "/Growl.plist", backend);
        backend->setClickHandler([growl](const zk::Value& context) { growl->growlNotificationWasClicked(context); });
        growl->registerWithNotifications();
        return growl;
    }();
    return *instance;
}

bool ZKPro5Growl::postTaskFinishedWithDescription(const std::string& text) {
    // The text is passed explicitly, so it does not have to come from HumanReadableNames.
    return postNotification("Task Finished", text, 0, false);
}

bool ZKPro5Growl::postDeviceAppearedWithDescription(const std::string& text) {
    return postNotification("Device Mount", text, 0, false);
}

bool ZKPro5Growl::postDeviceDisappearedWithDescription(const std::string& text) {
    return postNotification("Device Unmount", text, 0, false);
}

bool ZKPro5Growl::deviceAppearedNotification(const zk::Value& userInfo) {
    // A missing or non-string volume name posts nothing.
    const zk::Value& volume = userInfo["DAVolumeName"];
    if (!volume.isString()) return false;
    std::string path = volume.toString();
    auto slash = path.find_last_of('/');
    // The shown text is the last path component, percent-decoded: "/Volumes/My%20Disk" gives "My
    // Disk". The full path becomes the identifier.
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string text = QUrl::fromPercentEncoding(QByteArray::fromStdString(last)).toStdString();
    return postNotification("Device Mount", text, 0, false, {}, volume.toString());
}

bool ZKPro5Growl::deviceDisappearedNotification(const zk::Value& userInfo) {
    const zk::Value& volume = userInfo["DAVolumeName"];
    std::optional<std::string> text;
    // For a non-string volume the text stays empty, so the description comes from
    // HumanReadableNames for "Device Unmount", and the identifier falls back to "Device Unmount".
    if (volume.isString()) text = volume.toString();
    return postNotification("Device Unmount", text, 0, false, {},
                            volume.isString() ? volume.toString() : std::string("Device Unmount"));
}

} // namespace zk::app
