// Corvane Pro 6: the main application. Without a desktop session it says so
// in one line (and how to start it under a virtual display) and exits with a
// non-zero status instead of letting the toolkit abort.
#include "zk/app/ZKApplicationDelegate.h"
#include "zk/app/ZKQtMainThread.h"
#include "zk/app/ZKUserDefaults.h"
#include "zk/ZKClassRegistry.h"

#include <QApplication>
#include <QTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// True when a local X display named like ":0" or ":0.0" accepts a connection
// (remote displays are left to the toolkit).
bool localDisplayAnswers(const std::string& display) {
    if (display.empty() || display[0] != ':') return true;
    std::string number = display.substr(1, display.find('.') == std::string::npos ? std::string::npos : display.find('.') - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return true;
    std::string path = "/tmp/.X11-unix/X" + number;
    for (bool abstract : {true, false}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::size_t offset = abstract ? 1 : 0;
        std::memcpy(addr.sun_path + offset, path.c_str(), std::min(path.size(), sizeof(addr.sun_path) - 1 - offset));
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        ::close(fd);
        if (ok) return true;
    }
    return false;
}

bool hasDesktopSession() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0 && std::strncmp(platform, "wayland", 7) != 0)
        return true;  // offscreen, vnc and the like need no session
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland && (!platform || std::strncmp(platform, "xcb", 3) != 0)) return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    return localDisplayAnswers(display);
}

} // namespace

int main(int argc, char** argv) {
    if (!hasDesktopSession()) {
        std::fprintf(stderr,
                     "corvane-pro: Corvane Pro 6 needs a desktop session (no usable DISPLAY or WAYLAND_DISPLAY); "
                     "to run it without one, start it as: xvfb-run -a %s\n",
                     argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Corvane Pro 6");
    QApplication::setApplicationDisplayName("Corvane Pro 6");
    QApplication::setOrganizationName("Orvantis");
    QApplication::setQuitOnLastWindowClosed(false);
    zk::app::ZKQtMainThread::install();

    zk::app::ZKApplicationDelegate delegate(zk::app::ZKUserDefaults::standardUserDefaults());
    delegate.applicationDidFinishLaunching();

    // ZK_AUTOQUIT_MS: ask to quit after that many milliseconds (smoke tests).
    if (const char* autoquit = std::getenv("ZK_AUTOQUIT_MS")) {
        int ms = std::atoi(autoquit);
        if (ms > 0) QTimer::singleShot(ms, &delegate, [&delegate] { delegate.terminate(); });
    }
    return app.exec();
}

// The framework's own classes made by name (handlers, coordinator and stage
// bases) stay in the program even when nothing names them directly.
ZK_LINK_CLASS(ZKJobHandler)
ZK_LINK_CLASS(ZKDeviceJobHandler)
ZK_LINK_CLASS(ZKJobCoordinator)
ZK_LINK_CLASS(ZKStagehand)
ZK_LINK_CLASS(ZKReviewerStagehand)
ZK_LINK_CLASS(ZKHardwareStagehand)
