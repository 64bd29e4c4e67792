// Corvenna: uploads an Intel HEX firmware image to a microcontroller that
// runs a serial bootloader. The only argument is an optional HEX file.
#include <QApplication>
#include <QIcon>
#include <QSessionManager>

#include "endrequestwatch.h"
#include "hostsystem.h"
#include "tarvix.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvenna"));
    // The desktop entry's name, so the desktop ties the window to its menu entry and icon.
    QApplication::setDesktopFileName(QStringLiteral(CORVENNA_APP_ID));
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/" CORVENNA_APP_ID "-48.png"));
    icon.addFile(QStringLiteral(":/icons/" CORVENNA_APP_ID "-256.png"));
    QApplication::setWindowIcon(icon);

    TTarvix::StartOptions options;
    // A file name as the system gives it (on Linux bytes that need not be
    // UTF-8), not as QApplication::arguments() decodes it.
    options.arguments = hostsys::programArguments(argc, argv);
    TTarvix window(options);
    window.show();
    // From here on (the settings restored), a logout, `kill` or a closed
    // terminal closes the window as its close button does: the settings are
    // saved, and an upload in progress runs on to its end first.
    EndRequestWatch endRequests;
    QObject::connect(&endRequests, &EndRequestWatch::endRequested, &window, &QWidget::close);
    // A logoff or shutdown through the session (WM_QUERYENDSESSION on
    // Windows, the session manager on X11) writes the settings at once.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager &) { window.commitSettings(); });
    return app.exec();
}
