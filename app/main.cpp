// Corvenna: uploads an Intel HEX firmware image to a microcontroller that
// runs a serial bootloader. The only argument is an optional HEX file.
#include <QApplication>

#include "tarvix.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvenna"));

    TTarvix::StartOptions options;
    options.arguments = QApplication::arguments().mid(1);
    TTarvix window(options);
    window.show();
    return app.exec();
}
