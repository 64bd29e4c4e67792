// The reason line for a port that didn't open, from the plain facts the
// port layer gathers: errno, the device file, its lock file.
#include <QtTest>
#include <cerrno>

#include "openfailure.h"

Q_DECLARE_METATYPE(PortOpenFailure)

namespace {

PortOpenFailure facts(const QString &port, const QString &device, int error, const QString &message)
{
    PortOpenFailure f;
    f.port = port;
    f.device = device;
    f.systemError = error;
    f.message = message;
    f.ownerName = "root";
    f.groupName = "dialout";
    f.groupMayUse = true;
    return f;
}

} // namespace

class TestOpenFailure : public QObject {
    Q_OBJECT
private slots:
    void reason_data();
    void reason();

private:
    void windowsRows();
    void posixRows();
};

void TestOpenFailure::reason_data()
{
    QTest::addColumn<PortOpenFailure>("failure");
    QTest::addColumn<QString>("reason");
#ifdef _WIN32
    windowsRows();
#else
    posixRows();
#endif
}

// Windows error numbers: 2 not found, 5 access denied, 121 a timeout.
void TestOpenFailure::windowsRows()
{
    PortOpenFailure f = facts("COM7", "COM7", 2, "The system cannot find the file specified");
    const QString missing = "Not present: COM7 does not exist; the adapter may be unplugged, or the COM number may be wrong "
                            "(the Device Manager lists the ports).";
    QTest::newRow("no such COM number") << f << missing;
    f = facts("COM7", "COM7", 0, "");
    f.deviceExists = false;
    QTest::newRow("missing, known from the device list alone") << f << missing;
    f = facts("COM12", "COM12", 5, "Access is denied");
    QTest::newRow("open in another program (two digits)")
        << f << "In use: another program has COM12 open; close it there and try again.";
    f = facts("COM3", "COM3", 121, "The semaphore timeout period has expired");
    QTest::newRow("anything else: the system's message")
        << f << "Reason: The semaphore timeout period has expired (win error code: 121).";
}

void TestOpenFailure::posixRows()
{

    PortOpenFailure f = facts("ttyACM0", "/dev/ttyACM0", EACCES, "Permission denied");
    f.accessDenied = true;
    QTest::newRow("denied, the group may use it")
        << f << "Permission denied: ttyACM0 belongs to the group \"dialout\"; add yourself to it (sudo usermod -aG dialout $USER) and log in again.";
    f.groupName = "uucp";
    QTest::newRow("the group is the file's, not assumed")
        << f << "Permission denied: ttyACM0 belongs to the group \"uucp\"; add yourself to it (sudo usermod -aG uucp $USER) and log in again.";
    f.groupMayUse = false;
    f.ownerName = "alice";
    QTest::newRow("denied, only the owner may")
        << f << "Permission denied: only the user \"alice\" may open ttyACM0; ask them or the system's administrator for access.";
    f.groupName = "root";
    f.groupMayUse = true;
    QTest::newRow("the root group is no group to join")
        << f << "Permission denied: only the user \"alice\" may open ttyACM0; ask them or the system's administrator for access.";
    f = facts("/dev/pts/7", "/dev/pts/7", 0, "Permission error while locking the device");
    f.accessDenied = true;
    QTest::newRow("denied, known from the file alone (no errno)")
        << f << "Permission denied: /dev/pts/7 belongs to the group \"dialout\"; add yourself to it (sudo usermod -aG dialout $USER) and log in again.";
    f = facts("ttyUSB0", "/dev/ttyUSB0", EPERM, "Operation not permitted");
    f.ownerName.clear();
    f.groupName.clear();
    QTest::newRow("denied, nothing known of the file") << f << "Permission denied: you may not open ttyUSB0.";

    // The lock file stops the open before the device is touched: errno is stale then.
    f = facts("ttyUSB0", "/dev/ttyUSB0", 0, "Permission error while locking the device");
    f.lockFile = "/run/lock/LCK..ttyUSB0";
    f.lockHolderPid = 4242;
    f.lockHolderRuns = true;
    f.lockHolderName = "minicom";
    QTest::newRow("in use, holder known") << f << "In use: ttyUSB0 is held by minicom (process 4242); close it there and try again.";
    f.accessDenied = true;
    QTest::newRow("in use comes first") << f << "In use: ttyUSB0 is held by minicom (process 4242); close it there and try again.";
    f.lockHolderName.clear();
    QTest::newRow("in use, holder's name unknown") << f << "In use: ttyUSB0 is held by process 4242; close it there and try again.";
    f.lockHolderRuns = false;
    QTest::newRow("lock of a process that has gone")
        << f << "In use: the lock file /run/lock/LCK..ttyUSB0 names process 4242, which no longer runs; remove that file and try again.";
    f = facts("ttyUSB0", "/dev/ttyUSB0", EBUSY, "Device or resource busy");
    QTest::newRow("in use, no lock file") << f << "In use: another program has ttyUSB0 open; close it there and try again.";

    f = facts("ttyACM0", "/dev/ttyACM0", ENOENT, "No such file or directory");
    f.deviceExists = false;
    QTest::newRow("missing device") << f << "Not present: /dev/ttyACM0 does not exist; the board may be unplugged.";
    f = facts("/tmp/simavr-uart0", "/tmp/simavr-uart0", 0, "");
    f.deviceExists = false;
    QTest::newRow("missing pty link")
        << f << "Not present: /tmp/simavr-uart0 does not exist; the program that provides it (a simulator or bridge) may have stopped.";
    f = facts("ttyS3", "/dev/ttyS3", ENXIO, "No such device or address");
    QTest::newRow("no device behind the file") << f << "Not present: /dev/ttyS3 has no device behind it; the board may be unplugged.";
    f = facts("/dev/null", "/dev/null", ENOTTY, "Inappropriate ioctl for device");
    QTest::newRow("not a terminal")
        << f << "Not a serial port: /dev/null is not a terminal device (Inappropriate ioctl for device).";
    f = facts("ttyUSB0", "/dev/ttyUSB0", EIO, "Input/output error");
    QTest::newRow("anything else: the system's message") << f << "Reason: Input/output error (error 5).";
    f = facts("ttyUSB0", "/dev/ttyUSB0", 0, "Permission error while creating lock file");
    QTest::newRow("the serial layer's own failure") << f << "Reason: Permission error while creating lock file.";
}

void TestOpenFailure::reason()
{
    QFETCH(PortOpenFailure, failure);
    QFETCH(QString, reason);
    QCOMPARE(openFailureReason(failure), reason);
}

QTEST_GUILESS_MAIN(TestOpenFailure)
#include "test_openfailure.moc"
