// The window's HEX files by the names the system has for them: folders that
// no code page holds (a user's name in Cyrillic or CJK) by every way of
// choosing a file, shown and stored with the system's separators, remembered
// across a restart; a file that is gone by the time it loads; on Linux a
// name whose bytes aren't UTF-8.
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

#include "hostsystem.h"
#include "inifile.h"
#include "modalanswer.h"
#include "tarvix.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {
const QByteArray kHex = ":03000000010203F7\r\n:00000001FF\r\n";
const std::vector<std::uint8_t> kImage{1, 2, 3};
const QString kSummary = QStringLiteral("Image: 3 bytes, 0x0000\u20130x0002.");

QStringList historyLines(TTarvix &w)
{
    const QString text = w.findChild<QPlainTextEdit *>("MemoHistoryWindow")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(contents) == contents.size();
}

void dropFile(QWidget *target, const QString &path)
{
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    const QPoint at(40, 40);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
}

// Chooses `path` in the open dialog (Qt's own, which a test can answer).
std::unique_ptr<ModalAnswer> answerOpenDialog(const QString &path)
{
    return ModalAnswer::of<QFileDialog>([path](QFileDialog *dialog) {
        dialog->selectFile(path);
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

enum Way { byDialog,
           byDrop,
           byCommandLine };
} // namespace

class TestWindowFiles : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString settingsPath() const { return m_dir.filePath("Settings.ini"); }
    TTarvix::StartOptions options(const QStringList &args = {}) const
    {
        TTarvix::StartOptions o;
        o.arguments = args;
        o.settingsPath = settingsPath();
        o.listPorts = [](QStringList &ports, const QString &) { ports = {"COM1"}; };
        return o;
    }
    // FOLDER/fw.hex, written afresh; the path as Qt's dialogs give it ("/").
    QString hexIn(const QString &folder)
    {
        QDir(m_dir.path()).mkpath(folder);
        const QString path = m_dir.filePath(folder + "/fw.hex");
        return writeFile(path, kHex) ? path : QString();
    }

private slots:
    void init() { QFile::remove(settingsPath()); }
    void everyWayLoadsTheFile_data();
    void everyWayLoadsTheFile();
    void rememberedFileSurvivesARestart_data();
    void rememberedFileSurvivesARestart();
    void fileGoneBeforeTheLoad_data();
    void fileGoneBeforeTheLoad();
    void startArgumentThatIsNotUtf8();
    void startArgumentsAsTheSystemGivesThem();
};

void TestWindowFiles::everyWayLoadsTheFile_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("way");
    for (const auto &[name, folder] : {std::pair{"Cyrillic", QStringLiteral("\u0418\u0432\u0430\u043D")},
                                       std::pair{"CJK", QStringLiteral("\u6E2C\u8A66")}}) {
        QTest::addRow("%s, dialog", name) << folder << int(byDialog);
        QTest::addRow("%s, drop", name) << folder << int(byDrop);
        QTest::addRow("%s, command line", name) << folder << int(byCommandLine);
    }
}

// After another file: the image is the new file's, and the history, the
// file panel and the dialog's name give the path with the system's separators.
void TestWindowFiles::everyWayLoadsTheFile()
{
    QFETCH(QString, folder);
    QFETCH(int, way);
    const QString file = hexIn(folder);
    QVERIFY(!file.isEmpty());
    const QString native = QDir::toNativeSeparators(file);
    const QString before = m_dir.filePath("before.hex");
    QVERIFY(writeFile(before, ":020000001122CB\r\n:00000001FF\r\n"));

    TTarvix w(options(way == byCommandLine ? QStringList{file} : QStringList{before}));
    w.OpenDialog1.Options = QFileDialog::DontUseNativeDialog;
    w.show();
    QCOMPARE(w.Firmware.FImage.size(), way == byCommandLine ? kImage.size() : 2);
    if (way == byDialog) {
        auto answer = answerOpenDialog(file);
        QTest::mouseClick(w.findChild<QWidget *>("ButtonOpenHex"), Qt::LeftButton);
        QCOMPARE(answer->answered(), 1);
        QCOMPARE(w.OpenDialog1.FileName, native);
    } else if (way == byDrop) {
        dropFile(&w, file);
    }
    QCOMPARE(w.Firmware.FImage, kImage);
    QVERIFY(w.Firmware.complete);
    QCOMPARE(historyLines(w).mid(historyLines(w).size() - 2), (QStringList{"Opened: " + native, kSummary}));
    QVERIFY2(w.filePanelText().endsWith(QDir::toNativeSeparators(folder + "/fw.hex")), qPrintable(w.filePanelText()));
}

void TestWindowFiles::rememberedFileSurvivesARestart_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("Cyrillic") << QStringLiteral("\u0418\u0432\u0430\u043D");
    QTest::newRow("CJK") << QStringLiteral("\u6E2C\u8A66");
}

void TestWindowFiles::rememberedFileSurvivesARestart()
{
    QFETCH(QString, folder);
    const QString file = hexIn(folder);
    QVERIFY(!file.isEmpty());
    const QString native = QDir::toNativeSeparators(file);
    {
        TTarvix w(options());
        w.OpenDialog1.Options = QFileDialog::DontUseNativeDialog;
        w.show();
        auto answer = answerOpenDialog(file);
        QTest::mouseClick(w.findChild<QWidget *>("ButtonOpenHex"), Qt::LeftButton);
        QCOMPARE(answer->answered(), 1);
        w.close();
    }
    QFile saved(settingsPath());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    IniFile ini;
    ini.read(saved.readAll());
    QCOMPARE(ini.value("frmTarvix", "OpenDialog1_FileName"), std::optional<QString>(native));

    TTarvix next(options());
    next.show();
    QCOMPARE(historyLines(next), (QStringList{"Opened: " + native, kSummary}));
    QCOMPARE(next.Firmware.FImage, kImage);
}

void TestWindowFiles::fileGoneBeforeTheLoad_data()
{
    QTest::addColumn<int>("way");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message"); // {file}: the file's path as shown
    for (const auto &[name, way] : {std::pair{"dialog", byDialog}, std::pair{"drop", byDrop}}) {
        QTest::addRow("%s, removed", name) << int(way) << "removed"
                                           << "File not found: {file}.";
        QTest::addRow("%s, now a folder", name) << int(way) << "folder"
                                                << "Folder, not a file: {file}.";
#ifdef __linux__
        // A file that opens and then can't be read (even by root).
        QTest::addRow("%s, unreadable", name) << int(way) << "unreadable"
                                              << "Cannot read file \"{file}\". Input/output error.";
#endif
    }
}

// The file passes the window's checks and changes before the loader opens
// it: a failed load, after which the previous file's image is gone and an
// upload is refused.
void TestWindowFiles::fileGoneBeforeTheLoad()
{
    QFETCH(int, way);
    QFETCH(QString, change);
    QFETCH(QString, message);
    const QString file = hexIn(QStringLiteral("gone ") + QTest::currentDataTag());
    const QString before = m_dir.filePath("before.hex");
    QVERIFY(writeFile(before, ":020000001122CB\r\n:00000001FF\r\n"));
    const QString native = QDir::toNativeSeparators(file);

    TTarvix w(options({before}));
    w.OpenDialog1.Options = QFileDialog::DontUseNativeDialog;
    w.show();
    QVERIFY(w.Firmware.complete);
    bool changed = false;
    w.setLoadObserver([&](const QString &name) {
        if (name != native)
            return;
        changed = QFile::remove(file);
        if (change == "folder")
            changed = changed && QDir().mkdir(file);
        if (change == "unreadable")
            changed = changed && QFile::link("/proc/self/mem", file);
    });
    QString shown;
    auto errorBox = ModalAnswer::of<QMessageBox>([&](QMessageBox *box) {
        shown = box->text();
        QMetaObject::invokeMethod(box, "accept");
    });
    std::unique_ptr<ModalAnswer> dialog;
    if (way == byDialog) {
        dialog = answerOpenDialog(file);
        QTest::mouseClick(w.findChild<QWidget *>("ButtonOpenHex"), Qt::LeftButton);
    } else {
        dropFile(&w, file);
    }
    QVERIFY(changed);
    QTRY_COMPARE(errorBox->answered(), 1);
    QCOMPARE(shown, QString(message).replace("{file}", native));
    QVERIFY(w.Firmware.FImage.empty());
    QVERIFY(!w.Firmware.complete);
    QVERIFY(w.filePanelText().endsWith("fw.hex"));

    QTest::mouseClick(w.findChild<QWidget *>("ButtonStartBootloader"), Qt::LeftButton);
    QVERIFY2(historyLines(w).contains("Error: Load HEX file first."), qPrintable(historyLines(w).join('\n')));
}

// `corvenna "$(printf 'caf\xe9.hex')"`: the window opens the name the
// system gave it, byte for byte, as corvenna-cli does.
void TestWindowFiles::startArgumentThatIsNotUtf8()
{
#ifdef _WIN32
    QSKIP("Windows' names are UTF-16, always valid");
#else
    const std::string name = hostsys::systemName(m_dir.path()) + "/caf\xE9.hex";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    const auto cleanup = qScopeGuard([&] { ::unlink(name.c_str()); });
    QCOMPARE(::write(fd, kHex.constData(), std::size_t(kHex.size())), ssize_t(kHex.size()));
    ::close(fd);

    char program[] = "corvenna";
    std::string argument = name;
    char *argv[] = {program, argument.data(), nullptr};
    const QStringList arguments = hostsys::programArguments(2, argv);
    QCOMPARE(arguments.size(), 1);
    TTarvix w(options(arguments));
    w.show();
    QCOMPARE(w.Firmware.FImage, kImage);
    const QStringList lines = historyLines(w);
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith("Opened: "));
    QCOMPARE(hostsys::systemName(lines[0].mid(8)), name);
#endif
}

// The window's command line as main() takes it, in a run of this program
// of its own: QApplication takes "-platform offscreen" out; the rest
// arrives whole (on Windows not through the code page).
void TestWindowFiles::startArgumentsAsTheSystemGivesThem()
{
    const QStringList given{QStringLiteral("C:\\Users\\\u0418\u0432\u0430\u043D\\fw.hex"), QStringLiteral("\u6E2C\u8A66 two words.hex"),
                            QStringLiteral("plain.hex")};
    const QString printed = m_dir.filePath("arguments.txt");
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVENNA_PRINT_ARGUMENTS", printed);
    run.setProcessEnvironment(env);
    run.start(QCoreApplication::applicationFilePath(), QStringList{"-platform", "offscreen"} + given);
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitCode(), 0);
    QFile file(printed);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList got;
    for (const QByteArray &line : file.readAll().split('\n'))
        got << hostsys::fromSystemName(line.toStdString());
    QCOMPARE(got, given + QStringList{QString()});
}

// Run by startArgumentsAsTheSystemGivesThem: the window's arguments, one a
// line, as the system's names.
int printArguments(const QString &to, int argc, char **argv)
{
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    for (const QString &argument : hostsys::programArguments(argc, argv))
        out.write(QByteArray::fromStdString(hostsys::systemName(argument)) + '\n');
    return 0;
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (const QString to = qEnvironmentVariable("CORVENNA_PRINT_ARGUMENTS"); !to.isEmpty())
        return printArguments(to, argc, argv);
    TestWindowFiles test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_window_files.moc"
