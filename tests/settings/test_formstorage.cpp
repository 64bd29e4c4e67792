// The four settings steps against a plain stand-in for the main window: what
// a restore puts back, what a save lays out, and that a file we must not or
// could not write keeps its contents.
#include <functional>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#include <csignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "formstorage.h"
#include "inifile.h"

namespace {

// Everything the storage can touch in the window, comparable as a whole.
struct FormState {
    TComPortSettings port;
    int family = -1;
    bool close = false;
    QString dir;
    QString file;
    QRect rect{QPoint(234, 120), QPoint(723, 511)};
    int appliedShow = 0; // what applyShowCmd got; 0 = never called
};

QString describe(const FormState &s)
{
    const TComParity &p = s.port.Parity;
    const TComFlowControl &f = s.port.FlowControl;
    return QStringLiteral("port=%1 baud=%2 data=%3 stop=%4 | parity %5 %6 %7 %8 | "
                          "flow %9 cts=%10 dsr=%11 dtr=%12 rts=%13 out=%14 in=%15 sens=%16 "
                          "txc=%17 xon=%18 xoff=%19 | family=%20 close=%21 dir=%22 file=%23 "
                          "rect=%24,%25,%26,%27 show=%28 blockmode=%29")
        .arg(s.port.Port, comEnumName(s.port.BaudRate), comEnumName(s.port.DataBits),
             comEnumName(s.port.StopBits), comEnumName(p.Bits))
        .arg(p.Check)
        .arg(p.Replace)
        .arg(p.ReplaceChar)
        .arg(comEnumName(f.FlowControl()))
        .arg(f.OutCTSFlow)
        .arg(f.OutDSRFlow)
        .arg(comEnumName(f.ControlDTR), comEnumName(f.ControlRTS))
        .arg(f.XonXoffOut)
        .arg(f.XonXoffIn)
        .arg(f.DSRSensitivity)
        .arg(f.TxContinueOnXoff)
        .arg(f.XonChar)
        .arg(f.XoffChar)
        .arg(s.family)
        .arg(s.close)
        .arg(s.dir, s.file)
        .arg(s.rect.left())
        .arg(s.rect.top())
        .arg(s.rect.right())
        .arg(s.rect.bottom())
        .arg(s.appliedShow)
        .arg(s.port.BlockMode);
}

class FakeForm : public StoredForm {
public:
    FormState s;
    int shownAs = 1; // what showCmd reports
    QSize screen{1280, 1024};
    int dpi = 96;

    TComPortSettings &comPortSettings() override { return s.port; }
    int familyIndex() const override { return s.family; }
    void setFamilyIndex(int index) override { s.family = index; }
    bool closeWhenFinished() const override { return s.close; }
    void setCloseWhenFinished(bool checked) override { s.close = checked; }
    QString dialogInitialDir() const override { return s.dir; }
    void setDialogInitialDir(const QString &dir) override { s.dir = dir; }
    QString dialogFileName() const override { return s.file; }
    void setDialogFileName(const QString &file) override { s.file = file; }
    QRect normalRect() const override { return s.rect; }
    void moveNormalTopLeft(const QPoint &topLeft) override { s.rect.moveTopLeft(topLeft); }
    int showCmd() const override { return shownAs; }
    void applyShowCmd(int state) override { s.appliedShow = state; }
    QSize screenSize() const override { return screen; }
    int pixelsPerInch() const override { return dpi; }
};

using FormChange = std::function<void(FormState &)>;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// The file a first run writes when only a HEX file was chosen in the dialog.
const QByteArray kFirstFile =
    "[frmTarvix]\r\n"
    "FormVersion=0\r\n"
    "ShowCmd=1\r\n"
    "Flags=0\r\n"
    "PixelsPerInch=96\r\n"
    "MinMaxPos(1280x1024)=-1,-1,-1,-1\r\n"
    "MinMaxPos=-1,-1,-1,-1\r\n"
    "NormPos(1280x1024)=234,120,723,511\r\n"
    "NormPos=234,120,723,511\r\n"
    "ComPort1_Port=COM1\r\n"
    "ComPort1_BaudRate=br9600\r\n"
    "ComPort1_DataBits=dbEight\r\n"
    "ComPort1_StopBits=sbOneStopBit\r\n"
    "RadioGroupPICFamily_ItemIndex=-1\r\n"
    "CheckBoxClose_Checked=FALSE\r\n"
    "OpenDialog1_InitialDir=\r\n"
    "OpenDialog1_FileName=D:\\projects\\blink.hex\r\n"
    "ComPort1_BlockMode=TRUE\r\n"
    "\r\n"
    "[frmTarvix\\ComPort1_Parity]\r\n"
    "Bits=prNone\r\n"
    "Check=FALSE\r\n"
    "Replace=FALSE\r\n"
    "ReplaceChar=0\r\n"
    "\r\n"
    "[frmTarvix\\ComPort1_FlowControl]\r\n"
    "FlowControl=fcSoftware\r\n"
    "OutCTSFlow=FALSE\r\n"
    "OutDSRFlow=FALSE\r\n"
    "ControlDTR=dtrDisable\r\n"
    "ControlRTS=rtsDisable\r\n"
    "XonXoffOut=TRUE\r\n"
    "XonXoffIn=TRUE\r\n"
    "DSRSensitivity=FALSE\r\n"
    "TxContinueOnXoff=FALSE\r\n"
    "XonChar=17\r\n"
    "XoffChar=19\r\n"
    "\r\n";

} // namespace

Q_DECLARE_METATYPE(FormChange)

class TestFormStorage : public QObject {
    Q_OBJECT
private slots:
    void init();

    void restore_data();
    void restore();
    void restoreRunsOnce();

    void firstSaveLayout();
    void saveKeepsForeignKeys();
    void roundTrip();

    void readOnlyFileIsNeverWritten_data();
    void readOnlyFileIsNeverWritten();
    void unreadableFileIsLeftAlone();
    void failedWriteKeepsOldFile();
    void writeIntoVanishedFolder();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void TestFormStorage::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath(QStringLiteral("Settings.ini"));
}

void TestFormStorage::restore_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<FormChange>("before"); // the window's values ahead of the restore
    QTest::addColumn<FormChange>("after");  // what the restore changes in them
    QTest::addColumn<QString>("error");

    const FormChange none = [](FormState &) {};
    const FormChange closeTicked = [](FormState &s) { s.close = true; };
    const FormChange normal = [](FormState &s) { s.appliedShow = 1; };
    auto then = [](FormChange change) {
        return FormChange([change](FormState &s) { s.appliedShow = 1; change(s); });
    };
    auto main = [](const QByteArray &lines) { return "[frmTarvix]\r\n" + lines; };

    QTest::newRow("no file") << QByteArray() << none << normal << QString();
    QTest::newRow("baud rate name in capitals") << main("ComPort1_BaudRate=BR115200")
                                                << none << then([](FormState &s) { s.port.BaudRate = br115200; }) << QString();
    QTest::newRow("baud rate as ordinal 13") << main("ComPort1_BaudRate=13")
                                             << none << then([](FormState &s) { s.port.BaudRate = br115200; }) << QString();
    QTest::newRow("baud rate 99 out of range") << main("ComPort1_BaudRate=99")
                                               << none << normal << QString();
    QTest::newRow("baud rate 16 one past the last") << main("ComPort1_BaudRate=16")
                                                    << none << normal << QString();
    QTest::newRow("empty enumeration is the first value")
        << main("ComPort1_DataBits=\r\nComPort1_StopBits=2")
        << none << then([](FormState &s) { s.port.DataBits = dbFive; s.port.StopBits = sbTwoStopBits; })
        << QString();

    const FormChange closeOn = then([](FormState &s) { s.close = true; });
    const FormChange closeOff = then([](FormState &s) { s.close = false; });
    QTest::newRow("close yes") << main("CheckBoxClose_Checked=yes") << none << closeOn << QString();
    QTest::newRow("close Y") << main("CheckBoxClose_Checked=Y") << none << closeOn << QString();
    QTest::newRow("close 1") << main("CheckBoxClose_Checked=1") << none << closeOn << QString();
    QTest::newRow("close -1") << main("CheckBoxClose_Checked=-1") << none << closeOn << QString();
    QTest::newRow("close No") << main("CheckBoxClose_Checked=No") << closeTicked << closeOff << QString();
    QTest::newRow("close n") << main("CheckBoxClose_Checked=n") << closeTicked << closeOff << QString();
    QTest::newRow("close 0") << main("CheckBoxClose_Checked=0") << closeTicked << closeOff << QString();
    QTest::newRow("close empty") << main("CheckBoxClose_Checked=") << closeTicked << closeOff << QString();
    QTest::newRow("close another word") << main("CheckBoxClose_Checked=maybe")
                                        << closeTicked << normal << QString();

    // The block mode's switch: a file of an older version has no such key.
    const FormChange blockModeOff = [](FormState &s) { s.port.BlockMode = false; };
    QTest::newRow("block mode FALSE") << main("ComPort1_BlockMode=FALSE") << none << then(blockModeOff) << QString();
    QTest::newRow("block mode yes") << main("ComPort1_BlockMode=yes") << blockModeOff
                                    << then([](FormState &s) { s.port.BlockMode = true; }) << QString();
    QTest::newRow("block mode absent in an older file")
        << main("ComPort1_Port=COM4\r\nCheckBoxClose_Checked=FALSE") << none
        << then([](FormState &s) { s.port.Port = QStringLiteral("COM4"); }) << QString();
    QTest::newRow("block mode another word") << main("ComPort1_BlockMode=fast") << blockModeOff << normal
                                             << QString();

    QTest::newRow("family empty reads 0") << main("RadioGroupPICFamily_ItemIndex=")
                                          << none << then([](FormState &s) { s.family = 0; }) << QString();
    QTest::newRow("family 3") << main("RadioGroupPICFamily_ItemIndex=3")
                              << none << then([](FormState &s) { s.family = 3; }) << QString();
    QTest::newRow("family 7 unchanged") << main("RadioGroupPICFamily_ItemIndex=7")
                                        << none << normal << QString();

    const QByteArray entries(
        "ShowCmd=3\r\nNormPos=10,20,499,411\r\nComPort1_Port=COM4\r\n"
        "RadioGroupPICFamily_ItemIndex=2\r\nCheckBoxClose_Checked=TRUE\r\n");
    QTest::newRow("FormVersion -1 restores nothing")
        << main("FormVersion=-1\r\n" + entries) << none << none << QString();
    QTest::newRow("FormVersion abc")
        << main("FormVersion=abc\r\n" + entries) << none << none
        << "'abc' is not a valid integer value";
    QTest::newRow("FormVersion with a NUL and an escape shows them all")
        << main(QByteArray("FormVersion=a") + '\0' + "b\x1B"
                                                     "1\r\n"
                + entries)
        << none << none
        << "'a\\x00b\\x1b1' is not a valid integer value";
    QTest::newRow("ShowCmd abc ends the restore before the entries")
        << main("NormPos=10,20,499,411\r\nShowCmd= x1 \r\nComPort1_Port=COM4")
        << none << FormChange([](FormState &s) { s.rect.moveTopLeft({10, 20}); })
        << "'x1' is not a valid integer value";
    QTest::newRow("Flags abc") << main("Flags=0x2\r\nComPort1_Port=COM4") << none << none
                               << "'0x2' is not a valid integer value";

    QTest::newRow("parity whose Check can't be converted")
        << QByteArray("[frmTarvix\\ComPort1_Parity]\r\nBits=prEven\r\nCheck=maybe\r\n"
                      "Replace=TRUE\r\nReplaceChar=63\r\n")
        << none << then([](FormState &s) { s.port.Parity.Bits = prEven; }) << QString();
    QTest::newRow("parity whose ReplaceChar is past 255")
        << QByteArray("[frmTarvix\\ComPort1_Parity]\r\nbits=PRODD\r\nCheck=y\r\n"
                      "Replace=1\r\nReplaceChar=256\r\n")
        << none << then([](FormState &s) {
               s.port.Parity.Bits = prOdd;
               s.port.Parity.Check = true;
               s.port.Parity.Replace = true;
           })
        << QString();
    QTest::newRow("flow control XonChar 256 keeps 17")
        << QByteArray("[frmTarvix\\ComPort1_FlowControl]\r\nXonChar=256\r\n") << none << normal << QString();
    QTest::newRow("flow control XoffChar 255 taken")
        << QByteArray("[frmTarvix\\ComPort1_FlowControl]\r\nXoffChar=255\r\n") << none
        << then([](FormState &s) { s.port.FlowControl.XoffChar = 255; }) << QString();
    QTest::newRow("flow control fcHardware alone")
        << QByteArray("[frmTarvix\\ComPort1_FlowControl]\r\nFlowControl=fcHardware\r\n")
        << none << then([](FormState &s) {
               s.port.FlowControl.ControlRTS = rtsHandshake;
               s.port.FlowControl.OutCTSFlow = true;
               s.port.FlowControl.XonXoffIn = false;
               s.port.FlowControl.XonXoffOut = false;
           })
        << QString();
    QTest::newRow("flow control fcHardware, then XonXoffIn TRUE")
        << QByteArray("[frmTarvix\\ComPort1_FlowControl]\r\nFlowControl=fcHardware\r\nXonXoffIn=TRUE\r\n"
                      "XonChar=\r\n")
        << none << then([](FormState &s) {
               s.port.FlowControl.ControlRTS = rtsHandshake;
               s.port.FlowControl.OutCTSFlow = true;
               s.port.FlowControl.XonXoffIn = true;
               s.port.FlowControl.XonXoffOut = false;
               s.port.FlowControl.XonChar = 0;
           })
        << QString();

    QTest::newRow("blanks around values")
        << main("  ComPort1_Port  =   COM7   \r\n OpenDialog1_FileName =  /tmp/a b.hex \t\r\n"
                "OpenDialog1_InitialDir=")
        << FormChange([](FormState &s) { s.dir = QStringLiteral("/old"); })
        << then([](FormState &s) {
               s.port.Port = QStringLiteral("COM7");
               s.file = QStringLiteral("/tmp/a b.hex");
               s.dir = QString();
           })
        << QString();

    QTest::newRow("PixelsPerInch differs: no move, the rest restored")
        << main("PixelsPerInch=120\r\nNormPos=10,20,499,411\r\nShowCmd=6\r\nComPort1_Port=COM4")
        << none << FormChange([](FormState &s) { s.appliedShow = 2; s.port.Port = QStringLiteral("COM4"); })
        << QString();
    QTest::newRow("plain NormPos on a screen of another size")
        << main("PixelsPerInch=96\r\nNormPos(1024x768)=1,2,491,393\r\nNormPos=50,60,539,451\r\nShowCmd=9")
        << none << then([](FormState &s) { s.rect.moveTopLeft({50, 60}); }) << QString();
    QTest::newRow("NormPos of this screen preferred")
        << main("NormPos(1280x1024)=70 , 80,559,471\r\nNormPos=50,60,539,451\r\nShowCmd=7")
        << none << FormChange([](FormState &s) { s.rect.moveTopLeft({70, 80}); s.appliedShow = 2; })
        << QString();
    QTest::newRow("a NormPos number that can't be read keeps the current one")
        << main("NormPos=abc 99\r\nShowCmd=4") << none
        << then([](FormState &s) { s.rect.moveTopLeft({234, 99}); }) << QString();
    QTest::newRow("maximized")
        << main("MinMaxPos=-1,-1,-1,-1\r\nShowCmd=3") << none
        << FormChange([](FormState &s) { s.appliedShow = 3; }) << QString();
}

void TestFormStorage::restore()
{
    QFETCH(QByteArray, file);
    QFETCH(FormChange, before);
    QFETCH(FormChange, after);
    QFETCH(QString, error);

    if (!file.isEmpty())
        QVERIFY(writeFile(m_path, file));
    FakeForm form;
    before(form.s);
    FormState expected = form.s;
    after(expected);

    FormStorage storage;
    storage.LoadSettingsFile(m_path);
    QString thrown;
    try {
        storage.RestoreSettings(form);
    } catch (const EConvertError &e) {
        thrown = QString::fromUtf8(e.what());
    }
    QCOMPARE(thrown, error);
    QCOMPARE(describe(form.s), describe(expected));
    QVERIFY(storage.restored());
}

void TestFormStorage::restoreRunsOnce()
{
    QVERIFY(writeFile(m_path, "[frmTarvix]\r\nComPort1_Port=COM4\r\n"));
    FormStorage storage;
    storage.LoadSettingsFile(m_path);
    FakeForm form;
    storage.RestoreSettings(form);
    QCOMPARE(form.s.port.Port, QStringLiteral("COM4"));
    form.s.port.Port = QStringLiteral("COM9");
    storage.RestoreSettings(form);
    QCOMPARE(form.s.port.Port, QStringLiteral("COM9"));
}

void TestFormStorage::firstSaveLayout()
{
    FakeForm form;
    form.s.file = QStringLiteral("D:\\projects\\blink.hex");
    FormStorage storage;
    storage.LoadSettingsFile(m_path);
    storage.RestoreSettings(form);
    QVERIFY(!storage.saved());
    storage.SaveSettings(form);
    QVERIFY(storage.saved());
    QVERIFY(storage.WriteSettingsFile());
    QCOMPARE(readAll(m_path), kFirstFile);
}

// Keys and sections added by hand stay in their places, comments go, and the
// keys of another screen stay while this screen's are appended.
void TestFormStorage::saveKeepsForeignKeys()
{
    QVERIFY(writeFile(m_path, "[frmTarvix]\r\n; by hand\r\nNormPos(1024x768)=1,2,491,393\r\n"
                              "MyKey=keep\r\nNormPos=1,2,491,393\r\nFormVersion=-1\r\n"
                              "[Other]\r\nx=1\r\n"));
    FakeForm form;
    FormStorage storage;
    storage.LoadSettingsFile(m_path);
    storage.RestoreSettings(form);
    QCOMPARE(form.s.appliedShow, 0);
    storage.SaveSettings(form);
    QVERIFY(storage.WriteSettingsFile());

    IniFile written;
    written.read(readAll(m_path));
    QVERIFY(!readAll(m_path).contains("by hand"));
    const QString main = QStringLiteral("frmTarvix");
    QCOMPARE(written.sections(), QStringList({main, "Other", "frmTarvix\\ComPort1_Parity",
                                              "frmTarvix\\ComPort1_FlowControl"}));
    QCOMPARE(written.keys(main),
             QStringList({"NormPos(1024x768)", "MyKey", "NormPos", "FormVersion", "ShowCmd", "Flags",
                          "PixelsPerInch", "MinMaxPos(1280x1024)", "MinMaxPos", "NormPos(1280x1024)",
                          "ComPort1_Port", "ComPort1_BaudRate", "ComPort1_DataBits",
                          "ComPort1_StopBits", "RadioGroupPICFamily_ItemIndex",
                          "CheckBoxClose_Checked", "OpenDialog1_InitialDir", "OpenDialog1_FileName",
                          "ComPort1_BlockMode"}));
    QCOMPARE(written.value(main, "NormPos(1024x768)"), std::optional<QString>("1,2,491,393"));
    QCOMPARE(written.value(main, "NormPos"), std::optional<QString>("234,120,723,511"));
    QCOMPARE(written.value(main, "FormVersion"), std::optional<QString>("0"));
    QCOMPARE(written.value("other", "X"), std::optional<QString>("1"));
}

// Whatever a save stores, the next start's restore gives back.
void TestFormStorage::roundTrip()
{
    FakeForm saved;
    saved.shownAs = 2;
    saved.screen = QSize(1920, 1080);
    saved.dpi = 144;
    FormState &s = saved.s;
    s.port.Port = QStringLiteral("/dev/ttyUSB0");
    s.port.BaudRate = br256000;
    s.port.DataBits = dbSeven;
    s.port.StopBits = sbOne5StopBits;
    s.port.Parity = TComParity{prSpace, true, true, 255};
    s.port.FlowControl.SetFlowControl(fcHardware);
    s.port.FlowControl.OutDSRFlow = true;
    s.port.FlowControl.ControlDTR = dtrHandshake;
    s.port.FlowControl.ControlRTS = rtsToggle;
    s.port.FlowControl.DSRSensitivity = true;
    s.port.FlowControl.TxContinueOnXoff = true;
    s.port.FlowControl.XonChar = 1;
    s.port.FlowControl.XoffChar = 200;
    s.family = 3;
    s.close = true;
    s.dir = QStringLiteral("/home/j\u00fcrgen/firmware");
    s.file = QStringLiteral("/home/j\u00fcrgen/firmware/\u20ac blink.hex");
    s.rect = QRect(QPoint(-20, 5), QPoint(469, 396));
    s.port.BlockMode = false;

    FormStorage first;
    first.LoadSettingsFile(m_path);
    first.SaveSettings(saved);
    QVERIFY(first.WriteSettingsFile());

    FakeForm restored;
    restored.screen = saved.screen;
    restored.dpi = saved.dpi;
    FormStorage second;
    second.LoadSettingsFile(m_path);
    second.RestoreSettings(restored);
    FormState expected = saved.s;
    expected.appliedShow = 2;
    QCOMPARE(describe(restored.s), describe(expected));
}

void TestFormStorage::readOnlyFileIsNeverWritten_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("written");
    QTest::newRow("r--r--r--") << 0444 << false;
    QTest::newRow("r-xr-xr-x") << 0555 << false;
    QTest::newRow("r--------") << 0400 << false;
    QTest::newRow("rw-------") << 0600 << true;
    QTest::newRow("r--rw-r--") << 0464 << true;
}

// Only the permission bits count, so this holds for root as well.
void TestFormStorage::readOnlyFileIsNeverWritten()
{
#ifdef _WIN32
    QSKIP("mode bits are POSIX's; the window's test covers a read-only file here");
#else
    QFETCH(int, mode);
    QFETCH(bool, written);
    const QByteArray old("[frmTarvix]\r\nComPort1_Port=COM4\r\n");
    QVERIFY(writeFile(m_path, old));
    const QByteArray native = QFile::encodeName(m_path);
    QCOMPARE(::chmod(native.constData(), mode_t(mode)), 0);

    FakeForm form;
    FormStorage storage;
    storage.LoadSettingsFile(m_path);
    QCOMPARE(storage.readOnly(), !written);
    storage.RestoreSettings(form);
    QCOMPARE(form.s.port.Port, QStringLiteral("COM4")); // read all the same
    storage.SaveSettings(form);
    QVERIFY(storage.saved());
    QCOMPARE(storage.WriteSettingsFile(), written);

    QCOMPARE(readAll(m_path) == old, !written);
    struct stat st {};
    QCOMPARE(::stat(native.constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), mode);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Settings.ini"});
    QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner);
#endif
}

void TestFormStorage::unreadableFileIsLeftAlone()
{
    QVERIFY(QDir().mkpath(m_path));
    QVERIFY(writeFile(m_path + "/inside", "keep"));

    FakeForm form;
    FormStorage storage;
    QString message;
    try {
        storage.LoadSettingsFile(m_path);
    } catch (const SettingsFileError &e) {
        message = QString::fromUtf8(e.what());
    }
    // The path as the system writes it ("C:\\Users\\..." on Windows).
    QVERIFY2(message.startsWith("Unable to read the settings file \"" + QDir::toNativeSeparators(m_path) + "\": "),
             qPrintable(message));
    QVERIFY(message.size() > m_path.size() + 38); // and says why
    QVERIFY(storage.readOnly());

    storage.RestoreSettings(form);
    FormState designed;
    designed.appliedShow = 1;
    QCOMPARE(describe(form.s), describe(designed));
    storage.SaveSettings(form);
    QVERIFY(!storage.WriteSettingsFile());
    QVERIFY(QFileInfo(m_path).isDir());
    QCOMPARE(readAll(m_path + "/inside"), QByteArray("keep"));
}

// A write that breaks off half-way (here: the file-size limit) must leave the
// old file whole and no half-written new one.
void TestFormStorage::failedWriteKeepsOldFile()
{
#ifdef _WIN32
    QSKIP("the file-size limit that breaks the write off is POSIX's");
#else
    const QByteArray old("[frmTarvix]\r\nComPort1_Port=COM4\r\n");
    QVERIFY(writeFile(m_path, old));
    FakeForm form;
    FormStorage storage;
    storage.LoadSettingsFile(m_path);
    storage.SaveSettings(form);

    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 200; // the new text is about 1 KiB
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = storage.WriteSettingsFile();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!ok);
    QCOMPARE(readAll(m_path), old);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Settings.ini"});
#endif
}

void TestFormStorage::writeIntoVanishedFolder()
{
    const QString folder = m_dir->filePath("program");
    const QString path = folder + "/Settings.ini";
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(path, "[frmTarvix]\r\nComPort1_Port=COM4\r\n"));
    FakeForm form;
    FormStorage storage;
    storage.LoadSettingsFile(path);
    storage.SaveSettings(form);
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(!storage.WriteSettingsFile());
    QVERIFY(!QFileInfo::exists(folder));
}

QTEST_APPLESS_MAIN(TestFormStorage)
#include "test_formstorage.moc"
