// Posts the desktop notice "Task Finished" as the job queue does at the end of
// a job, over the session bus, and ends. Used by the notification check.
#include "zk/app/ZKGrowl.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool handedOn = zk::app::ZKPro5Growl::growlDelegate().postTaskFinishedWithDescription("Memory Test finished: Passed");
    std::printf("notice handed on: %s\n", handedOn ? "yes" : "no");
    QTimer::singleShot(500, &app, [] { QCoreApplication::quit(); });
    return app.exec();
}
