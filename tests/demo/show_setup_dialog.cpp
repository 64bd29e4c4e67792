// Shows the real port setup dialog with a port list as a machine with two
// USB adapters would give it, its list dropped down, for the screenshot in
// docs/ (this machine has no adapters). Not a test; closes after a minute.
#include <QApplication>
#include <QTimer>

#include "comport.h"
#include "comsetupdialog.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QList<SerialPortEntry> ports{
        {"ttyS0", "", ""},
        {"ttyUSB0", portDescription("FT232R USB UART", "FTDI", "A50285BI"), ""},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "stays with this board (now ttyUSB0)", "ttyUSB0"},
        {"ttyACM0", portDescription("Arduino Mega 2560", "Arduino (www.arduino.cc)", "75833353035351F0E1C1"), ""},
        {"/dev/serial/by-id/usb-Arduino__www.arduino.cc__0042_75833353035351F0E1C1-if00", "stays with this board (now ttyACM0)",
         "ttyACM0"},
    };
    TComPort port;
    port.Port = QStringLiteral("ttyUSB0");
    port.BaudRate = br115200;
    TComSetupFrm dialog(port, nullptr, [ports] { return ports; });
    dialog.show();
    QTimer::singleShot(500, &dialog, [&dialog] { dialog.combo(cpPort)->showPopup(); });
    QTimer::singleShot(60000, &app, &QApplication::quit);
    return app.exec();
}
